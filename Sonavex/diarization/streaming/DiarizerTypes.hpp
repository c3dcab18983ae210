#pragma once
// The shared vocabulary of the streaming diarizers: timeline settings, segments, speaker slots, the blocks a diarizer
// hands to its timeline and what the timeline reports back.
//
// Frames are absolute 64-bit indices counted from the timeline's creation or last reset; a segment covers
// [startFrame, endFrame). Prediction blocks are frame-major: slot s of frame f is element f * numSpeakers + s.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/system/Error.hpp"

namespace sonavex {

enum class DiarizerActivityType {
    sigmoids,  // segment activity is the mean probability
    logits,    // segment activity is the mean log-odds
};

// The value a probability adds to a segment's activity sum under the given transform.
float evaluateActivity(DiarizerActivityType type, float probability);

// Seconds to a whole frame count: rounded to nearest, halves away from zero. A non-finite quotient gives 0 and a
// quotient beyond the 64-bit range saturates, so odd settings never trap.
int64_t framesFromSeconds(float seconds, float frameDurationSeconds);

struct DiarizerTimelineConfig {
    int64_t numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    int64_t onsetPadFrames = 0;
    int64_t offsetPadFrames = 0;
    int64_t minFramesOn = 0;
    int64_t minFramesOff = 0;
    std::optional<int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;

    // Every field as given; an absent slot count becomes 1 and an absent frame duration 0.08 s.
    static DiarizerTimelineConfig withFrames(std::optional<int64_t> numSpeakers,
                                             std::optional<float> frameDurationSeconds, float onsetThreshold,
                                             float offsetThreshold, int64_t onsetPadFrames, int64_t offsetPadFrames,
                                             int64_t minFramesOn, int64_t minFramesOff,
                                             DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                             std::optional<int64_t> maxStoredFrames = std::nullopt,
                                             bool storeSegments = true);
    // The same with pads and minimums in seconds, converted like the seconds setters.
    static DiarizerTimelineConfig withSeconds(std::optional<int64_t> numSpeakers,
                                              std::optional<float> frameDurationSeconds, float onsetThreshold,
                                              float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                              float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                              std::optional<int64_t> maxStoredFrames = std::nullopt,
                                              bool storeSegments = true);
    // Both thresholds 0.5, no pads or minimums, everything kept, sigmoids, segments stored.
    static DiarizerTimelineConfig defaults(int64_t numSpeakers, float frameDurationSeconds);
    // Four slots of 80 ms with the values of defaults().
    static DiarizerTimelineConfig sortformerDefault();

    float onsetPadSeconds() const;
    float offsetPadSeconds() const;
    float minDurationOn() const;
    float minDurationOff() const;
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

struct DiarizerSegment {
    std::string id;  // a new random UUID per segment built; never compared
    int64_t speakerIndex = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    bool isFinalized = false;
    float frameDurationSeconds = 0.08f;
    float activity = 0;

    DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // Times are turned into frames by dividing by the frame duration and rounding halves away from zero.
    static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    int64_t length() const;
    float duration() const;
    float startTime() const;
    float endTime() const;
    std::string speakerLabel() const;

    // Touching segments count as overlapping.
    bool overlaps(const DiarizerSegment& other) const;
    // Takes the other's frames in; the activity becomes the length-weighted mean (0 when both are empty).
    void absorb(const DiarizerSegment& other);
    void extendEnd(int64_t toFrame);
    void extendStart(int64_t toFrame);

    // Equal frames and slot; the id, flag and activity are not compared.
    bool operator==(const DiarizerSegment& other) const;
    // By start, then end, then slot.
    bool operator<(const DiarizerSegment& other) const;
};

// One speaker slot of a timeline. Shared by reference (std::shared_ptr); every member takes the speaker's own lock,
// so a speaker may be read on any thread while its timeline updates it.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    explicit DiarizerSpeaker(int64_t index, std::optional<std::string> name = std::nullopt,
                             std::optional<std::string> id = std::nullopt);
    // Name, index and both lists from the snapshot, with a new id.
    explicit DiarizerSpeaker(const Snapshot& snapshot);

    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const std::string& id() const { return id_; }

    std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    int64_t index() const;
    void setIndex(int64_t index);

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name if present, else "Speaker " and the slot number.
    std::string description() const;
    bool hasSegments() const;
    int64_t segmentCount() const;
    int64_t finalizedSegmentCount() const;
    int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    int64_t numSpeechFrames() const;
    int64_t numFinalizedSpeechFrames() const;
    int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(int64_t toSlot);
    // Moves the tentative segments, flags unchanged, to the end of the finalized list.
    void finalize();
    // Empties both lists; id, name and slot stay.
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity = false);
    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // To the finalized list when the segment is finalized, else to the tentative list.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes lastSegment() when the predicate accepts it. The predicate runs under the speaker's lock and must not
    // call back into this speaker; what it throws reaches the caller with nothing removed.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    std::optional<DiarizerSegment> popLastUnlocked();

    mutable std::mutex lock_;
    const std::string id_;
    std::optional<std::string> name_;
    int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    int64_t finalizedFrameCount = 0;
    int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    int64_t tentativeFrameCount = 0;

    DiarizerChunkResult() = default;
    DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions, int64_t finalizedFrameCount,
                        std::vector<float> tentativePredictions, int64_t tentativeFrameCount);

    int64_t tentativeStartFrame() const;
    // Frame counted inside the chunk; out-of-range frames or slots give 0.
    float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
    float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
};

struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;

    DiarizerTimelineUpdate() = default;
    DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments,
                           std::vector<DiarizerSegment> tentativeSegments, DiarizerChunkResult chunkResult);
};

class DiarizerTimelineError : public platform::Error {
public:
    enum class Kind {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        // A chunk whose stated finalized frame count disagrees with its finalized values.
        mismatchedFinalizedFrameCount,
    };

    // For the misaligned cases: the value count and the speaker count. For the mismatch: the stated frame count and
    // the frames the values hold.
    DiarizerTimelineError(Kind kind, int64_t first, int64_t second);

    Kind kind() const { return kind_; }
    int64_t first() const { return first_; }
    int64_t second() const { return second_; }

private:
    Kind kind_;
    int64_t first_;
    int64_t second_;
};

}  // namespace sonavex
