#pragma once
// Synthetic model sets for the Paraformer and SenseVoice recognizers, the FSMN detector and the CAM++ embedder.
//
// Tone-slot audio: 60 ms frames (960 samples); slot s is a sine at 500 + 250·s Hz. The shared preprocessor turns
// every frame into 560 features: a one-hot of the frame's slot in features 0 … 15 (nothing for a quiet frame) and a
// 1 in feature 559 marking a frame it produced. Its threshold is set for samples scaled by 32768, so unscaled audio
// reads as silence. The Paraformer kernels carry the one-hot through the encoder, weight each tone run so that it
// sums to exactly 1 (one fire per tone), and the decoder spells token id slot + 3 per acoustic embedding. The
// SenseVoice encoder emits four tag rows (language, emotion, event, normalisation) and then one CTC row per frame.
// Every kernel refuses inputs that break the wiring: padding that is not zero, lengths that disagree with the data,
// buckets that are not the engine's.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sonavex::testsupport {

inline constexpr int64_t toneFrameSamples = 960;
inline constexpr int toneSlotCount = 16;
float toneSlotFrequency(int slot);
// One silent frame, then per slot `framesPerToken` tone frames and `gapFrames` silent frames.
std::vector<float> toneSlotAudio(const std::vector<int>& slots, int framesPerToken = 4, int gapFrames = 1,
                                 float amplitude = 0.5f);
// A sine of `seconds` at 16 kHz.
std::vector<float> sine(double seconds, double frequency, float amplitude);

// What the kernels saw, for tests that check the ids and sizes sent.
struct OfflineKernelLog {
    std::vector<int64_t> waveformLengths;   // every preprocessor call (all sets)
    std::vector<float> waveformPeaks;       // largest magnitude per preprocessor call
    std::vector<int64_t> encoderBuckets;    // dimension 1 of "speech"
    std::vector<int64_t> encoderLengths;    // "speech_lengths"
    std::vector<int64_t> decoderTokenCounts;
    std::vector<int32_t> languages;
    std::vector<int32_t> textNorms;
    std::vector<int64_t> scorerFrames;      // FSMN "feats" dimension 1
};
OfflineKernelLog offlineKernelLog();
void clearOfflineKernelLog();
// Registers every kernel of this header (idempotent).
void registerOfflineKernels();

// Paraformer: the vocabulary is written as an array (ids by position) unless `objectVocabulary` is set.
struct SyntheticParaformerSet {
    bool int8 = false;            // file names of the int8 set
    bool halfOutputs = false;     // "enc_out" and "logits" as float16
    bool packagesOnly = false;    // .mlpackage folders instead of compiled bundles
    bool objectVocabulary = false;
    std::map<int, std::string> slotPieces;  // slot -> piece; id = slot + 3
    int64_t vocabularySize = 32;
    // Writes the set into `folder` (created when missing) and returns it.
    std::filesystem::path write(const std::filesystem::path& folder) const;
    std::map<int64_t, std::string> vocabulary() const;
};

struct SyntheticSenseVoiceSet {
    std::string encoderName = "SenseVoiceSmall";
    std::map<int, std::string> slotPieces;
    bool packagesOnly = false;
    std::filesystem::path write(const std::filesystem::path& folder) const;
    // Tag ids the encoder emits in its four query rows.
    static int64_t languageTag(int32_t language) { return 40 + language; }
    static int64_t textNormTag(int32_t textNorm) { return 70 + textNorm; }
    static constexpr int64_t emotionTag = 60;
    static constexpr int64_t eventTag = 61;
    static constexpr int64_t vocabularySize = 128;
};

// FSMN: the preprocessor gives `hop`-sample frames (160 for the real geometry) with feature 0 = the frame's RMS, 1 = a
// produced-frame marker; the scorer's silence probability is 0 for frames whose RMS exceeds 100 (scaled samples)
// and 1 otherwise, and it refuses padding that is not zero.
struct SyntheticFsmnSet {
    int64_t hop = 160;
    bool halfScores = false;
    bool packagesOnly = false;
    std::filesystem::path write(const std::filesystem::path& folder) const;
};

// CAM++: the preprocessor gives one frame [1, 1, 4] = (largest magnitude, mean, RMS, sample count) of the scaled
// waveform; the embedding is 192 values (features 0 … 2 then ones), or zeros with `zeroEmbedding`.
struct SyntheticCampPlusSet {
    bool halfEmbedding = false;
    bool zeroEmbedding = false;
    bool modelAsPackage = false;
    std::filesystem::path write(const std::filesystem::path& folder) const;
};

}  // namespace sonavex::testsupport
