/*
 * Turns a speech recording into voice conditioning and stores voices as files. loadAudio resamples
 * a recording to mono float32 at sampleRate, and cloneVoice feeds at most encoderInputSamples of
 * it to the encoder's "audio" input. It keeps as many rows of the "conditioning" output as the
 * used audio covers, optionally passes them through a speaker projection, and records that row
 * count as promptLength. saveVoice writes the conditioning as raw float32 bytes with no header.
 * loadVoice reads them back and derives the frame count from the file size alone.
 */
#include "Sonavex/tts/pocket/PocketTtsVoiceCloner.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/audio/AudioFormat.hpp"
#include "Platform/dsp/Blas.hpp"
#include "Platform/dsp/Half.hpp"
#include "Platform/ml/Feature.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstants.hpp"

namespace sonavex::PocketTtsVoiceCloner {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
namespace blas = platform::dsp::blas;

namespace {

const AppLogger& pocketTtsVoiceClonerLogger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

// Formats a value with one decimal for messages, so 0.84 seconds reads "0.8".
std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

constexpr int64_t kWidth = PocketTtsConstants::transformerDim;

}  // namespace

// Converter failures are rethrown as processingFailed with their description. A recording that
// decodes to no samples is rejected as well.
std::vector<float> loadAudio(const std::filesystem::path& recording) {
    const auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmFloat32,
                                                           static_cast<double>(sampleRate), 1, false);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    std::vector<float> samples;
    try {
        samples = AudioConverter(*format, false).resampleAudioFile(recording);
    } catch (const std::exception& e) {
        throw PocketTTSError::processingFailed("Failed to load audio file: " + describe(e));
    }
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
}

PocketTtsVoiceData cloneVoice(const std::filesystem::path& recording, const platform::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    return cloneVoice(loadAudio(recording), encoder, projection);
}

PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    // Duration in seconds is the sample count divided by sampleRate. Recordings shorter than
    // minDurationSeconds are refused before the encoder runs.
    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum 1.0s required)");
    // Longer recordings are truncated to the encoder's fixed input; shorter ones fill only its
    // front.
    const int64_t used = std::min<int64_t>(static_cast<int64_t>(samples.size()), encoderInputSamples);
    auto audio = MLMultiArray::make({1, 1, encoderInputSamples}, MLMultiArrayDataType::float32);
    std::memcpy(audio->data<float>(), samples.data(), static_cast<size_t>(used) * sizeof(float));
    pocketTtsVoiceClonerLogger().debug("Encoding " + std::to_string(samples.size()) + " samples (" + oneDecimal(duration) +
                   "s) padded/truncated to 240000");
    const auto output = encoder.prediction(
        platform::MLDictionaryFeatureProvider({{"audio", platform::MLFeatureValue(audio)}}));
    const std::optional<platform::MLFeatureValue> value = output->featureValue("conditioning");
    const auto conditioning = value ? value->multiArrayValue() : nullptr;
    if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    // Only a [1, frames, 1024] output can be a voice.
    if (conditioning->rank() < 3 || conditioning->shape()[2] != kWidth)
        throw PocketTTSError::processingFailed("PocketTTS Mimi encoder conditioning has shape " +
                                               platform::formatShape(conditioning->shape()) + ", expected [1, frames, 1024]");
    const int64_t available = conditioning->shape()[1];
    // ceil(used / frameSize), so a trailing partial frame counts as a whole one. It is capped at
    // the frames the encoder actually produced, so padding does not add rows.
    const int64_t frames = std::min((used + frameSize - 1) / frameSize, available);
    pocketTtsVoiceClonerLogger().debug("Encoded to " + std::to_string(available) + " frames, using " + std::to_string(frames));
    std::vector<float> values = extractConditioning(*conditioning, frames, kWidth);
    // With a projection, every kept frame is mapped through it before the voice is built.
    if (projection) values = reproject(values, frames, *projection);
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(values);
    // promptLength is in frames of kWidth values each; voiceCachePosition reserves promptLength +
    // 1 cache positions for it.
    voice.promptLength = frames;
    return voice;
}

// Copies the first `frames` rows of a [1, frames, embDim] float16 or float32 output into a dense
// row-major vector. Any other type, rank or size throws. Zero frames give an empty vector.
std::vector<float> extractConditioning(const MLMultiArray& output, int64_t frames, int64_t embDim) {
    const MLMultiArrayDataType type = output.dataType();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32)
        throw PocketTTSError::processingFailed("PocketTTS Mimi encoder conditioning is not a float16 or float32 array");
    if (output.rank() < 3 || frames < 0 || frames > output.shape()[1] || embDim != output.shape()[2])
        throw PocketTTSError::processingFailed("PocketTTS Mimi encoder conditioning has shape " +
                                               platform::formatShape(output.shape()) + ", too small for " +
                                               std::to_string(frames) + " frames of " + std::to_string(embDim));
    std::vector<float> out(static_cast<size_t>(frames * embDim));
    if (out.empty()) return out;
    const int64_t frameStride = output.strides()[1], dimStride = output.strides()[2];
    // When the rows are contiguous, the data is converted or copied in one call. Otherwise each
    // value is read through its frame and dimension strides.
    const bool dense = dimStride == 1 && frameStride == embDim;
    if (type == MLMultiArrayDataType::float16) {
        const uint16_t* half = output.data<uint16_t>();
        if (dense) {
            platform::dsp::convertHalfToFloat(half, out.data(), out.size());
        } else {
            for (int64_t i = 0; i < frames; ++i)
                for (int64_t j = 0; j < embDim; ++j)
                    out[static_cast<size_t>(i * embDim + j)] = platform::dsp::halfToFloat(half[frameStride * i + dimStride * j]);
        }
    } else {
        const float* single = output.data<float>();
        if (dense) {
            std::memcpy(out.data(), single, out.size() * sizeof(float));
        } else {
            for (int64_t i = 0; i < frames; ++i)
                for (int64_t j = 0; j < embDim; ++j)
                    out[static_cast<size_t>(i * embDim + j)] = single[frameStride * i + dimStride * j];
        }
    }
    return out;
}

// Maps each 1024-wide frame down to latentDim values with encoderRecoverPinv (1024 x 32,
// row-major). It then maps them back up with targetProj transposed, so out = conditioning · pinv ·
// targetProjᵀ. The sizes of both matrices and the input are checked before either multiplication.
std::vector<float> reproject(const std::vector<float>& conditioning, int64_t frames, const SpeakerProjection& p) {
    constexpr int64_t latent = PocketTtsConstants::latentDim;
    if (frames < 0 || static_cast<int64_t>(conditioning.size()) != frames * kWidth ||
        static_cast<int64_t>(p.encoderRecoverPinv.size()) != kWidth * latent ||
        static_cast<int64_t>(p.targetProj.size()) != kWidth * latent)
        throw PocketTTSError::processingFailed("PocketTTS speaker projection needs frames of 1024 values and 1024 x 32 matrices");
    if (frames == 0) return {};
    std::vector<float> z(static_cast<size_t>(frames * latent));
    blas::sgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::none, static_cast<int>(frames),
                static_cast<int>(latent), static_cast<int>(kWidth), 1.0f, conditioning.data(), static_cast<int>(kWidth),
                p.encoderRecoverPinv.data(), static_cast<int>(latent), 0.0f, z.data(), static_cast<int>(latent));
    std::vector<float> out(static_cast<size_t>(frames * kWidth));
    blas::sgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::transpose, static_cast<int>(frames),
                static_cast<int>(kWidth), static_cast<int>(latent), 1.0f, z.data(), static_cast<int>(latent),
                p.targetProj.data(), static_cast<int>(latent), 0.0f, out.data(), static_cast<int>(kWidth));
    return out;
}

// Writes 4 bytes per value in the machine's float layout, with no header. The file is replaced
// through atomicWrite.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    std::string bytes(voice.audioPrompt.size() * 4, '\0');
    if (!bytes.empty()) std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
    platform::fs::atomicWrite(file, bytes);
    pocketTtsVoiceClonerLogger().debug("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(const std::filesystem::path& file) {
    const std::string bytes = platform::fs::readFile(file);
    // The frame count comes from the size alone: bytes / 4 values, which must be a whole number of
    // kWidth-value frames.
    const int64_t values = static_cast<int64_t>(bytes.size()) / 4;
    if (bytes.size() < 4 || values % kWidth != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes.size()) +
                                               " bytes (not divisible by embedding dim 1024)");
    const int64_t frames = values / kWidth;
    // A valid size is still rejected above maxVoiceFrames frames.
    if (frames > maxVoiceFrames)
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 125)");
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(static_cast<size_t>(values));
    std::memcpy(voice.audioPrompt.data(), bytes.data(), static_cast<size_t>(values) * 4);
    voice.promptLength = frames;
    pocketTtsVoiceClonerLogger().debug("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                   std::to_string(bytes.size() / 1024) + " KB)");
    return voice;
}

}  // namespace sonavex::PocketTtsVoiceCloner
