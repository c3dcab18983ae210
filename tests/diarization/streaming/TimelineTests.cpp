// Timeline types, the segment builder and the speaker timeline, checked against worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "Sonavex/diarization/streaming/DiarizerTimeline.hpp"
#include "tests/support/ExpectError.hpp"

using sonavex::testing::caughtError;
using sonavex::testing::expectErrorDescription;

namespace sonavex {
namespace {

// A frame-major block for `slots` slots where slot 0 takes the given values and every other slot stays silent.
std::vector<float> slot0Block(const std::vector<float>& slot0, int64_t slots = 4) {
    // Every value starts at 0.1, which the tests treat as silence. Slot 0 of frame i sits at index
    // i * slots. For example, {0.9, 0.1} with 4 slots gives eight values, and only index 0 holds
    // 0.9.
    std::vector<float> block(slot0.size() * static_cast<size_t>(slots), 0.1f);
    for (size_t i = 0; i < slot0.size(); ++i) block[i * static_cast<size_t>(slots)] = slot0[i];
    return block;
}

// An expected segment: the slot, the half-open frame range [start, end), and whether it should be
// finalized.
struct Span {
    int64_t slot, start, end;
    bool finalized;
};

// The sizes must match before any indexing. Segments are compared in order, so each expected list
// must follow the timeline's own output order.
void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Span>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].speakerIndex, expected[i].slot) << "segment " << i;
        EXPECT_EQ(actual[i].startFrame, expected[i].start) << "segment " << i;
        EXPECT_EQ(actual[i].endFrame, expected[i].end) << "segment " << i;
        EXPECT_EQ(actual[i].isFinalized, expected[i].finalized) << "segment " << i;
    }
}

// Pads of one frame and minimums of two frames switch on padding, short-run dropping and gap
// merging, which the default preset leaves out.
DiarizerTimelineConfig paddedConfig() {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.onsetPadFrames = 1;
    config.offsetPadFrames = 1;
    config.minFramesOn = 2;
    config.minFramesOff = 2;
    return config;
}

// --- Types ------------------------------------------------------------------------------------------------------

TEST(DiarizerTimelineConfig, PresetsAndSecondsConversions) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(config.numSpeakers, 4);
    EXPECT_FLOAT_EQ(config.frameDurationSeconds, 0.08f);
    EXPECT_FALSE(config.maxStoredFrames.has_value());
    // Setting the cap and then emptying it again makes the copy compare equal to the untouched
    // preset.
    auto capped = config;
    capped.maxStoredFrames = 750;
    capped.maxStoredFrames.reset();
    EXPECT_EQ(capped, config);

    // 0.12 / 0.08 = 1.5 rounds away from zero.
    config.setOnsetPadSeconds(0.12f);
    EXPECT_EQ(config.onsetPadFrames, 2);
    // The getter reports the stored frames times the frame duration, 2 * 0.08 = 0.16, not the 0.12
    // that was given.
    EXPECT_FLOAT_EQ(config.onsetPadSeconds(), 0.16f);

    // With no speaker count and no frame duration given, the config falls back to one speaker and
    // 0.08 s frames.
    auto minimal = DiarizerTimelineConfig::withFrames(std::nullopt, std::nullopt, 0.5f, 0.5f, 0, 0, 0, 0);
    EXPECT_EQ(minimal.numSpeakers, 1);
    EXPECT_FLOAT_EQ(minimal.frameDurationSeconds, 0.08f);

    // With 0.1 s frames, 0.2, 0.3, 0.5 and 0.05 s come out as 2, 3, 5 and 1 frames.
    auto seconds = DiarizerTimelineConfig::withSeconds(2, 0.1f, 0.6f, 0.4f, 0.2f, 0.3f, 0.5f, 0.05f);
    EXPECT_EQ(seconds.onsetPadFrames, 2);
    EXPECT_EQ(seconds.offsetPadFrames, 3);
    EXPECT_EQ(seconds.minFramesOn, 5);
    EXPECT_EQ(seconds.minFramesOff, 1);  // 0.5 rounds away from zero

    // Degenerate divisions neither trap nor wrap.
    auto zeroFrames = DiarizerTimelineConfig::defaults(1, 0.0f);
    // Dividing by a zero frame duration gives 0 frames rather than an infinity or a trap.
    zeroFrames.setMinDurationOn(1.0f);
    EXPECT_EQ(zeroFrames.minFramesOn, 0);
    auto tinyFrames = DiarizerTimelineConfig::defaults(1, 1e-20f);
    // 1e10 / 1e-20 = 1e30 is beyond int64, so the frame count saturates at the maximum instead of
    // wrapping.
    tinyFrames.setMinDurationOff(1e10f);
    EXPECT_EQ(tinyFrames.minFramesOff, std::numeric_limits<int64_t>::max());
}

TEST(DiarizerActivityType, LogitsAreClampedLogOdds) {
    // Probabilities of exactly 1 and 0 give finite values near plus and minus 13.8, not
    // infinities. 0.5 gives zero log-odds, NaN passes through, and the sigmoids type returns its
    // input unchanged.
    EXPECT_NEAR(evaluateActivity(DiarizerActivityType::logits, 1.0f), 13.8f, 0.05f);
    EXPECT_NEAR(evaluateActivity(DiarizerActivityType::logits, 0.0f), -13.8f, 0.05f);
    EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.5f), 0.0f);
    EXPECT_TRUE(std::isnan(evaluateActivity(DiarizerActivityType::logits, std::nanf(""))));
    EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::sigmoids, 0.3f), 0.3f);
}

TEST(DiarizerSegment, GeometryEqualityAndAbsorb) {
    // [10, 10) has length 0. It still counts as overlapping [10, 20), which starts at the same
    // frame.
    DiarizerSegment empty(0, 10, 10, true, 0.08f);
    DiarizerSegment later(0, 10, 20, true, 0.08f, 0.5f);
    EXPECT_EQ(empty.length(), 0);
    EXPECT_FLOAT_EQ(empty.duration(), 0.0f);
    EXPECT_TRUE(empty.overlaps(later));
    // startTime is startFrame times the frame duration: 10 * 0.08 = 0.8.
    EXPECT_FLOAT_EQ(later.startTime(), 0.8f);
    EXPECT_EQ(later.speakerLabel(), "Speaker 0");

    // Equality ignores the id, the finalized flag and the activity, and compares slot and frames.
    // Every segment still gets its own id.
    DiarizerSegment same(0, 10, 20, false, 0.08f, 0.9f);
    EXPECT_NE(same.id, later.id);
    EXPECT_EQ(same, later);
    EXPECT_FALSE(DiarizerSegment(1, 10, 20, true, 0.08f) == later);
    // Ordering looks at the start frame first: slot 1 starting at 5 comes before slot 0 starting
    // at 10.
    EXPECT_TRUE(DiarizerSegment(1, 5, 30, true, 0.08f) < later);
    // With equal starts, the shorter end comes first. With equal starts and ends, the lower slot
    // comes first.
    EXPECT_TRUE(DiarizerSegment(0, 10, 19, true, 0.08f) < later);
    EXPECT_TRUE(later < DiarizerSegment(1, 10, 20, true, 0.08f));

    DiarizerSegment a(0, 0, 2, true, 0.08f, 1.0f);
    // Absorbing takes the earliest start and the latest end. Activity is weighted by each
    // segment's own length: (1.0 * 2 + 0.5 * 6) / 8 = 0.625. The gap frames 2 and 3 are not
    // counted.
    a.absorb(DiarizerSegment(0, 4, 10, true, 0.08f, 0.5f));
    EXPECT_EQ(a.startFrame, 0);
    EXPECT_EQ(a.endFrame, 10);
    EXPECT_FLOAT_EQ(a.activity, (1.0f * 2 + 0.5f * 6) / 8);
    DiarizerSegment z(0, 3, 3, true, 0.08f, 0.7f);
    // Both segments are empty, so the combined length is zero and activity becomes 0 rather than 0
    // / 0.
    z.absorb(DiarizerSegment(0, 5, 5, true, 0.08f, 0.9f));
    EXPECT_FLOAT_EQ(z.activity, 0.0f);

    // 0.12 / 0.08 = 1.5 rounds to frame 2, and 0.4 / 0.08 = 5 gives the end frame.
    auto fromTimes = DiarizerSegment::fromTimes(2, 0.12f, 0.4f, true, 0.08f);
    EXPECT_EQ(fromTimes.startFrame, 2);
    EXPECT_EQ(fromTimes.endFrame, 5);
}

TEST(DiarizerSpeaker, ListsPopsAndSnapshots) {
    // Until it is renamed, the description falls back to a label built from the slot index.
    DiarizerSpeaker speaker(3);
    EXPECT_EQ(speaker.description(), "Speaker 3");
    speaker.rename("Ada");
    EXPECT_EQ(speaker.description(), "Ada");

    speaker.append(DiarizerSegment(3, 0, 5, true, 0.08f));
    EXPECT_EQ(speaker.popLast()->endFrame, 5);  // no tentative: the finalized one
    // With both lists empty, popLast gives an empty optional.
    EXPECT_FALSE(speaker.popLast().has_value());

    speaker.append(DiarizerSegment(3, 0, 5, true, 0.08f));
    speaker.appendFinalized(DiarizerSegment(3, 6, 8, false, 0.08f));  // the list named wins over the flag
    speaker.append(DiarizerSegment(3, 10, 14, false, 0.08f));
    // The finalized list holds [0, 5) and [6, 8). The tentative list holds [10, 14).
    EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
    // The speech frames of all segments add up: 5 + 2 + 4 = 11.
    EXPECT_EQ(speaker.numSpeechFrames(), 11);
    // Only the tentative segment counts: 4 frames * 0.08 = 0.32 s.
    EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 0.32f);
    // lastSegment returns the tentative segment ahead of the finalized ones.
    EXPECT_EQ(speaker.lastSegment()->startFrame, 10);

    // A predicate that declines leaves the segment in place, and the call gives an empty optional.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }).has_value());
    EXPECT_EQ(speaker.segmentCount(), 3);
    // An exception from the predicate propagates, and nothing is removed.
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 3);

    auto snapshot = speaker.takeSnapshot();
    // finalize moves the tentative segment into the finalized list, so three segments end up
    // finalized.
    speaker.finalize();
    auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 3u);
    EXPECT_FALSE(finalized.back().isFinalized);  // moved unchanged
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0);

    speaker.rename("Grace");
    // With true, rollback restores the segments but keeps the current name. With false, the
    // snapshot's name "Ada" comes back too.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Grace");
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Ada");

    // A speaker built from a snapshot copies its segments but gets a new id.
    DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.segmentCount(), 3);
    // reset clears the segments but keeps the slot index.
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.index(), 3);
}

TEST(DiarizerChunkResult, LookupsOutsideTheBlockGiveZero) {
    // The start frame is 7, with two finalized frames and one tentative frame for two slots.
    // Tentative frames start right after the finalized ones: 7 + 2 = 9.
    DiarizerChunkResult chunk(7, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.9f, 0.8f}, 1);
    EXPECT_EQ(chunk.tentativeStartFrame(), 9);
    // The arguments are (slot, frame, speaker count), so slot 1 of frame 1 is index 1 * 2 + 1 = 3,
    // which holds 0.4.
    EXPECT_FLOAT_EQ(chunk.probability(1, 1, 2), 0.4f);
    // Frames, slots or negative values outside the block return 0 instead of reading out of range.
    EXPECT_FLOAT_EQ(chunk.probability(0, 2, 2), 0.0f);
    EXPECT_FLOAT_EQ(chunk.probability(2, 0, 2), 0.0f);
    EXPECT_FLOAT_EQ(chunk.probability(-1, 0, 2), 0.0f);
    EXPECT_FLOAT_EQ(chunk.probability(0, -1, 2), 0.0f);
    // There is one tentative frame, [0.9, 0.8], so slot 1 of frame 0 is 0.8 and frame 1 does not
    // exist.
    EXPECT_FLOAT_EQ(chunk.tentativeProbability(1, 0, 2), 0.8f);
    EXPECT_FLOAT_EQ(chunk.tentativeProbability(0, 1, 2), 0.0f);
}

TEST(DiarizerTimelineError, DescriptionsNameCounts) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    // Ten values over four slots leave two over. first() and second() carry the value count and
    // the speaker count used in the message.
    if (auto error =
            caughtError<DiarizerTimelineError>([&] { timeline.addPredictions(std::vector<float>(10, 0.9f), {}); })) {
        EXPECT_EQ(error->kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
        EXPECT_EQ(error->first(), 10);
        EXPECT_EQ(error->second(), 4);
        EXPECT_EQ(error->description(),
                  "The number of finalized predictions (10) isn't a multiple of the speaker count (4).");
    }
    // The tentative array goes through the same check as the finalized one.
    expectErrorDescription<DiarizerTimelineError>(
        [&] { timeline.addPredictions({}, std::vector<float>(6, 0.9f)); },
        "The number of tentative predictions (6) isn't a multiple of the speaker count (4).");
}

// --- Segment builder --------------------------------------------------------------------------------------------

TEST(SegmentBuilder, DefaultPresetSplitsOnEverySilentFrame) {
    // The default preset has no pads and no minimums. The silent frame 2 closes [0, 2), and the
    // run open at frame 3 is reported as tentative [3, 4).
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    auto update = timeline.addPredictions(slot0Block({0.9f, 0.9f, 0.1f, 0.9f}), {});
    expectSegments(update.finalizedSegments, {{0, 0, 2, true}});
    // Activity is the mean of the active frames' values, here all 0.9.
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, 0.9f);
    expectSegments(update.tentativeSegments, {{0, 3, 4, false}});
    EXPECT_FLOAT_EQ(update.tentativeSegments[0].activity, 0.9f);
}

TEST(SegmentBuilder, ThresholdsAreStrictForOnsetInclusiveForOffsetAndNaNIsSilence) {
    // Each case lists the slot 0 values and the finalized and tentative spans expected from that
    // single block.
    struct Case {
        const char* name;
        std::vector<float> slot0;
        std::vector<Span> finalized;
        std::vector<Span> tentative;
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {"exactly 0.5 never starts a run", {0.5f, 0.5f, 0.1f}, {}, {}},
        {"exactly 0.5 keeps a run going", {0.9f, 0.5f, 0.5f, 0.1f}, {{0, 0, 3, true}}, {}},
        {"NaN ends a run", {0.9f, nan, 0.9f}, {{0, 0, 1, true}}, {{0, 2, 3, false}}},
        {"NaN never starts a run", {nan, nan}, {}, {}},
        {"one silent frame keeps runs apart", {0.9f, 0.1f, 0.9f, 0.1f}, {{0, 0, 1, true}, {0, 2, 3, true}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh timeline, so no run carries over from the previous case.
        DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
        auto update = timeline.addPredictions(slot0Block(c.slot0), {});
        expectSegments(update.finalizedSegments, c.finalized);
        expectSegments(update.tentativeSegments, c.tentative);
    }
}

TEST(SegmentBuilder, PadsMinimumsAndMergingFollowTheWorkedExample) {
    // h = 4. Frame 1 opens [0, ...); frame 4 closes it at 5; frame 6 opens at padded 5 and merges; frame 7 drops the
    // one-frame run, restoring [0, 5), which is below the finalize limit 8 at the end of the block.
    DiarizerTimeline timeline(paddedConfig());
    auto update = timeline.addPredictions(
        slot0Block({0.1f, 0.9f, 0.8f, 0.7f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}), {});
    expectSegments(update.finalizedSegments, {{0, 0, 5, true}});
    // Activity averages only the active frames 1 to 3, not the padded frames 0 and 4 inside [0,
    // 5).
    EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, (0.9f + 0.8f + 0.7f) / 3);
    EXPECT_TRUE(update.tentativeSegments.empty());

    // With frame 7 active too the merged candidate is [0, 9), not below 8: pending, then emitted as tentative.
    DiarizerTimeline merged(paddedConfig());
    auto pending = merged.addPredictions(
        slot0Block({0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}), {});
    EXPECT_TRUE(pending.finalizedSegments.empty());
    expectSegments(pending.tentativeSegments, {{0, 0, 9, false}});
    // All five active frames (1 to 3, 6 and 7) are 0.9, so the merged mean is 0.9.
    EXPECT_FLOAT_EQ(pending.tentativeSegments[0].activity, 0.9f);

    // The next finalized block finalizes it once the limit has passed.
    auto later = merged.addPredictions(slot0Block(std::vector<float>(4, 0.1f)), {});
    expectSegments(later.finalizedSegments, {{0, 0, 9, true}});
    EXPECT_TRUE(later.tentativeSegments.empty());
}

TEST(SegmentBuilder, RunAtFrameZeroStartsBeforeTheStream) {
    DiarizerTimeline timeline(paddedConfig());
    auto update = timeline.addPredictions({}, slot0Block({0.9f, 0.9f, 0.9f}));
    // Frames 0 to 2 are active: the onset pad gives start 0 - 1 = -1, and the offset pad gives end
    // 3 + 1 = 4.
    expectSegments(update.tentativeSegments, {{0, -1, 4, false}});
}

TEST(SegmentBuilder, TrailingTentativeRuleChoosesByOpenRunLength) {
    // An open run too short to count emits nothing.
    DiarizerTimeline shortRun(paddedConfig());
    // Frame 2 is the only active frame, one frame short of minFramesOn 2.
    EXPECT_TRUE(shortRun.addPredictions({}, slot0Block({0.1f, 0.1f, 0.9f})).tentativeSegments.empty());

    // A short open run merging into an earlier candidate reports just the candidate.
    DiarizerTimeline merging(paddedConfig());
    // Finalized frames 0 to 2 are active and frame 3 is silent. The candidate is [-1, 4). The
    // tentative block covers frames 4 and 5, and only frame 5 is active.
    auto update = merging.addPredictions(slot0Block({0.9f, 0.9f, 0.9f, 0.1f}), slot0Block({0.1f, 0.9f}));
    EXPECT_TRUE(update.finalizedSegments.empty());
    expectSegments(update.tentativeSegments, {{0, -1, 4, false}});
    // The open run alone would end at 7 >= 5 + 4 once it has run long enough: then the whole span.
    auto longer = merging.addPredictions({}, slot0Block({0.1f, 0.9f, 0.9f, 0.9f}));
    expectSegments(longer.tentativeSegments, {{0, -1, 9, false}});
    EXPECT_FLOAT_EQ(longer.tentativeSegments[0].activity, 0.9f);
}

TEST(SegmentBuilder, WithoutStoredSegmentsNoSpeakerIsCreated) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    // With storing off, segments are still reported in the update, but no speaker object is made.
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    auto update = timeline.addPredictions(slot0Block({0.9f, 0.1f}), slot0Block({0.9f}));
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_TRUE(timeline.speakers().empty());
}

TEST(SegmentBuilder, SegmentsStandSlotBySlotInTimeOrder) {
    // Slots 0 and 1 alternate; every segment of slot 0 comes before any of slot 1.
    std::vector<float> block;
    for (int f = 0; f < 8; ++f) {
        // Frames 0 to 1 and 4 to 5 are slot 0, frames 2 to 3 and 6 to 7 are slot 1, and slots 2
        // and 3 stay at 0.
        const bool first = (f / 2) % 2 == 0;
        block.insert(block.end(), {first ? 0.9f : 0.1f, first ? 0.1f : 0.9f, 0.0f, 0.0f});
    }
    // A trailing all-silent frame closes slot 1's last run at frame 8, so it comes out finalized
    // rather than open.
    block.insert(block.end(), {0.0f, 0.0f, 0.0f, 0.0f});
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    auto update = timeline.addPredictions(block, {});
    expectSegments(update.finalizedSegments,
                   {{0, 0, 2, true}, {0, 4, 6, true}, {1, 2, 4, true}, {1, 6, 8, true}});
    // Only the two slots that produced segments get speakers.
    EXPECT_EQ(timeline.speakers().size(), 2u);
}

TEST(SegmentBuilder, BlockBoundariesDoNotChangeFinalizedSegments) {
    // One stream fed as one block or in uneven pieces gives the same finalized segments.
    std::vector<float> slot0;
    // A fixed pattern of 0.8 and 0.2 frames, so runs and gaps of mixed lengths fall across the
    // cuts.
    for (int f = 0; f < 60; ++f) slot0.push_back(((f * 7) % 11) < 5 ? 0.8f : 0.2f);
    auto feed = [&](const std::vector<size_t>& cuts) {
        DiarizerTimeline timeline(paddedConfig());
        size_t at = 0;
        for (size_t cut : cuts) {
            std::vector<float> part(slot0.begin() + at, slot0.begin() + cut);
            timeline.addPredictions(slot0Block(part), {});
            at = cut;
        }
        // finalize promotes whatever is pending or open, so both feeds end with complete finalized
        // lists.
        timeline.finalize();
        return timeline.speakers().at(0)->finalizedSegments();
    };
    auto whole = feed({60});
    // The cuts are cumulative end positions, and several pieces are a single frame long: 0 to 1, 7
    // to 8, 33 to 34 and 59 to 60.
    auto pieces = feed({1, 7, 8, 20, 33, 34, 59, 60});
    ASSERT_EQ(whole.size(), pieces.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(whole[i], pieces[i]);
        // Segment equality ignores activity, so activity is compared separately.
        EXPECT_FLOAT_EQ(whole[i].activity, pieces[i].activity);
    }
}

// --- Timeline ---------------------------------------------------------------------------------------------------

TEST(DiarizerTimeline, TrimmingKeepsAbsoluteFrames) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.maxStoredFrames = 750;
    DiarizerTimeline timeline(config);
    std::vector<float> finalized(1000 * 4);
    // i / 4 is the frame index, so every slot of frame f holds f / 1000.
    for (size_t i = 0; i < finalized.size(); ++i) finalized[i] = static_cast<float>(i / 4) / 1000.0f;
    timeline.addPredictions(finalized, {0.25f, 0.5f, 0.0f, 0.0f});
    // Only the newest 750 frames are stored: 750 * 4 = 3000 values.
    EXPECT_EQ(timeline.finalizedPredictions().size(), 3000u);
    EXPECT_EQ(timeline.numFinalizedFrames(), 1000);
    // The count is 1000 finalized frames plus the one tentative frame.
    EXPECT_EQ(timeline.numFrames(), 1001);
    // Frames 0 to 249 were trimmed and read as NaN. Lookups still use absolute frame numbers, so
    // 250 is the oldest stored frame.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 249)));
    EXPECT_FLOAT_EQ(timeline.probability(0, 250), 0.25f);
    EXPECT_FLOAT_EQ(timeline.probability(3, 999), 0.999f);
    // Frame 1000 is tentative, so the finalized lookup does not see it.
    EXPECT_TRUE(std::isnan(timeline.probability(0, 1000)));
    EXPECT_TRUE(std::isnan(timeline.probability(4, 500)));
    EXPECT_TRUE(std::isnan(timeline.probability(-1, 500)));
    // The tentative lookup is also absolute: frame 1000 is the first tentative frame.
    EXPECT_FLOAT_EQ(timeline.tentativeProbability(0, 1000), 0.25f);
    EXPECT_FLOAT_EQ(timeline.tentativeProbability(1, 1000), 0.5f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 1001)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(-1, 1000)));

    auto none = config;
    none.maxStoredFrames = 0;
    // A cap of 0 stores no values, yet the finalized frame count still advances.
    DiarizerTimeline discarding(none);
    discarding.addPredictions(finalized, {});
    EXPECT_TRUE(discarding.finalizedPredictions().empty());
    EXPECT_EQ(discarding.numFinalizedFrames(), 1000);
    none.maxStoredFrames = -5;
    // A negative cap is handled like 0.
    DiarizerTimeline negative(none);
    negative.addPredictions(finalized, {});
    EXPECT_TRUE(negative.finalizedPredictions().empty());
}

TEST(DiarizerTimeline, EmptyChunkReportsPendingAndOpenRuns) {
    DiarizerTimeline timeline(paddedConfig());
    timeline.addPredictions(slot0Block({0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f}), {});  // [0,5) pending (limit 2)
    // An empty chunk still reports the pending candidate as tentative.
    auto update = timeline.addPredictions({}, {});
    expectSegments(update.tentativeSegments, {{0, 0, 5, false}});

    DiarizerTimeline open(paddedConfig());
    open.addPredictions(slot0Block({0.1f, 0.9f, 0.9f, 0.9f}), {});
    auto openUpdate = open.addPredictions({}, {});
    expectSegments(openUpdate.tentativeSegments, {{0, 0, 5, false}});  // cursor 4 + offset pad 1
}

TEST(DiarizerTimeline, TentativeSegmentsAreReplacedByEachChunk) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    // The tentative frames 1 to 3 first give [1, 3).
    timeline.addPredictions(slot0Block({0.1f}), slot0Block({0.9f, 0.9f, 0.1f}));
    // The next chunk moves the cursor to frame 2 and replaces the tentative frames with 2 to 4, so
    // [1, 3) is gone and only [4, 5) remains.
    auto second = timeline.addPredictions(slot0Block({0.1f}), slot0Block({0.1f, 0.1f, 0.9f}));
    expectSegments(second.tentativeSegments, {{0, 4, 5, false}});
    auto speaker = timeline.speakers().at(0);
    auto tentative = speaker->tentativeSegments();
    ASSERT_EQ(tentative.size(), 1u);
    EXPECT_EQ(tentative[0].startFrame, 4);
    // Both finalized frames were silent, so nothing was finalized.
    EXPECT_EQ(speaker->finalizedSegmentCount(), 0);
}

TEST(DiarizerTimeline, RejectedChunksChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.addPredictions(slot0Block({0.9f, 0.1f}), slot0Block({0.9f}));
    const auto before = timeline.takeSnapshot();
    auto speaker = timeline.speakers().at(0);

    // Ten values are not a multiple of four slots.
    EXPECT_THROW(timeline.addChunk(DiarizerChunkResult(2, std::vector<float>(10, 0.9f), 2, {}, 0)),
                 DiarizerTimelineError);
    // A stated frame count that disagrees with the values would shift the cursor off the data.
    if (auto error = caughtError<DiarizerTimelineError>([&] {
            timeline.addChunk(DiarizerChunkResult(2, slot0Block({0.9f, 0.9f}), 5, {}, 0));
        })) {
        EXPECT_EQ(error->kind(), DiarizerTimelineError::Kind::mismatchedFinalizedFrameCount);
        EXPECT_EQ(error->first(), 5);
        EXPECT_EQ(error->second(), 2);
    }
    // After both rejections the frames, predictions and segments all match the snapshot taken
    // beforehand.
    EXPECT_EQ(timeline.numFinalizedFrames(), before.numFinalizedFrames);
    EXPECT_EQ(timeline.finalizedPredictions(), before.finalizedPredictions);
    EXPECT_EQ(timeline.tentativePredictions(), before.tentativePredictions);
    EXPECT_EQ(speaker->finalizedSegmentCount(), 1);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 1);

    // The chunk's startFrame is carried but not consulted.
    auto update = timeline.addChunk(DiarizerChunkResult(99, slot0Block({0.1f}), 1, {}, 0));
    EXPECT_EQ(update.chunkResult.startFrame, 99);
    // The cursor moves from 2 to 3 by the single frame given, ignoring the stated 99.
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
}

TEST(DiarizerTimeline, FinalizePromotesTentativeFramesAndSegments) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.addPredictions(slot0Block({0.9f, 0.1f}), slot0Block({0.9f, 0.9f}));
    // finalize appends the two tentative frames to the finalized frames and moves the tentative
    // segment [2, 4) over with its flag unchanged.
    timeline.finalize();
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    auto segments = timeline.speakers().at(0)->finalizedSegments();
    expectSegments(segments, {{0, 0, 1, true}, {0, 2, 4, false}});
    EXPECT_FLOAT_EQ(timeline.probability(0, 3), 0.9f);
    // 4 finalized frames * 0.08 s = 0.32 s.
    EXPECT_FLOAT_EQ(timeline.finalizedDuration(), 0.32f);
}

TEST(DiarizerTimeline, ResetKeepsOrDropsSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.addPredictions(slot0Block({0.9f, 0.1f}), {});
    auto speaker = timeline.upsertSpeaker(std::string("Ada"), 0);
    const auto id = speaker->id();
    // With true, the same speaker object (same id and name) stays but loses its segments, and the
    // frame count returns to 0.
    timeline.reset(true);
    auto kept = timeline.speakers();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.at(0)->id(), id);
    EXPECT_EQ(kept.at(0)->name(), "Ada");
    EXPECT_FALSE(kept.at(0)->hasSegments());
    EXPECT_EQ(timeline.numFrames(), 0);
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());

    timeline.upsertSpeaker(std::string("Ada"), 0);
    timeline.upsertSpeaker(std::nullopt, 2);
    // Only the named speaker in slot 0 passes, and the map stays keyed by slot.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
    auto named = timeline.speakers();
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named.count(0), 1u);
}

TEST(DiarizerTimeline, RebuildLoadsWholeArrays) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    // The whole arrays are loaded as one chunk starting at frame 0.
    auto update = timeline.rebuild(slot0Block({0.9f, 0.9f, 0.1f}), slot0Block({0.9f}), false, false);
    expectSegments(update.finalizedSegments, {{0, 0, 2, true}});
    expectSegments(update.tentativeSegments, {{0, 3, 4, false}});
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 3);
    EXPECT_EQ(timeline.numTentativeFrames(), 1);

    // Rebuilding replaces the earlier data rather than appending to it: 3 + 1 = 4 finalized frames
    // once the last flag finalizes the tentative frame.
    timeline.rebuild(slot0Block({0.9f, 0.9f, 0.1f}), slot0Block({0.9f}), false, true);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);

    // Three tentative values do not fit four slots, so the call throws and the previous four
    // frames stay.
    EXPECT_THROW(timeline.rebuild({}, std::vector<float>(3), false, true), DiarizerTimelineError);
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);

    // The default preset splits 0.9, 0.1, 0.9 into two finalized runs.
    DiarizerTimeline built(slot0Block({0.9f, 0.1f, 0.9f}), DiarizerTimelineConfig::sortformerDefault(), true);
    EXPECT_EQ(built.speakers().at(0)->finalizedSegmentCount(), 2);
    // Five values are not a multiple of four slots, so construction throws.
    EXPECT_THROW(DiarizerTimeline(std::vector<float>(5), DiarizerTimelineConfig::sortformerDefault(), true),
                 DiarizerTimelineError);
}

TEST(DiarizerTimeline, UpsertAndRemoveSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.upsertSpeaker(std::string("A"), 0);
    timeline.upsertSpeaker(std::string("C"), 2);
    // Without a slot, the lowest free slot is used: 1, because 0 and 2 are taken.
    auto b = timeline.upsertSpeaker(std::string("B"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->index(), 1);
    EXPECT_TRUE(timeline.upsertSpeaker(std::string("D")));
    // All four slots are now filled, so no slot is left and a null pointer comes back.
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("E")));
    // Slots outside 0 to 3 are refused.
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("X"), 4));
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("X"), -1));
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1).get(), b.get());  // renames, absent name included
    EXPECT_FALSE(b->name().has_value());
    EXPECT_FALSE(timeline.removeSpeaker(-1, true));
    EXPECT_FALSE(timeline.removeSpeaker(4, true));
    // Removing returns the removed speaker. A second removal of the now-empty slot returns null.
    EXPECT_EQ(timeline.removeSpeaker(1, false).get(), b.get());
    EXPECT_FALSE(timeline.removeSpeaker(1, false));
}

TEST(DiarizerTimeline, PlacingASpeakerCanTakeOverTheRunInProgress) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    // The finalized frames give the closed run [0, 1) and a run from frame 2 that stays open
    // through tentative frame 4, so the tentative segment is [2, 5).
    timeline.addPredictions(slot0Block({0.9f, 0.1f, 0.9f, 0.9f}), slot0Block({0.9f}));
    auto previous = timeline.speakers().at(0);
    auto newcomer = std::make_shared<DiarizerSpeaker>(7, std::string("Ada"));
    timeline.upsertSpeaker(newcomer, 0, true);
    // Placing the speaker overwrites the index 7 it was built with by the slot it now occupies.
    EXPECT_EQ(newcomer->index(), 0);
    // The open run's segment [2, 5) moved; the closed [0, 1) stayed with the old occupant.
    auto moved = newcomer->tentativeSegments();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].startFrame, 2);
    EXPECT_EQ(previous->finalizedSegmentCount(), 1);
    EXPECT_EQ(previous->tentativeSegmentCount(), 0);
    // The run continues into the new speaker.
    timeline.addPredictions(slot0Block({0.9f, 0.1f}), {});
    expectSegments(newcomer->finalizedSegments(), {{0, 2, 5, true}});

    // Without transfer, the builder restarts: the run in progress is forgotten and a new one starts at frame 2.
    DiarizerTimeline fresh(DiarizerTimelineConfig::sortformerDefault());
    fresh.addPredictions(slot0Block({0.9f, 0.9f}), {});
    auto other = std::make_shared<DiarizerSpeaker>(0);
    fresh.upsertSpeaker(other, 0, false);
    auto update = fresh.addPredictions(slot0Block({0.9f, 0.1f}), {});
    // The run from frame 0 is dropped. Frame 2 starts a new run, which frame 3 closes.
    expectSegments(update.finalizedSegments, {{0, 2, 3, true}});
    EXPECT_EQ(other->finalizedSegmentCount(), 1);
}

TEST(DiarizerTimeline, SnapshotsRollBackAndRebuild) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.addPredictions(slot0Block({0.9f, 0.9f}), slot0Block({0.1f}));
    timeline.upsertSpeaker(std::string("Ada"), 0);
    auto snapshot = timeline.takeSnapshot();

    timeline.addPredictions(slot0Block({0.1f, 0.1f}), {});
    timeline.upsertSpeaker(std::string("Later"), 3);
    timeline.upsertSpeaker(std::string("Renamed"), 0);
    // With true, the current speakers, including "Later" in slot 3 and the renamed slot 0, stay
    // while the frames roll back. With false, the snapshot's single "Ada" returns.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.speakers().size(), 2u);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Renamed");
    timeline.rollback(snapshot, false);
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ada");
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);

    // After rollback the builder continues exactly as before: the open run closes at frame 2.
    auto update = timeline.addPredictions(slot0Block({0.1f}), {});
    expectSegments(update.finalizedSegments, {{0, 0, 2, true}});

    DiarizerTimeline::ConfiguredSnapshot configured{DiarizerTimelineConfig::sortformerDefault(), snapshot};
    // Building from a configured snapshot makes new speaker objects with fresh ids.
    DiarizerTimeline copy(configured);
    auto copied = copy.speakers();
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied.at(0)->name(), "Ada");
    EXPECT_NE(copied.at(0)->id(), timeline.speakers().at(0)->id());
    EXPECT_EQ(copy.numFinalizedFrames(), 2);

    // A snapshot of another speaker count is refused by rollback and adapted by the initializer.
    DiarizerTimeline two(DiarizerTimelineConfig::defaults(2, 0.08f));
    two.addPredictions({0.9f, 0.1f}, {});
    // The four-slot snapshot does not match two slots, so the timeline keeps its one frame.
    two.rollback(snapshot, false);
    EXPECT_EQ(two.numFinalizedFrames(), 1);
    DiarizerTimeline adapted(snapshot, DiarizerTimelineConfig::defaults(2, 0.08f));
    // The adapted timeline accepts two-value frames.
    EXPECT_NO_THROW(adapted.addPredictions({0.9f, 0.9f}, {}));
}

TEST(DiarizerTimeline, DegenerateSpeakerCountsDoNotCrash) {
    // Zero and negative speaker counts are both checked.
    for (int64_t slots : {0, -3}) {
        SCOPED_TRACE(slots);
        auto config = DiarizerTimelineConfig::defaults(slots, 0.08f);
        DiarizerTimeline timeline(config);
        EXPECT_NO_THROW(timeline.addPredictions({}, {}));
        // Any nonempty array is rejected when there is no usable slot count.
        EXPECT_THROW(timeline.addPredictions({0.5f}, {}), DiarizerTimelineError);
        EXPECT_EQ(timeline.numTentativeFrames(), 0);
        EXPECT_TRUE(std::isnan(timeline.probability(0, 0)));
        // Without any slots, the upsert finds no free slot.
        EXPECT_FALSE(timeline.upsertSpeaker(std::string("x")));
        // finalize and reset complete on this timeline without crashing.
        timeline.finalize();
        timeline.reset(true);
    }
}

}  // namespace
}  // namespace sonavex
