#pragma once
// The sliding-window recognizer's settings (window geometry, confirmation rule, decoder options), the update it
// publishes after each window, and its error.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/asr/ASRConfig.hpp"
#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/Language.hpp"
#include "Sonavex/asr/TdtConfig.hpp"
#include "Sonavex/foundation/AudioSourceFactory.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;             // new audio per window; the window advances by this much
    double hypothesisChunkSeconds = 2.0;    // carried for callers; the recognizer does not read it
    double leftContextSeconds = 2.0;        // audio before the chunk repeated as context
    double rightContextSeconds = 2.0;       // look-ahead after the chunk
    double minContextForConfirmation = 10.0;  // seconds received below which nothing is confirmed
    double confirmationThreshold = 0.85;    // window confidence at or above which text may be confirmed
    std::optional<TdtConfig> tdtConfig;     // absent: the TdtConfig default preset
    std::optional<Language> language;       // hint for every window

    // The largest window the batch recognizer takes in one piece (15 s at 16 kHz).
    static constexpr int64_t maxWindowSamples = 240000;

    SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                           double rightContextSeconds, double minContextForConfirmation, double confirmationThreshold,
                           std::optional<TdtConfig> tdtConfig, std::optional<Language> language);
    // 2 s of context on each side, 10 s before confirming.
    SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);

    static const SlidingWindowAsrConfig& defaults();
    static const SlidingWindowAsrConfig& streaming();
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(const TdtConfig& tdtConfig) const;
    // Absent clears the hint.
    SlidingWindowAsrConfig applying(std::optional<Language> language) const;

    // Int(left × 16000) + Int(chunk × 16000) + Int(right × 16000), each truncated on its own. Meaningful only for a
    // configuration that validate() accepts (an unrepresentable product counts as 0 here).
    int64_t windowSamples() const;
    // The batch recognizer's configuration: the default preset with this configuration's decoder settings.
    ASRConfig asrConfig() const;
    // Throws SlidingWindowAsrError::invalidConfiguration for a window over 240000 samples, and for what would stall or
    // overflow the windowing: a non-finite or negative duration, a sample count no 64-bit integer holds, or a chunk
    // under one sample.
    void validate() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    double timestamp = 0;  // wall-clock seconds since the Unix epoch
    std::vector<int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;  // seconds from the start of the stream
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // The token text of each timing, in order.
    std::vector<std::string> tokens() const;
    bool operator==(const SlidingWindowTranscriptionUpdate&) const = default;
};

class SlidingWindowAsrError : public Error {
public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError invalidConfiguration(std::string detail);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const { return kind_; }
    // The source of streamAlreadyExists; the string of invalidConfiguration.
    AudioSource source() const { return source_; }
    const std::string& detail() const { return detail_; }

private:
    SlidingWindowAsrError(Kind kind, AudioSource source, std::string detail, std::exception_ptr underlying);
    Kind kind_;
    AudioSource source_;
    std::string detail_;
};

// "microphone" or "system".
std::string audioSourceName(AudioSource source);

}  // namespace sonavex
