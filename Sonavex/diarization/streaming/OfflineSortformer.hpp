#pragma once
// Whole-recording diarization with the offline Sortformer model. The model has no speaker cache and no FIFO: it takes
// one fixed window of log-mel features (3072 mel frames, 384 output frames of 80 ms) and returns that window's speaker
// probabilities. Longer recordings are cut into windows that overlap by `overlapOutputFrames`; since every window
// numbers its speakers on its own, each later window is matched to the result so far by the permutation of slots that
// agrees best on the overlap (SortformerSpeakerStitcher), and overlapping frames are averaged. The result is a new,
// finalized timeline.
//
// Model features: input "mel" float32 [1, melFeatures, windowMelFrames] (bin-major, frames past the valid count zero),
// input "mel_length" int32 [1]; output "speaker_preds" float32, frame-major, numSpeakers values per output frame.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/diarization/streaming/DiarizerTimeline.hpp"
#include "Sonavex/diarization/streaming/SortformerTypes.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex {

class ANEMemoryOptimizer;
class AudioMelSpectrogram;

struct OfflineSortformerConfig {
    using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

    ModelPrecision precision;
    static constexpr int64_t windowOutputFrames = 384;  // output frames per model window
    static constexpr int64_t subsamplingFactor = 8;     // mel frames per output frame
    static constexpr int64_t numSpeakers = 4;
    static constexpr int64_t melFeatures = 128;
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t melWindow = 400;
    static constexpr int64_t melStride = 160;
    int64_t overlapOutputFrames;  // output frames shared by consecutive windows

    OfflineSortformerConfig(ModelPrecision precision, int64_t overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}
    // fp16, 100 frames of overlap.
    static OfflineSortformerConfig offlineV2_1() { return {ModelPrecision::fp16, 100}; }

    // 0.08 s, computed in single precision.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    // 3072.
    static constexpr int64_t windowMelFrames() { return windowOutputFrames * subsamplingFactor; }
};

// The loaded offline model with its two input arrays, reused (overwritten) by every window: calls on one record must
// not overlap (the diarizer makes them under its lock).
struct OfflineSortformerModels {
    std::shared_ptr<platform::MLModel> mainModel;
    double compilationDuration = 0;
    OfflineSortformerConfig config;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::shared_ptr<platform::MLMultiArray> melArray;        // "mel" [1, melFeatures, windowMelFrames]
    std::shared_ptr<platform::MLMultiArray> melLengthArray;  // "mel_length" [1]

    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<platform::MLModel> main,
                            double compilationDuration);

    // A compiled bundle (".mlmodelc") is loaded as it is; anything else is compiled first.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        platform::MLComputeUnits computeUnits);
    // Through the model hub's load-or-download policy, from `cacheDirectory` or the toolkit's models folder.
    static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       platform::MLComputeUnits computeUnits,
                                                       const DownloadProgressHandler& progressHandler = {});

    // One window: `melTimeMajor` frame-major (frame t, bin b at t * melFeatures + b) with at least
    // min(validMelFrames, windowMelFrames) frames. Returns the output "speaker_preds" as floats. A short feature list
    // or a negative count is SortformerError::invalidState; a missing or non-float32 output inferenceFailed ("Missing
    // speaker_preds").
    std::vector<float> runOffline(std::span<const float> melTimeMajor, int64_t validMelFrames) const;
};

namespace SortformerSpeakerStitcher {
// Element k is the slot of the stitched result that window slot k belongs to: the permutation that maximises the
// summed products of the two probability lists over the first `frames` frames (ties and silence keep the earlier
// permutation, the identity first). The identity when frames <= 0, numSpeakers <= 0 or a list is too short.
std::vector<int64_t> alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                               int64_t numSpeakers);
}  // namespace SortformerSpeakerStitcher

// Does not implement the Diarizer interface: one call diarizes one whole recording. Every call holds the diarizer's
// lock for its whole run, model predictions included.
class OfflineSortformerDiarizer {
public:
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    ~OfflineSortformerDiarizer();
    OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
    OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

    const OfflineSortformerConfig& config() const { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    bool isAvailable() const;

    // Installs loaded models, replacing earlier ones.
    void initialize(OfflineSortformerModels models);
    // Loads outside the lock, then installs.
    void initialize(const std::filesystem::path& modelPath, platform::MLComputeUnits computeUnits);
    void initializeFromHuggingFace(platform::MLComputeUnits computeUnits,
                                   const DownloadProgressHandler& progressHandler = {});

    // Samples at `sourceSampleRate` (absent: already 16 kHz). Without models SortformerError::notInitialized; a model
    // output shorter than the window's valid frames is inferenceFailed.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    // Reads and converts the file before taking the lock.
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile);

private:
    AppLogger logger_{"OfflineSortformerDiarizer"};
    const OfflineSortformerConfig config_;
    const DiarizerTimelineConfig timelineConfig_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace sonavex
