#pragma once
// The interface every streaming diarizer offers. Diarizers are lock-guarded objects whose operations run
// synchronously on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Sonavex/diarization/streaming/DiarizerTimeline.hpp"

namespace sonavex {

class Diarizer {
public:
    // Samples processed so far (at most the total), total samples, chunks processed so far.
    using ProgressCallback = std::function<void(int64_t, int64_t, int64_t)>;

    virtual ~Diarizer() = default;

    // True once the diarizer has its models and can process audio.
    virtual bool isAvailable() const = 0;
    // Finalized output frames produced since creation or the last reset.
    virtual int64_t numFramesProcessed() const = 0;
    virtual std::optional<int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<int64_t> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers samples, converting them first when a source rate is given and differs from the target rate.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs the model over the buffered audio that forms complete chunks; absent when nothing was added.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // Diarizes a whole recording. An absent keepingEnrolledSpeakers leaves the choice to the diarizer.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    // Forgets the audio, the model state and the timeline's contents.
    virtual void reset() = 0;
    // Releases the models and the stream state.
    virtual void cleanup() = 0;
    // Names the slot that audio of one known speaker is attributed to; absent when no slot was named.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Processes what is left of the buffered audio, finalizes the timeline and returns the last update.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonavex
