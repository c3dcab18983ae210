/*
 * Builds a synthetic LuxTTS model folder whose compiled bundles name test kernels registered here,
 * and each kernel computes a fixed formula a test can recompute. writeLuxModelFolder registers the
 * kernels once, then writes text encoder and flow decoder bundles for each variant, two vocoder
 * buckets, the token table and a config. The vocoder kernel keeps the last mel it received in
 * mutex-guarded globals, which lastVocoderMel returns. sinePrompt and writeWav supply reference
 * prompt audio.
 */
#include "tests/support/luxtts/LuxModels.hpp"

#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "Platform/audio/AudioFile.hpp"
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testing::luxtts {

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonavex::testsupport::MLBundleWriter;
using sonavex::testsupport::MLFeatureSpec;

namespace {

// These shapes are shared by bundles and kernels: 256 token slots, 1024 latent frames, 100
// features, and a 128-float row stride for encoder output.
constexpr int64_t slots = 256, frames = 1024, dim = 100, paddedRow = 128;

void textEncoder(platform::MLKernelInvocation& call) {
    const auto& tokens = call.inputArray("tokens");
    const auto& mask = call.inputArray("padding_mask");
    // Filling with -99 leaves features 100 to 127 of each row as decoys; a reader that ignores
    // strides would start row 1 at element 100, which is one of them.
    auto storage = std::make_shared<std::vector<float>>(static_cast<size_t>(slots * paddedRow), -99.0f);
    for (int64_t r = 0; r < slots; ++r) {
        const auto id = static_cast<int64_t>(tokens.get({0, r}));
        // A mask value of 1 marks a padded slot.
        const bool padded = mask.get({0, r}) == 1.0;
        for (int k = 0; k < dim; ++k) (*storage)[static_cast<size_t>(r * paddedRow + k)] = luxEmbedding(id, padded, k);
    }
    // The deleter captures storage, which keeps the buffer alive as long as the array; it does
    // nothing else.
    auto array = MLMultiArray::make(storage->data(), {1, slots, dim}, MLMultiArrayDataType::float32,
                                    {slots * paddedRow, paddedRow, 1}, [storage](void*) {});
    call.setOutput("token_embeds", array);
}

void fmDecoder(platform::MLKernelInvocation& call) {
    const float t = call.inputArray("t").data<float>()[0];
    if (call.inputArray("guidance_scale").data<float>()[0] != 3.0f) throw std::runtime_error("guidance scale not 3");
    if (!(t >= 0.0f && t < 1.0f)) throw std::runtime_error("time outside [0, 1)");
    const float* x = call.inputArray("x").data<float>();
    const float* text = call.inputArray("text_condition").data<float>();
    const float* speech = call.inputArray("speech_condition").data<float>();
    const float* mask = call.inputArray("padding_mask").data<float>();
    auto& v = call.output("v");
    float* out = v.data<float>();
    for (int64_t f = 0; f < frames; ++f) {
        for (int64_t k = 0; k < dim; ++k) {
            const int64_t i = f * dim + k;
            // Only the latent and the text condition are checked, so the speech condition may be
            // non-zero on padded frames.
            if (mask[f] == 1.0f && (x[i] != 0.0f || text[i] != 0.0f))
                throw std::runtime_error("latent or condition set on a padded frame");
            // For example, x = 1, text = 0.5 and speech = 2 give -0.5 + 0.5 + 0.6 = 0.6.
            out[i] = fmAlpha * x[i] + fmBeta * text[i] + fmGamma * speech[i];
        }
    }
}

std::mutex lastMelMutex;
std::vector<float> lastMel;
int64_t lastMelColumns = 0;

void vocoder(platform::MLKernelInvocation& call) {
    const auto& mel = call.inputArray("mel");
    const int64_t columns = mel.shape()[2];
    {
        std::lock_guard lock(lastMelMutex);
        // Copies dim × columns floats as a contiguous channel-major mel; each call overwrites the
        // previous record.
        lastMel.assign(mel.data<float>(), mel.data<float>() + dim * columns);
        lastMelColumns = columns;
    }
    auto& audio = call.output("audio");
    float* out = audio.data<float>();
    const int64_t length = audio.shape()[1];
    const float* m = mel.data<float>();
    for (int64_t i = 0; i < length; ++i) {
        // Each 512-sample block j repeats column j, with channels cycling mod 100: i = 1234 gives
        // j = 2, offset 210 and channel 10. Samples past the last column are 0.
        const int64_t j = i / 512, channel = (i % 512) % dim;
        out[i] = j < columns ? vocoderScale * m[channel * columns + j] : 0.0f;
    }
}

void writeBundles(const fs::path& folder, const std::string& variant, const LuxModelOptions& options) {
    (void)options;
    // Only the text encoder and flow decoder are written per variant; the vocoders sit once at
    // folder level.
    const fs::path dir = folder / variant;
    MLBundleWriter("test.lux.textEncoder")
        .input(MLFeatureSpec::array("tokens", MLMultiArrayDataType::int32, {1, slots}))
        .input(MLFeatureSpec::array("padding_mask", MLMultiArrayDataType::float32, {1, slots}))
        .output(MLFeatureSpec::array("token_embeds", MLMultiArrayDataType::float32, {1, slots, dim}))
        .writeCompiled(dir, "TextEncoder");
    MLBundleWriter("test.lux.fmDecoder")
        .input(MLFeatureSpec::array("t", MLMultiArrayDataType::float32, {1}))
        .input(MLFeatureSpec::array("x", MLMultiArrayDataType::float32, {1, frames, dim}))
        .input(MLFeatureSpec::array("text_condition", MLMultiArrayDataType::float32, {1, frames, dim}))
        .input(MLFeatureSpec::array("speech_condition", MLMultiArrayDataType::float32, {1, frames, dim}))
        .input(MLFeatureSpec::array("guidance_scale", MLMultiArrayDataType::float32, {1}))
        .input(MLFeatureSpec::array("padding_mask", MLMultiArrayDataType::float32, {1, frames}))
        .output(MLFeatureSpec::array("v", MLMultiArrayDataType::float32, {1, frames, dim}))
        .writeCompiled(dir, "FmDecoder");
}

}  // namespace

// Before any vocoder call, it returns an empty vector and sets columns to 0.
std::vector<float> lastVocoderMel(int64_t& columns) {
    std::lock_guard lock(lastMelMutex);
    columns = lastMelColumns;
    return lastMel;
}

float luxEmbedding(int64_t tokenId, bool padded, int feature) {
    if (padded) return -0.25f + 0.001f * static_cast<float>(feature);
    // Ids equal mod 97 collide: 3 and 100 both give 0.03 + 0.0001 · feature, while all padded
    // slots share one embedding.
    return 0.01f * static_cast<float>(tokenId % 97) + 0.0001f * static_cast<float>(feature);
}

void registerLuxKernels() {
    static std::once_flag once;
    // call_once stops repeat calls, including calls from other threads, from registering the names
    // again.
    std::call_once(once, [] {
        platform::registerMLKernel("test.lux.textEncoder", textEncoder);
        platform::registerMLKernel("test.lux.fmDecoder", fmDecoder);
        platform::registerMLKernel("test.lux.vocoder", vocoder);
    });
}

std::string luxTokensTxt() {
    std::vector<std::string> symbols{"_", " ", ",", ".", "!", "?", ";", ":", "—", "…", "\"", "(", ")", "'"};
    // The first 14 symbols take ids 0 to 13, letters a to z take 14 to 39, and the 37 IPA symbols
    // take 40 to 76; each line is symbol, tab, id.
    for (char c = 'a'; c <= 'z'; ++c) symbols.emplace_back(1, c);
    for (const char* s : {"æ", "ɑ", "ɐ", "ɔ", "ə", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ʉ", "ɒ", "ɚ", "ᵻ", "θ", "ð", "ʃ", "ʒ",
                          "ŋ", "ɹ", "ɾ", "ʔ", "ɡ", "ɬ", "ɫ", "ː", "ˈ", "ˌ", "ʤ", "ʧ", "ɝ", "ɘ", "ɵ", "ɨ", "ʲ", "̃", "̩"})
        symbols.emplace_back(s);
    std::string out;
    for (size_t i = 0; i < symbols.size(); ++i) out += symbols[i] + "\t" + std::to_string(i) + "\n";
    return out;
}

fs::path writeLuxModelFolder(const fs::path& root, const LuxModelOptions& options) {
    registerLuxKernels();
    const fs::path folder = root / "luxtts";
    for (const auto& variant : options.variants) writeBundles(folder, variant, options);
    for (const int bucket : {282, 555}) {
        // The default length is bucket × 512, for example 282 × 512 = 144384; a set
        // vocoderAudioLength applies to both buckets.
        const int64_t length = options.vocoderAudioLength.value_or(int64_t{bucket} * 512);
        MLBundleWriter("test.lux.vocoder")
            .input(MLFeatureSpec::array("mel", MLMultiArrayDataType::float32, {1, dim, bucket}))
            .output(MLFeatureSpec::array("audio", MLMultiArrayDataType::float32, {1, length}))
            .writeCompiled(folder / "vocoder", "Vocoder" + std::to_string(bucket));
    }
    // An empty tokensTxt selects the default table.
    platform::fs::writeFile(folder / "tokens.txt", options.tokensTxt.empty() ? luxTokensTxt() : options.tokensTxt);
    platform::fs::writeFile(folder / "config.json", R"({"model":"synthetic"})");
    return folder;
}

std::vector<float> sinePrompt(size_t samples, float rms) {
    std::vector<float> out(samples);
    // A sine's RMS is its peak over √2, so RMS 0.1 needs a peak of about 0.1414; at 24 kHz, one
    // 220 Hz period is about 109.1 samples.
    const double amplitude = static_cast<double>(rms) * std::numbers::sqrt2;
    for (size_t i = 0; i < samples; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 24000.0));
    return out;
}

void writeWav(const fs::path& path, const std::vector<float>& samples, double sampleRate) {
    const auto format = *platform::audio::AudioFormat::standard(sampleRate, 1);
    auto file = platform::audio::AudioFile::createForWriting(path, platform::audio::AudioFileType::wav, format);
    auto buffer = platform::audio::AudioPcmBuffer::make(format, static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    file->write(*buffer);
    file->close();
}

}  // namespace sonavex::testing::luxtts
