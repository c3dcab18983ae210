/*
 * Implements the value types of voice-activity detection. It validates segmentation settings and
 * derives the speech and end-of-speech thresholds from them. It builds the zeroed initial
 * recurrent state and converts segment times back to 64-bit sample indices. It also creates
 * VadError values whose description depends on their kind. The constructor of the segmentation
 * settings validates, so an invalid set of values throws std::invalid_argument while being built.
 */
#include "Sonavex/vad/VadTypes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace sonavex {

namespace {
void require(bool condition, const char* message) {
    if (!condition) throw std::invalid_argument(message);
}

// Truncates toward zero; refuses what has no 64-bit integer part. A time made by dividing a sample index by the rate
// can multiply back to just below that index (1001 / 16000 x 16000 = 1000.99...), so an index whose own time is
// reached is taken instead of the one before it.
int64_t truncatedProduct(double seconds, int64_t rate) {
    const double product = seconds * static_cast<double>(rate);
    // 2^63 is exactly representable; every double below it in magnitude truncates into range.
    if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) {
        throw std::out_of_range("VadSegment: time times sample rate does not fit a 64-bit sample index");
    }
    auto index = static_cast<int64_t>(product);
    const auto r = static_cast<double>(rate);
    // Example: 1001 / 16000 = 0.0625625, which may multiply back to 1000.99… and truncate to 1000.
    // Because 1001 / 16000 ≤ seconds, the index is raised to 1001. The INT64_MAX guard keeps index
    // + 1 from overflowing.
    if (seconds >= 0 && index < INT64_MAX && static_cast<double>(index + 1) / r <= seconds) ++index;
    // The mirror step for negative times, guarded at INT64_MIN.
    if (seconds < 0 && index > INT64_MIN && static_cast<double>(index - 1) / r >= seconds) --index;
    return index;
}
}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration), minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration), speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit), negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset), minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
    validate();
}

void VadSegmentationConfig::validate() const {
    // Written as "holds" tests so that NaN fails each of them.
    require(minSpeechDuration >= 0, "VadSegmentationConfig: minSpeechDuration must be >= 0");
    require(minSilenceDuration >= 0, "VadSegmentationConfig: minSilenceDuration must be >= 0");
    // Strictly positive; infinity passes and means no limit on segment length.
    require(maxSpeechDuration > 0, "VadSegmentationConfig: maxSpeechDuration must be > 0");
    require(speechPadding >= 0, "VadSegmentationConfig: speechPadding must be >= 0");
    require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1,
            "VadSegmentationConfig: silenceThresholdForSplit must be within [0, 1]");
    // An explicit negative threshold must lie within [0, 1]; an absent one is not checked.
    require(!negativeThreshold || (*negativeThreshold >= 0 && *negativeThreshold <= 1),
            "VadSegmentationConfig: negativeThreshold must be within [0, 1]");
    require(negativeThresholdOffset >= 0, "VadSegmentationConfig: negativeThresholdOffset must be >= 0");
    require(minSilenceAtMaxSpeech >= 0, "VadSegmentationConfig: minSilenceAtMaxSpeech must be >= 0");
}

// Example: a base of 0.5 with an offset of 0.15 gives 0.35, while a base of 0.05 gives the floor
// 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

// Example: an explicit negative threshold of 0.3 with an offset of 0.15 gives speech 0.45 and end
// 0.3. An explicit 0.9 gives a speech threshold capped at 1.0.
VadSegmentationConfig::Thresholds VadSegmentationConfig::thresholds(float detectorThreshold) const {
    if (negativeThreshold) {
        return {std::min(*negativeThreshold + negativeThresholdOffset, 1.0f), *negativeThreshold};
    }
    return {detectorThreshold, std::max(detectorThreshold - negativeThresholdOffset, 0.01f)};
}

// All three vectors are zero-filled at their fixed lengths: hidden and cell state, then context.
VadState VadState::initial() {
    return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
}

int64_t VadSegment::startSample(int64_t sampleRate) const { return truncatedProduct(startTime, sampleRate); }
int64_t VadSegment::endSample(int64_t sampleRate) const { return truncatedProduct(endTime, sampleRate); }
// The count is negative when the end lies before the start. Only a difference that does not fit 64
// bits throws.
int64_t VadSegment::sampleCount(int64_t sampleRate) const {
    const int64_t end = endSample(sampleRate), start = startSample(sampleRate);
    int64_t count = 0;
    if (__builtin_sub_overflow(end, start, &count)) {
        throw std::out_of_range("VadSegment: sample count does not fit 64 bits");
    }
    return count;
}

namespace {
// The trailing return covers a kind value outside the enum.
std::string describeVad(VadError::Kind kind, const std::string& message) {
    switch (kind) {
        case VadError::Kind::modelProcessingFailed: return "Model processing failed: " + message;
        case VadError::Kind::notInitialized: return "VAD system not initialized";
        case VadError::Kind::modelLoadingFailed: return "Failed to load VAD model";
    }
    return "Model processing failed: " + message;
}
}  // namespace

// The error domain is "Sonavex.VadError" and the code is the integer value of the kind.
VadError::VadError(Kind kind, std::string message)
    : Error(describeVad(kind, message), "Sonavex.VadError", static_cast<long>(kind)), kind_(kind),
      message_(std::move(message)) {}

VadError VadError::modelProcessingFailed(std::string message) { return {Kind::modelProcessingFailed, std::move(message)}; }
// No message is kept; the description alone identifies this kind.
VadError VadError::notInitialized() { return {Kind::notInitialized, {}}; }
VadError VadError::modelLoadingFailed() { return {Kind::modelLoadingFailed, {}}; }

}  // namespace sonavex
