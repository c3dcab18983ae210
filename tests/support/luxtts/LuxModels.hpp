#pragma once
// A synthetic LuxTTS model folder ("luxtts": gpu/ and ane/ text encoders and flow decoders, the two vocoders,
// tokens.txt, config.json) whose kernels compute simple known functions, so a test can recompute the chain:
// - "TextEncoder": token_embeds row r = luxEmbedding(tokens[r], padding_mask[r] == 1), returned with padded row
//   strides (128 floats per row of 100) that the reader must follow;
// - "FmDecoder": v = fmAlpha·x + fmBeta·text_condition + fmGamma·speech_condition; it refuses a guidance scale
//   other than 3, a time outside [0, 1), and a latent or text condition that is not zero on padded frames;
// - "Vocoder282"/"Vocoder555": audio sample j·512 + s = vocoderScale · mel[s mod 100][j] for every column j of the
//   bucket, so the (G − 1) × 512 cut shows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonavex::testing::luxtts {

inline constexpr float fmAlpha = -0.5f;
inline constexpr float fmBeta = 1.0f;
inline constexpr float fmGamma = 0.3f;
inline constexpr float vocoderScale = 0.3f;

float luxEmbedding(int64_t tokenId, bool padded, int feature);

// Registers the kernels the folder's bundles name (idempotent).
void registerLuxKernels();

struct LuxModelOptions {
    std::vector<std::string> variants{"gpu", "ane"};
    // Samples each vocoder returns (absent: 512 per column of its bucket).
    std::optional<int64_t> vocoderAudioLength;
    // The token table: symbol → id ("_" is the pad, id 0).
    std::string tokensTxt;

    static LuxModelOptions variantsOnly(std::vector<std::string> variants) {
        LuxModelOptions o;
        o.variants = std::move(variants);
        return o;
    }
    static LuxModelOptions shortVocoders(int64_t samples) {
        LuxModelOptions o;
        o.vocoderAudioLength = samples;
        return o;
    }
};

// The token table the tests use: "_" 0, space, punctuation, ASCII letters and the IPA symbols the packaged G2P
// writes, one per line with consecutive ids.
std::string luxTokensTxt();

// Writes root/luxtts with the bundles of the options; returns the luxtts folder.
std::filesystem::path writeLuxModelFolder(const std::filesystem::path& root, const LuxModelOptions& options = {});

// The mel the last vocoder call received ([100, columns], channel-major) and its column count.
std::vector<float> lastVocoderMel(int64_t& columns);

// A 220 Hz sine with the given RMS, 24 kHz.
std::vector<float> sinePrompt(size_t samples, float rms);
// A float32 mono WAV at `sampleRate`.
void writeWav(const std::filesystem::path& path, const std::vector<float>& samples, double sampleRate = 24000);

}  // namespace sonavex::testing::luxtts
