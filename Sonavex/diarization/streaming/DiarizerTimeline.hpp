#pragma once
// The speaker timeline a streaming diarizer fills: finalized and tentative per-frame probabilities, the speaker
// slots, and the segments its builder makes from them (hysteresis thresholds, padding, minimum run, merge gap).
//
// Lock order: a diarizer's own lock, then the timeline's, then a speaker's. Nothing run under the timeline lock calls
// back into the timeline.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/diarization/streaming/DiarizerTypes.hpp"

namespace sonavex {

class DiarizerTimeline {
public:
    // The segment builder's state of one slot after the last finalized frame.
    struct SegmentScratch {
        bool speaking = false;
        bool hasSegment = false;
        int64_t startFrame = std::numeric_limits<int64_t>::min();
        int64_t endFrame = std::numeric_limits<int64_t>::min();
        float activitySum = 0;
        int64_t activeFrameCount = 0;
        int64_t unmergedStartFrame = std::numeric_limits<int64_t>::min();
        float unmergedActivitySum = 0;
        int64_t unmergedActiveFrameCount = 0;

        bool operator==(const SegmentScratch&) const = default;
    };

    class Snapshot {
    public:
        std::map<int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        int64_t numFinalizedFrames = 0;

    private:
        friend class DiarizerTimeline;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Names reset policies; the reset operations take a Boolean or a predicate instead.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Rebuilt from prediction arrays; throws DiarizerTimelineError when a list does not fit the speaker count.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // From a snapshot. Speakers are recreated (with new ids) only when the configuration stores segments. A snapshot
    // taken under another speaker count starts the segment builder afresh.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);

    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    int64_t speakerCapacity() const { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    int64_t numFinalizedFrames() const;
    int64_t numTentativeFrames() const;
    int64_t numFrames() const;
    // A copy of the slot map; the speaker objects are shared.
    std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;

    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // The chunk is placed at the timeline's own cursor; its startFrame is carried into the update only. Its
    // finalizedFrameCount must equal its finalized values divided by the speaker count.
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    // Tentative frames and segments become finalized.
    void finalize();
    // The predicate sees each speaker with its segments, before the reset; it runs without the timeline's lock, so
    // it may call the timeline (the speakers it sees are the ones present when the call began).
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    void reset(bool keepingSpeakers);
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    Snapshot takeSnapshot() const;

    // Names the speaker of the slot (the lowest free slot when none is given), creating it when needed. Absent for
    // a slot outside the speaker count or when no slot is free.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named,
                                                   std::optional<int64_t> atIndex = std::nullopt);
    // Places the given speaker in the slot. With transferCurrentSegment the run in progress (its segment so far)
    // moves from the previous occupant to the given speaker; otherwise the slot's builder starts afresh.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<int64_t> atIndex, bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t atIndex, bool clearCurrentSegment);

    // Absolute frame; NaN for frames trimmed away, before the stream or not (yet) stored, and for bad slots.
    float probability(int64_t speaker, int64_t frame) const;
    float tentativeProbability(int64_t speaker, int64_t frame) const;

private:
    DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    DiarizerTimelineUpdate rebuildUnlocked(std::vector<float> finalizedPredictions,
                                           std::vector<float> tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);
    void updateSegments(const std::vector<float>& predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
    void emitSegment(int64_t slot, int64_t startFrame, int64_t endFrame, bool finalized, float activitySum,
                     int64_t activeFrames, std::vector<DiarizerSegment>& finalizedOut,
                     std::vector<DiarizerSegment>& tentativeOut);
    void trimPredictions();
    void verifyPredictionCounts(size_t finalizedCount, size_t tentativeCount) const;
    std::optional<int64_t> resolveSlot(std::optional<int64_t> atIndex) const;
    // Frames held by a value count (0 for a non-positive speaker count).
    int64_t framesIn(size_t valueCount) const;
    std::vector<SegmentScratch> freshScratches() const;

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonavex
