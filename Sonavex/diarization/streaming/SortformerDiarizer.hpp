#pragma once
// The streaming Sortformer diarizer: 16 kHz mono audio in, per-frame probabilities for four speaker slots out into a
// speaker timeline. Log-mel features are computed as audio arrives, cut into chunks with left and right context and
// run through the model together with the speaker cache and FIFO; the state updater carries speaker identity from
// chunk to chunk. A chunk's core probabilities are final, its right context tentative until the next chunk.
//
// Every operation holds the diarizer's lock from start to end (model inference included); inside it the timeline's
// and the speakers' locks are taken, always in that order. Input conversion happens before the lock. Whole-recording
// progress reaches the callback through a ProgressRelay, never under these locks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonavex/diarization/streaming/Diarizer.hpp"
#include "Sonavex/diarization/streaming/SortformerModels.hpp"
#include "Sonavex/diarization/streaming/SortformerStateUpdater.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class AudioMelSpectrogram;

class SortformerDiarizer final : public Diarizer {
public:
    // The timeline gets `timelineConfig` with its slot count replaced by the model's.
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaults(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());
    ~SortformerDiarizer() override;
    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // Installs loaded models: fresh streaming state, buffers reset, every speaker dropped. A model exported with other
    // chunk settings is only logged.
    void initialize(SortformerModels models);
    // Loads the uncompiled model at `mainModelPath` (outside the lock), then installs it.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<platform::MLComputeUnits> computeUnits = std::nullopt);

    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const;

    // Diarizer
    bool isAvailable() const override;
    int64_t numFramesProcessed() const override;
    std::optional<int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override {
        return 1.0 / static_cast<double>(config_.frameDurationSeconds());
    }
    std::optional<int64_t> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    // 16 kHz samples; never throws.
    void addAudio(std::span<const float> samples);
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    // Returns nothing without processing once the session's tail was flushed.
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    // `samples` itself at the model's rate, else their resampled copy, kept in `resampled`.
    std::span<const float> normalizedView(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                          std::vector<float>& resampled) const;
    void validateConfigMatch(const SortformerModels& models) const;
    void installLocked(SortformerModels models);

    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    void appendAudioLocked(std::span<const float> samples);
    void preprocessAudioToFeaturesLocked();
    void emitMelFramesLocked(int64_t frames);
    void padAndEmitRemainingMelLocked();
    // The next chunk's features into chunkMel_; returns their frame count, nothing while a chunk is incomplete.
    std::optional<int64_t> getNextChunkFeaturesLocked();
    std::optional<DiarizerChunkResult> makeStreamingChunkLocked();
    std::optional<DiarizerTimelineUpdate> processLocked(bool updateTimeline);
    // One model run and state update; returns the chunk's probabilities.
    StreamingUpdateResult runChunkLocked(const std::vector<float>& mel, int64_t melLength, int64_t leftContext,
                                         int64_t rightContext);

    std::shared_ptr<DiarizerTimeline> processCompleteLocked(const std::vector<float>& samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback);
    std::shared_ptr<DiarizerSpeaker> enrollSpeakerLocked(const std::vector<float>& samples,
                                                         const std::optional<std::string>& named,
                                                         bool overwritingAssignedSpeakerName);

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    int64_t numFramesProcessed_ = 0;
    int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    const SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false;
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;
    // Per-chunk buffers kept across chunks (rewritten by each): the chunk's features and the model's outputs.
    std::vector<float> chunkMel_;
    SortformerModels::MainModelOutput modelOutput_;
    int64_t startFeat_ = 0;
    int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonavex
