/*
 * Implements the sliding-window settings: presets, copy-with-change helpers, conversion of the
 * three window durations to 16 kHz sample counts, and validation of those durations. It also holds
 * the update's token list and the error type, whose message is built from its kind. samplesOf is
 * the one conversion used here. windowSamples quietly counts an unconvertible duration as 0, while
 * validate turns the same case into an invalidConfiguration error, so windowSamples is meaningful
 * only after validate has passed. Errors are made only through the static factories, and each
 * factory fixes the kind, source, detail and underlying error.
 */
#include "Sonavex/asr/streaming/window/SlidingWindowAsrConfig.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/text/NumberFormat.hpp"

namespace sonavex {

namespace {

// Every duration in this file is converted at this rate.
constexpr double kSampleRate = 16000.0;

// Int(seconds × 16000), or nothing when the product is not a finite value a 64-bit integer holds.
std::optional<int64_t> samplesOf(double seconds) {
    // trunc rounds toward zero, so 2.00003 s gives 32000.48, which becomes 32000, and -0.5 s gives
    // -8000.
    const double product = std::trunc(seconds * kSampleRate);
    // The bounds are ±2^63 as doubles. 2^63 itself does not fit an int64_t but -2^63 does, hence
    // >= at the top and < at the bottom. NaN and infinities are turned away before the cast, where
    // converting them would be undefined behaviour.
    if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(product);
}

}  // namespace

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunk, double hypothesis, double left, double right,
                                               double minContext, double threshold, std::optional<TdtConfig> tdt,
                                               std::optional<Language> lang)
    : chunkSeconds(chunk),
      hypothesisChunkSeconds(hypothesis),
      leftContextSeconds(left),
      rightContextSeconds(right),
      minContextForConfirmation(minContext),
      confirmationThreshold(threshold),
      tdtConfig(std::move(tdt)),
      language(lang) {}

// The hypothesis chunk is half the chunk, capped at 1 s: a 4 s chunk gives 1.0 and a 1.5 s chunk
// gives 0.75.
SlidingWindowAsrConfig::SlidingWindowAsrConfig(double threshold, double chunkDuration)
    : SlidingWindowAsrConfig(chunkDuration, std::min(chunkDuration * 0.5, 1.0), 2.0, 2.0, 10.0, threshold, std::nullopt,
                             std::nullopt) {}

// This is a function-local static, built once on the first call with thread-safe initialisation,
// and returned by reference.
const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaults() {
    static const SlidingWindowAsrConfig config(11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt);
    return config;
}

// Same as defaults() except for a 1 s hypothesis chunk and a 0.80 threshold.
const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    static const SlidingWindowAsrConfig config(11.0, 1.0, 2.0, 2.0, 10.0, 0.80, std::nullopt, std::nullopt);
    return config;
}

// The argument order swaps here: custom takes (chunk, threshold), but the two-argument constructor
// takes (threshold, chunk).
SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    return SlidingWindowAsrConfig(confirmationThreshold, chunkDuration);
}

// Works on a copy, so this configuration stays as it was.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& tdt) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = tdt;
    return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> lang) const {
    SlidingWindowAsrConfig copy = *this;
    copy.language = lang;
    return copy;
}

// Each part is truncated on its own before summing. For example, 2.00003 s + 11 s + 2 s gives
// 32000 + 176000 + 32000 = 240000.
int64_t SlidingWindowAsrConfig::windowSamples() const {
    const auto left = samplesOf(leftContextSeconds).value_or(0);
    const auto chunk = samplesOf(chunkSeconds).value_or(0);
    const auto right = samplesOf(rightContextSeconds).value_or(0);
    int64_t sum = 0;
    // The compiler builtin returns true when the exact sum does not fit int64_t, and then the
    // whole result is 0.
    if (__builtin_add_overflow(left, chunk, &sum) || __builtin_add_overflow(sum, right, &sum)) return 0;
    return sum;
}

// Without a tdtConfig, the preset keeps its own decoder settings.
ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config = ASRConfig::defaults();
    if (tdtConfig) config.tdtConfig = *tdtConfig;
    return config;
}

// The checks run in a fixed order: sign and finiteness, then whether each duration is
// representable, then whether the sum overflows, then the maximum, then a chunk of at least one
// sample. Each later check relies on the earlier ones having passed.
void SlidingWindowAsrConfig::validate() const {
    const std::pair<const char*, double> durations[] = {{"leftContextSeconds", leftContextSeconds},
                                                        {"chunkSeconds", chunkSeconds},
                                                        {"rightContextSeconds", rightContextSeconds}};
    for (const auto& [name, seconds] : durations) {
        // NaN fails isfinite. -0.0 passes, because -0.0 < 0 is false.
        if (!std::isfinite(seconds) || seconds < 0) {
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " = " +
                                                              platform::text::formatDouble(seconds) +
                                                              " must be a finite, non-negative number of seconds");
        }
        if (!samplesOf(seconds)) {
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " = " +
                                                              platform::text::formatDouble(seconds) +
                                                              "s has more samples than the recognizer can count");
        }
    }
    // The double total is used only in the messages; the limit is checked on the integer sum.
    const double total = leftContextSeconds + chunkSeconds + rightContextSeconds;
    int64_t window = 0;
    // Each optional holds a value here, because the loop above threw for any duration that did
    // not.
    if (__builtin_add_overflow(*samplesOf(leftContextSeconds), *samplesOf(chunkSeconds), &window) ||
        __builtin_add_overflow(window, *samplesOf(rightContextSeconds), &window)) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " + platform::text::formatDouble(total) +
            "s has more samples than the recognizer can count");
    }
    // Equality passes: 2 + 11 + 2 s gives exactly 240000 samples. 2 + 11.5 + 2 s gives 248000 and
    // is rejected.
    if (window > maxWindowSamples) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " + platform::text::formatDouble(total) +
            "s (" + std::to_string(window) + " samples) exceeds the model's maximum input of 15.0s (240000 samples at "
            "16 kHz)");
    }
    // For example, 0.00005 s is 0.8 samples, which truncates to 0.
    if (*samplesOf(chunkSeconds) < 1) {
        // The window would never advance.
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + platform::text::formatDouble(chunkSeconds) +
                                                          "s is shorter than one sample at 16 kHz");
    }
}

// Keeps the order of tokenTimings, one string per timing.
std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& timing : tokenTimings) out.push_back(timing.token);
    return out;
}

// Any value other than system reads as microphone.
std::string audioSourceName(AudioSource source) { return source == AudioSource::system ? "system" : "microphone"; }

namespace {
// source is read only for streamAlreadyExists, detail only for invalidConfiguration, and
// underlying only for the three failure kinds. The return after the switch is reached only for a
// value outside the listed enumerators.
std::string describeKind(SlidingWindowAsrError::Kind kind, AudioSource source, const std::string& detail,
                         const std::exception_ptr& underlying) {
    using K = SlidingWindowAsrError::Kind;
    switch (kind) {
        case K::streamAlreadyExists: return "A stream already exists for source: " + audioSourceName(source);
        case K::audioBufferProcessingFailed: return "Audio buffer processing failed: " + platform::describe(underlying);
        case K::audioConversionFailed: return "Audio conversion failed: " + platform::describe(underlying);
        case K::modelProcessingFailed: return "Model processing failed: " + platform::describe(underlying);
        case K::invalidConfiguration: return "Invalid configuration: " + detail;
        case K::modelsNotLoaded: return "ASR models have not been loaded";
        case K::bufferOverflow: return "Audio buffer overflow occurred";
    }
    return "Invalid configuration: " + detail;
}
}  // namespace

// The base Error receives the message, a domain string, the kind's integer value as its code (0 to
// 6 in declaration order), and the underlying error.
SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, AudioSource source, std::string detail,
                                             std::exception_ptr underlying)
    : Error(describeKind(kind, source, detail, underlying), "Sonavex.SlidingWindowAsrError", static_cast<long>(kind),
            underlying),
      kind_(kind),
      source_(source),
      detail_(std::move(detail)) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Kind::streamAlreadyExists, source, {}, nullptr};
}
// Every factory except streamAlreadyExists fixes the source to microphone, which source() then
// reports.
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
    return {Kind::audioBufferProcessingFailed, AudioSource::microphone, {}, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr error) {
    return {Kind::audioConversionFailed, AudioSource::microphone, {}, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr error) {
    return {Kind::modelProcessingFailed, AudioSource::microphone, {}, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string detail) {
    return {Kind::invalidConfiguration, AudioSource::microphone, std::move(detail), nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, AudioSource::microphone, {}, nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, AudioSource::microphone, {}, nullptr};
}

}  // namespace sonavex
