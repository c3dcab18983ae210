#pragma once
// Voice cloning: a recording (at least 1 s; the first 10 s are used) through the Mimi encoder into conditioning
// frames of 1024 values, optionally moved into a pack's own space by the speaker projection; and the cloned voice
// file (raw little-endian floats, 1024 per frame, at most 125 frames).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"

namespace sonavex::PocketTtsVoiceCloner {

inline constexpr int64_t sampleRate = 24000;
inline constexpr int64_t frameSize = 1920;
inline constexpr int64_t encoderInputSamples = 240000;
inline constexpr int64_t maxVoiceFrames = 125;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;

struct SpeakerProjection {
    std::vector<float> encoderRecoverPinv;  // 1024 x 32, row-major
    std::vector<float> targetProj;          // 1024 x 32, row-major (used transposed)
};

// Mono 24 kHz samples of a recording.
std::vector<float> loadAudio(const std::filesystem::path& recording);
PocketTtsVoiceData cloneVoice(const std::filesystem::path& recording, const platform::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection);
PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection);
// The first `frames` rows of a [1, F, D] float16/float32 array, by type and through its strides.
std::vector<float> extractConditioning(const platform::MLMultiArray& output, int64_t frames, int64_t embDim);
// conditioning (frames x 1024) x encoderRecoverPinv (1024 x 32) x transpose(targetProj) (32 x 1024).
std::vector<float> reproject(const std::vector<float>& conditioning, int64_t frames, const SpeakerProjection& projection);
// Written atomically (a temporary file beside the target, then a rename).
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

}  // namespace sonavex::PocketTtsVoiceCloner
