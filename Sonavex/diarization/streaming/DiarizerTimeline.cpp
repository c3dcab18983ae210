/*
 * Keeps per-frame speaker probabilities as flat frame-by-speaker arrays, split into a finalized
 * part and a tentative tail, and turns them into per-speaker segments with onset and offset
 * thresholds, padding, a minimum run length and a minimum gap. finalizedCursorFrame_ counts every
 * finalized frame ever added, even after old values are trimmed, and the tentative frames begin at
 * that cursor. A SegmentScratch per slot carries the segment being built from one finalized block
 * to the next; tentative frames are evaluated on a copy of it and never move it. Public methods
 * take lock_ and delegate to the *Unlocked forms, which expect it held. Snapshots capture the
 * predictions, cursor, scratches and speakers for rollback.
 */
#include "Sonavex/diarization/streaming/DiarizerTimeline.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace sonavex {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Frame arithmetic saturates instead of wrapping: absurd pads or cursors near the ends of the range then compare
// sensibly rather than trapping.
int64_t satAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    // The sum can only overflow in the direction of b, so b's sign picks the bound.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}
int64_t satSub(int64_t a, int64_t b) {
    int64_t r = 0;
    // Subtracting a negative b overflows upward, a positive one downward.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}
int64_t satMul(int64_t a, int64_t b) {
    int64_t r = 0;
    // The product overflows toward the bound whose sign matches the sign of the true product.
    if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kMin : kMax;
    return r;
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config) : config_(std::move(config)) {
    // One scratch per slot, so a new timeline starts with no speaker in a run.
    scratches_ = freshScratches();
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    std::lock_guard guard(lock_);
    // The delegated constructor has already built the scratches. rebuild then checks the alignment
    // and throws on misaligned input, and it drops any speakers.
    rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

// Copies the snapshot's predictions and cursor as they are, without the alignment check that
// rebuild makes.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : config_(std::move(config)) {
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    // Scratches saved under another speaker count are replaced by fresh ones, so each slot up to
    // numSpeakers still has a scratch to index.
    scratches_ = snapshot.scratches.size() == freshScratches().size() ? snapshot.scratches : freshScratches();
    // Speakers are restored only when segments are stored; otherwise the timeline starts with
    // none.
    if (config_.storeSegments) {
        for (const auto& [slot, speaker] : snapshot.speakers) {
            speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
        }
    }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

std::vector<DiarizerTimeline::SegmentScratch> DiarizerTimeline::freshScratches() const {
    // A negative speaker count gives no scratches rather than a huge size.
    return std::vector<SegmentScratch>(static_cast<size_t>(std::max<int64_t>(config_.numSpeakers, 0)));
}

int64_t DiarizerTimeline::framesIn(size_t valueCount) const {
    if (config_.numSpeakers <= 0) return 0;
    // Integer division, so a trailing partial frame is not counted; with no speakers every count
    // is zero frames.
    return static_cast<int64_t>(valueCount) / config_.numSpeakers;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}
int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}
int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return framesIn(tentativePredictions_.size());
}
int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return satAdd(finalizedCursorFrame_, framesIn(tentativePredictions_.size()));
}
std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}
bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}
float DiarizerTimeline::finalizedDuration() const {
    // Each duration reads its frame count under its own lock, so two durations read in turn may
    // see different chunks.
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}
float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}
float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

// Returns NaN for a speaker out of range or a frame that is not finalized or has been trimmed
// away.
float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    const int64_t s = config_.numSpeakers;
    if (s <= 0 || speaker < 0 || speaker >= s) return std::nanf("");
    const __int128 count = static_cast<__int128>(finalizedPredictions_.size());
    // Stored values may have been trimmed from the front, so the row is found from the end. With s
    // = 2, 6 stored values and cursor 10, frame 9 gives r = 4 and frame 7 gives r = 0; frame 6
    // gives -2 and yields NaN. The 128-bit arithmetic keeps huge frame numbers from wrapping.
    const __int128 r = (static_cast<__int128>(frame) - finalizedCursorFrame_) * s + count;
    if (r < 0 || r >= count) return std::nanf("");
    return finalizedPredictions_[static_cast<size_t>(r + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    const int64_t s = config_.numSpeakers;
    if (s <= 0 || speaker < 0 || speaker >= s) return std::nanf("");
    const __int128 count = static_cast<__int128>(tentativePredictions_.size());
    // Tentative rows start at the cursor, so frame cursor + 1 begins at value s; frames before the
    // cursor give NaN.
    const __int128 r = (static_cast<__int128>(frame) - finalizedCursorFrame_) * s;
    if (r < 0 || r + speaker >= count) return std::nanf("");
    return tentativePredictions_[static_cast<size_t>(r + speaker)];
}

void DiarizerTimeline::verifyPredictionCounts(size_t finalizedCount, size_t tentativeCount) const {
    const int64_t s = config_.numSpeakers;
    auto aligned = [s](size_t count) {
        // With no speakers only an empty array is aligned; otherwise the count must be whole
        // frames.
        if (s == 0) return count == 0;
        return static_cast<int64_t>(count) % s == 0;
    };
    if (!aligned(finalizedCount)) {
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
                                    static_cast<int64_t>(finalizedCount), s);
    }
    if (!aligned(tentativeCount)) {
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedTentativePredictions,
                                    static_cast<int64_t>(tentativeCount), s);
    }
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard guard(lock_);
    const int64_t finalizedFrames = framesIn(finalizedPredictions.size());
    const int64_t tentativeFrames = framesIn(tentativePredictions.size());
    // The chunk starts at the current cursor and its frame counts come from the values, so the
    // count check in addChunkUnlocked always passes for it.
    DiarizerChunkResult chunk(finalizedCursorFrame_, std::move(finalizedPredictions), finalizedFrames,
                              std::move(tentativePredictions), tentativeFrames);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard guard(lock_);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
    // Throws before any state changes, so a rejected chunk leaves the timeline as it was.
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // The cursor advances by the stated count, so a count that disagrees with the values would shift every later
    // frame against its probabilities.
    const int64_t heldFrames = framesIn(chunk.finalizedPredictions.size());
    if (chunk.finalizedFrameCount != heldFrames) {
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::mismatchedFinalizedFrameCount,
                                    chunk.finalizedFrameCount, heldFrames);
    }

    // A limit of zero or less keeps no finalized values at all, though the cursor and the segments
    // still advance.
    const bool storesNothing = config_.maxStoredFrames && *config_.maxStoredFrames <= 0;
    if (!storesNothing) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    // Each chunk's tentative tail replaces the previous one whole, so the segments it built are
    // first cleared from the speakers.
    tentativePredictions_ = chunk.tentativePredictions;
    for (auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
    std::vector<DiarizerSegment> unusedTentative;
    // The finalized segments must be built before the cursor moves, since updateSegments numbers
    // frames from finalizedCursorFrame_.
    updateSegments(chunk.finalizedPredictions, true, false, finalized, unusedTentative);
    finalizedCursorFrame_ = satAdd(finalizedCursorFrame_, chunk.finalizedFrameCount);
    std::vector<DiarizerSegment> unusedFinalized;
    // The tentative frames begin at the advanced cursor. This pass runs even for an empty tail, so
    // a segment still pending in a scratch is reported as tentative.
    updateSegments(chunk.tentativePredictions, false, true, unusedFinalized, tentative);
    return DiarizerTimelineUpdate(std::move(finalized), std::move(tentative), chunk);
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    const int64_t keptFrames = std::max<int64_t>(*config_.maxStoredFrames, 0);
    const int64_t k = satMul(keptFrames, std::max<int64_t>(config_.numSpeakers, 0));
    // Keeps the newest maxStoredFrames frames. With a limit of 100 and 4 speakers k = 400, so 520
    // values lose the oldest 120; k saturates instead of wrapping.
    if (static_cast<uint64_t>(k) >= finalizedPredictions_.size()) return;
    const size_t drop = finalizedPredictions_.size() - static_cast<size_t>(k);
    finalizedPredictions_.erase(finalizedPredictions_.begin(), finalizedPredictions_.begin() + drop);
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeUnlocked();
}

void DiarizerTimeline::finalizeUnlocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    // The tentative frames become finalized without going through updateSegments, so the scratches
    // stay as they were; the speakers finalize the segments they hold.
    finalizedCursorFrame_ = satAdd(finalizedCursorFrame_, framesIn(tentativePredictions_.size()));
    tentativePredictions_.clear();
    for (auto& [slot, speaker] : speakers_) speaker->finalize();
    trimPredictions();
}

void DiarizerTimeline::resetKeepingSpeakersWhere(
    const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere) {
    // The predicate runs without the timeline's lock (it may read the timeline); its verdicts are applied to the
    // speakers it saw. A speaker that arrives meanwhile was not judged and stays.
    std::set<const DiarizerSpeaker*> dropped;
    // speakers() takes the lock and returns a copy of the map, so the predicate may call back into
    // the timeline without deadlock.
    for (const auto& [slot, speaker] : speakers())
        if (!keepingSpeakersWhere(*speaker)) dropped.insert(speaker.get());
    std::lock_guard guard(lock_);
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_ = freshScratches();
    // Matches by object identity: a slot whose speaker was replaced while the predicate ran keeps
    // its new speaker.
    std::erase_if(speakers_, [&](const auto& entry) { return dropped.count(entry.second.get()) > 0; });
    for (auto& [slot, speaker] : speakers_) speaker->reset();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetUnlocked(keepingSpeakers);
}

// The scratches are reset with the predictions, so no run or pending segment spans the reset.
void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_ = freshScratches();
    if (keepingSpeakers) {
        for (auto& [slot, speaker] : speakers_) speaker->reset();
    } else {
        speakers_.clear();
    }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard guard(lock_);
    return rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), keepingSpeakers,
                           isComplete);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(std::vector<float> finalizedPredictions,
                                                         std::vector<float> tentativePredictions,
                                                         bool keepingSpeakers, bool isComplete) {
    // Checked before the reset, so misaligned input throws with the old state intact.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetUnlocked(keepingSpeakers);
    // Copied rather than moved, because the arguments are scanned for segments and then returned
    // in the update.
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;

    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
    std::vector<DiarizerSegment> unused;
    // After the reset the cursor is zero, so the finalized frames are numbered from 0; the cursor
    // is then set past them before the tentative frames are scanned.
    updateSegments(finalizedPredictions, true, false, finalized, unused);
    const int64_t finalizedFrames = framesIn(finalizedPredictions.size());
    finalizedCursorFrame_ = finalizedFrames;
    unused.clear();
    updateSegments(tentativePredictions, false, true, unused, tentative);
    // A complete rebuild moves the tentative frames into the finalized store, which trims it;
    // otherwise only the trim is needed.
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimPredictions();
    }
    const int64_t tentativeFrames = framesIn(tentativePredictions.size());
    // The reported chunk starts at frame 0 and holds the untrimmed predictions, even when the
    // store kept fewer.
    return DiarizerTimelineUpdate(std::move(finalized), std::move(tentative),
                                  DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedFrames,
                                                      std::move(tentativePredictions), tentativeFrames));
}

// Restores the predictions, cursor and scratches. A speaker is rolled back only when its slot
// still holds a speaker; slots in the snapshot that are empty now are not recreated.
void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    // A snapshot of a timeline with another speaker count does not describe this one's builder; it is refused.
    if (snapshot.scratches.size() != freshScratches().size()) return;
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    for (const auto& [slot, saved] : snapshot.speakers) {
        auto it = speakers_.find(slot);
        if (it != speakers_.end()) it->second->rollback(saved, keepingSpeakers);
    }
    // Without keepingSpeakers, speakers in slots the snapshot did not have are dropped, while any
    // with keepingSpeakers stay.
    if (!keepingSpeakers) {
        for (auto it = speakers_.begin(); it != speakers_.end();) {
            if (snapshot.speakers.count(it->first) == 0) {
                it = speakers_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers[slot] = speaker->takeSnapshot();
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

// Expects the lock held. An explicit index must lie in [0, numSpeakers); without one the lowest
// free slot is chosen. Absent when the index is out of range or every slot is taken.
std::optional<int64_t> DiarizerTimeline::resolveSlot(std::optional<int64_t> atIndex) const {
    const int64_t s = config_.numSpeakers;
    if (atIndex) {
        if (*atIndex < 0 || *atIndex >= s) return std::nullopt;
        return *atIndex;
    }
    for (int64_t slot = 0; slot < s; ++slot) {
        if (speakers_.count(slot) == 0) return slot;
    }
    return std::nullopt;
}

// Renames the speaker already in the slot, keeping its segments, or creates one there; null when
// no slot resolves.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<int64_t> atIndex) {
    std::lock_guard guard(lock_);
    const auto slot = resolveSlot(atIndex);
    if (!slot) return nullptr;
    auto it = speakers_.find(*slot);
    if (it != speakers_.end()) {
        it->second->rename(std::move(named));
        return it->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(*slot, std::move(named));
    speakers_[*slot] = speaker;
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    std::lock_guard guard(lock_);
    if (!speaker) return nullptr;
    const auto slot = resolveSlot(atIndex);
    if (!slot) return nullptr;
    SegmentScratch& scratch = scratches_[static_cast<size_t>(*slot)];
    // With a transfer, a run still open in the slot keeps its scratch, and the occupant's last
    // segment starting at or after the run start moves to the new speaker, so the run continues
    // under it.
    if (transferCurrentSegment) {
        auto occupant = speakers_.find(*slot);
        if (scratch.speaking && occupant != speakers_.end()) {
            const int64_t runStart = scratch.startFrame;
            auto moved = occupant->second->popLastIf(
                [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
            if (moved) speaker->append(std::move(*moved));
        }
    } else {
        // Without a transfer the slot's run and any pending segment are discarded, and the next
        // onset starts a new segment.
        scratch = SegmentScratch{};
    }
    // The previous occupant is replaced and not returned; the new speaker is told its slot.
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t atIndex, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // The scratch is cleared even when no speaker occupies the slot, which then returns null.
    if (clearCurrentSegment) scratches_[static_cast<size_t>(atIndex)] = SegmentScratch{};
    auto it = speakers_.find(atIndex);
    if (it == speakers_.end()) return nullptr;
    auto speaker = it->second;
    speakers_.erase(it);
    return speaker;
}

void DiarizerTimeline::emitSegment(int64_t slot, int64_t startFrame, int64_t endFrame, bool finalized,
                                   float activitySum, int64_t activeFrames,
                                   std::vector<DiarizerSegment>& finalizedOut,
                                   std::vector<DiarizerSegment>& tentativeOut) {
    // Mean activity over the frames that counted, zero when none did.
    const float activity = activeFrames >= 1 ? activitySum / static_cast<float>(activeFrames) : 0.0f;
    DiarizerSegment segment(slot, startFrame, endFrame, finalized, config_.frameDurationSeconds, activity);
    // With segments stored, a speaker is created for the slot on first use, so slots are filled by
    // activity alone.
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(slot);
        speaker->append(segment);
    }
    (finalized ? finalizedOut : tentativeOut).push_back(std::move(segment));
}

// Runs hysteresis per slot: a run opens when p exceeds onsetThreshold and closes at the first
// frame below offsetThreshold. A closed run long enough becomes the candidate (hasSegment), and a
// new run starting within minFramesOff of the candidate's end merges into it. A candidate is
// emitted when a later run starts too far away or, for finalized blocks, at the block end.
void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
    // An empty finalized block changes nothing; an empty tentative pass still reports pending
    // segments.
    if (predictions.empty() && !addTrailingTentative) return;
    // Limited by the scratch count as well, so a slot never lacks a scratch.
    const int64_t slots = std::min<int64_t>(std::max<int64_t>(config_.numSpeakers, 0),
                                            static_cast<int64_t>(scratches_.size()));
    if (slots == 0) return;
    const size_t stride = static_cast<size_t>(config_.numSpeakers);
    const int64_t n = framesIn(predictions.size());
    const int64_t base = finalizedCursorFrame_;
    const int64_t blockEnd = satAdd(base, n);
    const int64_t pads = satAdd(config_.onsetPadFrames, config_.offsetPadFrames);
    // A run's padded span must be at least h long. With onsetPad 1, offsetPad 2 and minFramesOn 3,
    // h = 6, which amounts to at least 3 raw frames above the threshold.
    const int64_t h = satAdd(pads, config_.minFramesOn);
    // A candidate ending at or after this frame could still merge with a run that opens in a later
    // block, so it stays pending.
    const int64_t finalizeLimit = satSub(satSub(blockEnd, config_.minFramesOff), pads);
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    const DiarizerActivityType activityType = config_.activityType;

    for (int64_t s = 0; s < slots; ++s) {
        // Works on a copy; only finalized blocks write it back, so tentative frames, which the
        // next chunk replaces, never change the state the next block starts from.
        SegmentScratch st = scratches_[static_cast<size_t>(s)];
        for (int64_t i = 0; i < n; ++i) {
            const int64_t t = satAdd(base, i);
            const float p = predictions[static_cast<size_t>(i) * stride + static_cast<size_t>(s)];
            if (st.speaking) {
                // A frame exactly at the offset threshold keeps the run open, while opening a run
                // needs p strictly above the onset threshold.
                if (p >= offset) {
                    st.unmergedActivitySum += evaluateActivity(activityType, p);
                    st.unmergedActiveFrameCount += 1;
                } else {
                    st.speaking = false;
                    const int64_t e = satAdd(t, config_.offsetPadFrames);
                    // With h = 6, a run opening at t = 10 starts at 9; closing at t = 13 gives e =
                    // 15, which meets 9 + 6, so the run is kept.
                    if (e >= satAdd(st.unmergedStartFrame, h)) {
                        st.endFrame = e;
                        st.activitySum += st.unmergedActivitySum;
                        st.activeFrameCount += st.unmergedActiveFrameCount;
                        st.hasSegment = true;
                    } else {
                        // Too short: dropped, restoring any candidate it was merging into.
                        st.hasSegment = st.endFrame >= satAdd(st.startFrame, h);
                    }
                }
            } else if (p > onset) {
                // The unmerged fields track the current run alone, so it can be judged apart from
                // a candidate it may be merged into.
                const int64_t start = satSub(t, config_.onsetPadFrames);
                st.unmergedStartFrame = start;
                st.unmergedActivitySum = evaluateActivity(activityType, p);
                st.unmergedActiveFrameCount = 1;
                st.speaking = true;
                if (st.hasSegment) {
                    // The gap is too wide to merge: the candidate is emitted and a new segment
                    // begins. With minFramesOff 2 and a candidate ending at 15, a start at 18
                    // emits while a start at 17 merges.
                    if (satAdd(st.endFrame, config_.minFramesOff) < start) {
                        emitSegment(s, st.startFrame, st.endFrame, isFinalized, st.activitySum, st.activeFrameCount,
                                    finalizedOut, tentativeOut);
                        st.startFrame = start;
                        st.activitySum = 0;
                        st.activeFrameCount = 0;
                    }
                    // The candidate is now held as part of the open run and returns only if the
                    // run ends long enough or is dropped.
                    st.hasSegment = false;
                } else {
                    st.startFrame = start;
                }
            }
        }

        if (isFinalized) {
            // A run still open at the block end is not closed; it stays in the scratch and
            // continues into the next block.
            if (st.hasSegment && st.endFrame < finalizeLimit) {
                emitSegment(s, st.startFrame, st.endFrame, true, st.activitySum, st.activeFrameCount, finalizedOut,
                            tentativeOut);
                st.hasSegment = false;
                st.activitySum = 0;
                st.activeFrameCount = 0;
            }
            scratches_[static_cast<size_t>(s)] = st;
        } else if (st.hasSegment) {
            emitSegment(s, st.startFrame, st.endFrame, false, st.activitySum, st.activeFrameCount, finalizedOut,
                        tentativeOut);
        } else if (st.speaking && addTrailingTentative) {
            // An open run is given a provisional end at the block end plus the offset pad.
            const int64_t te = satAdd(blockEnd, config_.offsetPadFrames);
            // Even the merged segment is not yet long enough, so nothing is reported.
            if (te < satAdd(st.startFrame, h)) {
                // Too short so far to count.
            } else if (te >= satAdd(st.unmergedStartFrame, h)) {
                // The open run alone is long enough, so the merged span is reported through the
                // provisional end with both activity sums.
                emitSegment(s, st.startFrame, te, false, st.activitySum + st.unmergedActivitySum,
                            satAdd(st.activeFrameCount, st.unmergedActiveFrameCount), finalizedOut, tentativeOut);
            } else {
                emitSegment(s, st.startFrame, st.endFrame, false, st.activitySum, st.activeFrameCount, finalizedOut,
                            tentativeOut);
            }
        }
    }
}

}  // namespace sonavex
