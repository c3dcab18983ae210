#pragma once
// Value types of the neural voice-activity detector: its configuration, the segmentation settings with their derived
// thresholds, the recurrent network state, per-chunk results, speech segments, the streaming state and events, and
// the detector's error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

struct VadConfig {
    // A chunk is voice-active when its probability is at least this value.
    float defaultThreshold = 0.85f;
    // Carried only; nothing reads it.
    bool debugMode = false;
    platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;

    VadConfig() = default;
    VadConfig(float defaultThreshold, bool debugMode, platform::MLComputeUnits computeUnits)
        : defaultThreshold(defaultThreshold), debugMode(debugMode), computeUnits(computeUnits) {}
    static VadConfig defaults() { return {}; }
};

struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;      // seconds
    double minSilenceDuration = 0.75;     // seconds of silence that end a segment
    double maxSpeechDuration = 14.0;      // seconds before a forced split; +infinity: no limit
    double speechPadding = 0.1;           // seconds added around each segment
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;  // explicit end-of-speech threshold
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;  // seconds
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    VadSegmentationConfig() = default;
    // Throws std::invalid_argument for a value outside its range (see validate()).
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                          float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                          bool useMaxPossibleSilenceAtMaxSpeech);
    static VadSegmentationConfig defaults() { return {}; }

    // The ranges: durations >= 0 (maximum > 0), thresholds in [0, 1], offset >= 0; NaN fails every test. The fields
    // can be assigned freely, so segmentation checks again. Throws std::invalid_argument naming the field.
    void validate() const;

    // `negativeThreshold` when present, else max(baseThreshold - offset, 0.01).
    float effectiveNegativeThreshold(float baseThreshold) const;
    // The thresholds segmentation and streaming use for a detector threshold T: (speech, end of speech).
    struct Thresholds {
        float speech;
        float endOfSpeech;
    };
    Thresholds thresholds(float detectorThreshold) const;
};

struct VadState {
    static constexpr int64_t contextLength = 64;
    static constexpr int64_t stateLength = 128;

    std::vector<float> hiddenState;  // 128 values
    std::vector<float> cellState;    // 128 values
    std::vector<float> context;      // the last 64 samples of the previous chunk

    VadState(std::vector<float> hiddenState, std::vector<float> cellState, std::vector<float> context)
        : hiddenState(std::move(hiddenState)), cellState(std::move(cellState)), context(std::move(context)) {}
    static VadState initial();
    bool operator==(const VadState&) const = default;
};

struct VadResult {
    float probability;
    bool isVoiceActive;
    double processingTime;  // seconds
    VadState outputState;
};

struct VadSegment {
    double startTime;  // seconds
    double endTime;

    VadSegment(double startTime, double endTime) : startTime(startTime), endTime(endTime) {}
    double duration() const { return endTime - startTime; }
    // Truncated toward zero. Throws std::out_of_range when the product is not finite or does not fit 64 bits.
    int64_t startSample(int64_t sampleRate) const;
    int64_t endSample(int64_t sampleRate) const;
    int64_t sampleCount(int64_t sampleRate) const;
    bool operator==(const VadSegment&) const = default;
};

struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;                 // inside speech
    std::optional<int64_t> tempEndSample;   // where the current pause began
    int64_t processedSamples = 0;

    VadStreamState() = default;
    VadStreamState(VadState modelState, bool triggered, std::optional<int64_t> tempEndSample, int64_t processedSamples)
        : modelState(std::move(modelState)), triggered(triggered), tempEndSample(tempEndSample),
          processedSamples(processedSamples) {}
    static VadStreamState initial() { return {}; }
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind;
    int64_t sampleIndex;
    std::optional<double> time;  // seconds, only when asked for

    VadStreamEvent(Kind kind, int64_t sampleIndex, std::optional<double> time = std::nullopt)
        : kind(kind), sampleIndex(sampleIndex), time(time) {}
    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability;
};

class VadError : public Error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string message);
    static VadError notInitialized();
    static VadError modelLoadingFailed();

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    VadError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
};

}  // namespace sonavex
