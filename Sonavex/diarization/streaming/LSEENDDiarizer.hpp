#pragma once
// The LS-EEND streaming diarizer: audio goes through the LS-EEND feature provider and model chunk by chunk, and every
// output frame's speaker probabilities go into a speaker timeline as finalized frames (LS-EEND writes no tentative
// frames). The first convDelay output frames of a stream belong to the model's convolution delay and are dropped; the
// end-of-stream silence pushes as many frames out at the end. Also diarizes whole recordings and enrols a speaker from
// a sample of their voice.
//
// Like the other diarizers it holds its own lock for the whole of every operation; inside it the provider's, the
// model's and the timeline's locks are taken, in that order. Whole-recording progress reaches the callback through a
// ProgressRelay, never under these locks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "Sonavex/diarization/streaming/Diarizer.hpp"
#include "Sonavex/diarization/streaming/LSEENDFeatureProvider.hpp"
#include "Sonavex/diarization/streaming/LSEENDModel.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class LSEENDDiarizer final : public Diarizer {
public:
    // One slot of 0.1 s, thresholds 0.5, no pads or minimums, everything kept, sigmoids, segments stored. The slot
    // count and frame duration are replaced by the model's whenever one is installed.
    static DiarizerTimelineConfig defaultTimelineConfig();

    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Installs `model` at once; the feature provider's errors are passed on.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads the variant's model for the step from the default cache (CPU only), then installs it.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    ~LSEENDDiarizer() override;
    LSEENDDiarizer(const LSEENDDiarizer&) = delete;
    LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

    // A new provider and timeline for the model (old speakers are not carried over); nothing changes when the
    // provider cannot be made.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuOnly,
                    const DownloadProgressHandler& progressHandler = {});

    DiarizerTimelineConfig timelineConfig() const;
    std::shared_ptr<LSEENDModel> model() const;
    // Installs another timeline object for predictions to go to.
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);
    // Output frames handed to the model since the stream started.
    int64_t framesFedToModel() const;
    bool isFinalized() const;

    // Diarizer
    bool isAvailable() const override;
    int64_t numFramesProcessed() const override;
    std::optional<int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    // Empty input returns at once, even without a model.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    // Runs every complete chunk. Once the session is finalized it returns nothing and adds nothing until a reset.
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // An absent keepingEnrolledSpeakers keeps the speakers exactly when the timeline has no segments yet (speakers
    // that exist only through enrolment survive, those of an earlier run do not).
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
    // Drops the model and the provider; the timeline stays readable.
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    // Drains the stream with silence, finalizes the timeline; a second call returns nothing and changes nothing.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    void installLocked(std::shared_ptr<LSEENDModel> model);
    // The stream starts over: nothing queued or fed to the model, not finalized (the timeline is left as it is).
    void resetStreamLocked();
    // A whole run under the lock: a fresh stream, the audio `enqueueLocked` queues, then the flush.
    std::shared_ptr<DiarizerTimeline> runComplete(std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback,
                                                  const std::function<void()>& enqueueLocked);
    std::optional<DiarizerTimelineUpdate> flushLocked(bool recordFrames, const ProgressCallback& progressCallback);
    void startCompleteRunLocked(std::optional<bool> keepingEnrolledSpeakers);
    void finishCompleteRunLocked(bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    void rollbackLocked(LSEENDFeatureProvider::Snapshot providerSnapshot,
                        const DiarizerTimeline::Snapshot& timelineSnapshot, int64_t framesFed);

    mutable std::mutex lock_;
    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<int64_t> numSpeakers_;
    int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonavex
