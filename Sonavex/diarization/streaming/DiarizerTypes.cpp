/*
 * Implements the value types the streaming timeline works with: configurations built from frame
 * counts or from seconds, segments measured in whole frames, speakers whose segment lists sit
 * behind a per-speaker lock, chunk results read by speaker and frame, and the timeline's error.
 * Seconds become frames only through framesFromSeconds, which rounds to the nearest frame, and
 * frames turn back into seconds by multiplying by the frame duration. Frame arithmetic on int64_t
 * saturates at the type's limits instead of wrapping. Speaker accessors take the speaker's lock
 * and return segment lists by value, so callers hold copies rather than views into the speaker.
 */
#include "Sonavex/diarization/streaming/DiarizerTypes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/system/Uuid.hpp"

namespace sonavex {

// With sigmoids the value passes through unchanged. Otherwise x is clamped into [1e-6, 0.999999]
// and its logit log(x / (1 - x)) is returned, so inputs of 0 or 1 give large finite values instead
// of infinities; 0.5 gives 0. A NaN input fails both comparisons and stays NaN.
float evaluateActivity(DiarizerActivityType type, float x) {
    if (type == DiarizerActivityType::sigmoids) return x;
    if (x > 0.999999f) x = 0.999999f;
    if (x <= 1e-6f) x = 1e-6f;
    return std::log(x / (1.0f - x));
}

// A zero frame duration or infinite seconds gives an infinite quotient, and 0/0 gives NaN; each of
// these returns 0 frames. std::round rounds halves away from zero, so 0.2 s at 0.08 s frames
// (quotient 2.5) becomes 3 frames.
int64_t framesFromSeconds(float seconds, float frameDurationSeconds) {
    const float quotient = seconds / frameDurationSeconds;
    if (!std::isfinite(quotient)) return 0;
    const float rounded = std::round(quotient);
    // 2^63 is exactly representable as a float; anything at or beyond it saturates.
    constexpr float limit = 9223372036854775808.0f;
    // A float cannot hold 2^63 - 1, so the range test is made against 2^63 itself; -2^63 is
    // exactly the minimum int64_t, so only values below it saturate downward.
    if (rounded >= limit) return std::numeric_limits<int64_t>::max();
    if (rounded < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

// An omitted speaker count becomes 1 and an omitted frame duration becomes 0.08 s; every other
// value is stored as given, without range checks.
DiarizerTimelineConfig DiarizerTimelineConfig::withFrames(std::optional<int64_t> numSpeakers,
                                                          std::optional<float> frameDurationSeconds,
                                                          float onsetThreshold, float offsetThreshold,
                                                          int64_t onsetPadFrames, int64_t offsetPadFrames,
                                                          int64_t minFramesOn, int64_t minFramesOff,
                                                          DiarizerActivityType activityType,
                                                          std::optional<int64_t> maxStoredFrames, bool storeSegments) {
    DiarizerTimelineConfig c;
    c.numSpeakers = numSpeakers.value_or(1);
    c.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
    c.onsetThreshold = onsetThreshold;
    c.offsetThreshold = offsetThreshold;
    c.onsetPadFrames = onsetPadFrames;
    c.offsetPadFrames = offsetPadFrames;
    c.minFramesOn = minFramesOn;
    c.minFramesOff = minFramesOff;
    c.maxStoredFrames = maxStoredFrames;
    c.activityType = activityType;
    c.storeSegments = storeSegments;
    return c;
}

// Every duration is converted with the same frame duration that withFrames will store, so when it
// is omitted the 0.08 s default governs both the conversion and the stored value.
DiarizerTimelineConfig DiarizerTimelineConfig::withSeconds(std::optional<int64_t> numSpeakers,
                                                           std::optional<float> frameDurationSeconds,
                                                           float onsetThreshold, float offsetThreshold,
                                                           float onsetPadSeconds, float offsetPadSeconds,
                                                           float minDurationOn, float minDurationOff,
                                                           DiarizerActivityType activityType,
                                                           std::optional<int64_t> maxStoredFrames, bool storeSegments) {
    const float frame = frameDurationSeconds.value_or(0.08f);
    return withFrames(numSpeakers, frame, onsetThreshold, offsetThreshold, framesFromSeconds(onsetPadSeconds, frame),
                      framesFromSeconds(offsetPadSeconds, frame), framesFromSeconds(minDurationOn, frame),
                      framesFromSeconds(minDurationOff, frame), activityType, maxStoredFrames, storeSegments);
}

// Only the speaker count and frame duration are set; the remaining fields keep their default
// member values.
DiarizerTimelineConfig DiarizerTimelineConfig::defaults(int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig c;
    c.numSpeakers = numSpeakers;
    c.frameDurationSeconds = frameDurationSeconds;
    return c;
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaults(4, 0.08f); }

// Each seconds getter is the stored frame count times the frame duration, so a value set in
// seconds reads back rounded: setting 0.1 s at 0.08 s frames stores 1 frame (1.25 rounded) and
// reads back 0.08 s.
float DiarizerTimelineConfig::onsetPadSeconds() const {
    return frameDurationSeconds * static_cast<float>(onsetPadFrames);
}
float DiarizerTimelineConfig::offsetPadSeconds() const {
    return frameDurationSeconds * static_cast<float>(offsetPadFrames);
}
float DiarizerTimelineConfig::minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
float DiarizerTimelineConfig::minDurationOff() const {
    return frameDurationSeconds * static_cast<float>(minFramesOff);
}
// The setters convert with the frame duration current at the call; the stored frame counts are not
// rescaled if frameDurationSeconds changes later.
void DiarizerTimelineConfig::setOnsetPadSeconds(float s) { onsetPadFrames = framesFromSeconds(s, frameDurationSeconds); }
void DiarizerTimelineConfig::setOffsetPadSeconds(float s) {
    offsetPadFrames = framesFromSeconds(s, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOn(float s) { minFramesOn = framesFromSeconds(s, frameDurationSeconds); }
void DiarizerTimelineConfig::setMinDurationOff(float s) { minFramesOff = framesFromSeconds(s, frameDurationSeconds); }

// Each constructed segment gets a fresh UUID string as its id; equality and ordering below ignore
// it.
DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : id(platform::makeUuidString()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

// Start and end are rounded separately, so the resulting length can differ by one frame from
// rounding the duration itself.
DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, framesFromSeconds(startTime, frameDurationSeconds),
                           framesFromSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

// The length is endFrame minus startFrame and may be negative. On overflow, the side that is
// larger picks the saturated sign.
int64_t DiarizerSegment::length() const {
    int64_t result = 0;
    if (__builtin_sub_overflow(endFrame, startFrame, &result)) {
        return endFrame > startFrame ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return result;
}
// Durations and times are derived on each call from frames and the segment's own frame duration,
// so they track any frame edits made by absorb or extend.
float DiarizerSegment::duration() const { return frameDurationSeconds * static_cast<float>(length()); }
float DiarizerSegment::startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
float DiarizerSegment::endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

// The test is inclusive at both ends: segments that only touch, such as frames 0 to 5 and 5 to 9,
// count as overlapping.
bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

// Activity becomes the length-weighted mean of the two, computed from the lengths before the span
// grows: 0.8 over 4 frames absorbing 0.4 over 12 frames gives (3.2 + 4.8) / 16 = 0.5. With no
// positive total length the activity is set to 0. The new span is the union, including any gap
// between the two.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const float a = static_cast<float>(length());
    const float b = static_cast<float>(other.length());
    activity = (a + b > 0) ? (activity * a + other.activity * b) / (a + b) : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Both extenders only ever widen the span; a frame inside it leaves the segment unchanged.
void DiarizerSegment::extendEnd(int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }
void DiarizerSegment::extendStart(int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

// Only frames and speaker index are compared; id, finalized flag, activity and frame duration are
// ignored, which keeps equality in line with the ordering below.
bool DiarizerSegment::operator==(const DiarizerSegment& o) const {
    return startFrame == o.startFrame && endFrame == o.endFrame && speakerIndex == o.speakerIndex;
}

// Orders by start frame, then end frame, then speaker index, so sorting groups segments by time
// before speaker.
bool DiarizerSegment::operator<(const DiarizerSegment& o) const {
    if (startFrame != o.startFrame) return startFrame < o.startFrame;
    if (endFrame != o.endFrame) return endFrame < o.endFrame;
    return speakerIndex < o.speakerIndex;
}

// A given id is kept; otherwise a fresh UUID string is made.
DiarizerSpeaker::DiarizerSpeaker(int64_t index, std::optional<std::string> name, std::optional<std::string> id)
    : id_(id ? std::move(*id) : platform::makeUuidString()), name_(std::move(name)), index_(index) {}

// A snapshot holds no id, so a speaker rebuilt from one always gets a fresh UUID while name, index
// and both segment lists are copied.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& s)
    : id_(platform::makeUuidString()),
      name_(s.name),
      index_(s.index),
      finalizedSegments_(s.finalizedSegments),
      tentativeSegments_(s.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}
int64_t DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}
void DiarizerSpeaker::setIndex(int64_t index) {
    std::lock_guard guard(lock_);
    index_ = index;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalizedSegments_;
}
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalizedSegments_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentativeSegments_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentativeSegments_ = std::move(segments);
}

// Without a name the description falls back to the slot index, for example "Speaker 2".
std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}
int64_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}
int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(finalizedSegments_.size());
}
int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(tentativeSegments_.size());
}
// Tentative segments are checked first because they follow the finalized ones in time; the
// finalized list is used only when no tentative segment exists.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}

namespace {
// Durations are summed as floats, each from its own segment's frame duration.
float sumDuration(const std::vector<DiarizerSegment>& segments) {
    float total = 0;
    for (const auto& s : segments) total += s.duration();
    return total;
}
// Totals saturate at the first overflowing addition, toward the sign of the segment that caused
// it, and stop there.
int64_t sumFrames(const std::vector<DiarizerSegment>& segments) {
    int64_t total = 0;
    for (const auto& s : segments) {
        if (__builtin_add_overflow(total, s.length(), &total)) {
            return s.length() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
    }
    return total;
}
}  // namespace

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    return sumDuration(finalizedSegments_) + sumDuration(tentativeSegments_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return sumDuration(finalizedSegments_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return sumDuration(tentativeSegments_);
}
// The two per-list totals are each already saturated; their sum returns the maximum when it
// overflows.
int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    int64_t total = 0;
    if (__builtin_add_overflow(sumFrames(finalizedSegments_), sumFrames(tentativeSegments_), &total)) {
        return std::numeric_limits<int64_t>::max();
    }
    return total;
}
int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return sumFrames(finalizedSegments_);
}
int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return sumFrames(tentativeSegments_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) { setName(std::move(name)); }
void DiarizerSpeaker::reassign(int64_t toSlot) { setIndex(toSlot); }

// Tentative segments are appended after the finalized ones in their existing order, then the
// tentative list is emptied, all under one lock.
void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    finalizedSegments_.insert(finalizedSegments_.end(), tentativeSegments_.begin(), tentativeSegments_.end());
    tentativeSegments_.clear();
}

void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}

// With keepingName the current name survives; the index and both segment lists always come from
// the snapshot.
void DiarizerSpeaker::rollback(const Snapshot& s, bool keepingName) {
    std::lock_guard guard(lock_);
    if (!keepingName) name_ = s.name;
    index_ = s.index;
    finalizedSegments_ = s.finalizedSegments;
    tentativeSegments_ = s.tentativeSegments;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot{name_, index_, finalizedSegments_, tentativeSegments_};
}

// clear() keeps the vector's allocated buffer for reuse; swapping with an empty vector releases
// it.
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    if (keepingCapacity) {
        tentativeSegments_.clear();
    } else {
        std::vector<DiarizerSegment>().swap(tentativeSegments_);
    }
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    tentativeSegments_.push_back(std::move(segment));
}
void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    finalizedSegments_.push_back(std::move(segment));
}
// The segment's own isFinalized flag chooses the list it joins.
void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(std::move(segment));
}

namespace {
// The last element is moved out before pop_back, so no copy of the segment is made; an empty list
// gives nullopt.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
    if (list.empty()) return std::nullopt;
    DiarizerSegment last = std::move(list.back());
    list.pop_back();
    return last;
}
}  // namespace

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard guard(lock_);
    return popBack(tentativeSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard guard(lock_);
    return popBack(finalizedSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalizedSegments_ : tentativeSegments_);
}
// The caller must already hold lock_. Like lastSegment, it takes from the tentative list first and
// falls back to the finalized one.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastUnlocked() {
    if (!tentativeSegments_.empty()) return popBack(tentativeSegments_);
    return popBack(finalizedSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    return popLastUnlocked();
}
// The predicate runs while the speaker's lock is held, and the check and the pop happen in one
// locked step, so no other caller can remove the last segment in between.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    const DiarizerSegment* last = !tentativeSegments_.empty()   ? &tentativeSegments_.back()
                                  : !finalizedSegments_.empty() ? &finalizedSegments_.back()
                                                                : nullptr;
    if (last == nullptr || !predicate(*last)) return std::nullopt;
    return popLastUnlocked();
}

DiarizerChunkResult::DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions,
                                         int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)),
      finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame),
      tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

// This is the first frame after the chunk's finalized part, saturating at the maximum on overflow.
int64_t DiarizerChunkResult::tentativeStartFrame() const {
    int64_t result = 0;
    if (__builtin_add_overflow(startFrame, finalizedFrameCount, &result)) return std::numeric_limits<int64_t>::max();
    return result;
}

namespace {
// Values are laid out frame by frame with one entry per speaker, so the index is frame *
// numSpeakers + speaker: with 4 speakers, speaker 2 of frame 3 is entry 14. A bad speaker or
// frame, an overflow, or a frame count that exceeds the stored values all yield 0.
float lookup(const std::vector<float>& values, int64_t frameCount, int64_t speaker, int64_t frame,
             int64_t numSpeakers) {
    if (speaker < 0 || frame < 0 || numSpeakers <= 0 || frame >= frameCount || speaker >= numSpeakers) return 0;
    int64_t index = 0;
    if (__builtin_mul_overflow(frame, numSpeakers, &index) || __builtin_add_overflow(index, speaker, &index)) return 0;
    if (index >= static_cast<int64_t>(values.size())) return 0;
    return values[static_cast<size_t>(index)];
}
}  // namespace

// Frames here are positions within the chunk's own arrays, counted from 0, not absolute stream
// frames.
float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}
float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

DiarizerTimelineUpdate::DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments,
                                               std::vector<DiarizerSegment> tentativeSegments,
                                               DiarizerChunkResult chunkResult)
    : finalizedSegments(std::move(finalizedSegments)),
      tentativeSegments(std::move(tentativeSegments)),
      chunkResult(std::move(chunkResult)) {}

namespace {
// The two numbers are embedded in the text in the order the kind's message names them; a kind
// outside the listed cases falls through to a generic message.
std::string timelineErrorText(DiarizerTimelineError::Kind kind, int64_t first, int64_t second) {
    switch (kind) {
        case DiarizerTimelineError::Kind::misalignedFinalizedPredictions:
            return "The number of finalized predictions (" + std::to_string(first) + ") isn't a " +
                   "multiple of the speaker count (" + std::to_string(second) + ").";
        case DiarizerTimelineError::Kind::misalignedTentativePredictions:
            return "The number of tentative predictions (" + std::to_string(first) + ") isn't a " +
                   "multiple of the speaker count (" + std::to_string(second) + ").";
        case DiarizerTimelineError::Kind::mismatchedFinalizedFrameCount:
            return "The finalized frame count (" + std::to_string(first) +
                   ") doesn't match the frames of finalized predictions (" + std::to_string(second) + ").";
    }
    return "Unknown diarizer timeline error.";
}
}  // namespace

// The kind's numeric value serves as the error code, and both numbers are kept so callers can read
// them without parsing the message.
DiarizerTimelineError::DiarizerTimelineError(Kind kind, int64_t first, int64_t second)
    : platform::Error(timelineErrorText(kind, first, second), "Sonavex.DiarizerTimelineError",
                      static_cast<long>(kind)),
      kind_(kind),
      first_(first),
      second_(second) {}

}  // namespace sonavex
