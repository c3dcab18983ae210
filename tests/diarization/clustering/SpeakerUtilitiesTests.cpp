// Speaker utilities: the cosine distance, quality checks, the join/update decision, blending, validated creation and
// the copy-in copy-out history operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/system/Clock.hpp"
#include "Sonavex/diarization/clustering/SpeakerUtilities.hpp"

namespace sonavex {
namespace {

namespace SU = SpeakerUtilities;
using platform::Uuid;
// This is what cosineDistance and findClosestSpeaker return when no comparison is possible.
constexpr float inf = std::numeric_limits<float>::infinity();

SpeakerDate utilitiesDate(double seconds) { return SpeakerDate(std::chrono::duration<double>(seconds)); }

// Builds count entries that share one vector, at times firstTime, firstTime + 2 and so on;
// history(3, 0) gives times 0, 2 and 4.
std::vector<RawEmbedding> history(int count, int firstTime, std::vector<float> v = {1, 0}) {
    std::vector<RawEmbedding> list;
    for (int i = 0; i < count; ++i) list.emplace_back(Uuid::random(), v, utilitiesDate(firstTime + 2 * i));
    return list;
}

TEST(SpeakerUtilities, CosineDistance) {
    struct Case {
        const char* what;
        std::vector<float> a, b;
        float expected;
    };
    const float s = 1.0005f;  // sums of squares within 0.001 of 1: the plain dot product
    // Vectors that are empty, differ in length or are zero give infinity. Close to unit length the
    // vectors are not normalised, so the 60-degree case gives 1 - s * 0.5 rather than 0.5, and the
    // identical case is capped at similarity 1, which is distance 0.
    const Case cases[] = {
        {"itself", {0.6f, 0.8f}, {0.6f, 0.8f}, 0},
        {"negation", {1, 2}, {-1, -2}, 2},
        {"orthogonal", {1, 0}, {0, 3}, 1},
        {"empty", {}, {}, inf},
        {"shorter", {1, 0}, {1}, inf},
        {"zero vector", {0, 0}, {1, 0}, inf},
        {"scaled", {2, 0}, {3, 3}, 1 - 1 / std::sqrt(2.0f)},
        {"near unit", {std::sqrt(s), 0}, {0, std::sqrt(s)}, 1.0f},
        {"near unit, 60 degrees", {std::sqrt(s), 0}, {std::sqrt(s) * 0.5f, std::sqrt(s) * std::sqrt(0.75f)},
         1 - s * 0.5f},
        {"near unit, same: capped at similarity 1", {std::sqrt(s), 0}, {std::sqrt(s), 0}, 0},
    };
    for (const auto& c : cases) {
        const float d = SU::cosineDistance(c.a, c.b);
        if (std::isinf(c.expected)) {
            EXPECT_EQ(d, inf) << c.what;
        } else {
            EXPECT_NEAR(d, c.expected, 1e-6) << c.what;
        }
    }
}

TEST(SpeakerUtilities, ValidationAndAssignmentDecisions) {
    // An empty vector is invalid, and so is any vector holding NaN or infinity.
    EXPECT_FALSE(SU::validateEmbedding({}));
    EXPECT_FALSE(SU::validateEmbedding({0.5f}, 0.5f));  // magnitude exactly the minimum
    EXPECT_TRUE(SU::validateEmbedding({0.5f}, 0.4f));
    EXPECT_FALSE(SU::validateEmbedding({1.0f, std::nanf("")}));
    EXPECT_FALSE(SU::validateEmbedding({1.0f, inf}));

    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    // Very close distances always assign but update only from 4 seconds on. Sufficient matches
    // update at 0.4 and 0.45 but not at 0.5. At 0.5, half a second is too short, and 0.7 or more
    // is too far. Every decision reports confidence 1 - distance.
    const Case cases[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match"},
        {0.1f, 4.0f, true, true, "Very high confidence match"},
        {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.45f, 4.0f, true, true, "Sufficient confidence and duration"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.7f, 100.0f, false, false, "Distance too far"},
        {1.5f, 100.0f, false, false, "Distance too far"},
    };
    for (const auto& c : cases) {
        const auto decision = SU::shouldAssignSpeaker(c.distance, c.duration, AssignmentConfig::standard());
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.reason, c.reason) << c.distance << " " << c.duration;
        EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
    }
    // The very-close rule holds whatever the configured distances.
    EXPECT_TRUE(SU::shouldAssignSpeaker(0.15f, 0, {0.1f, 0.1f, 4, 1}).shouldAssign);
    // The strict configuration turns away distance 0.6, whatever the duration.
    EXPECT_EQ(SU::shouldAssignSpeaker(0.6f, 2, AssignmentConfig::strict()).reason, "Distance too far");
}

TEST(SpeakerUtilities, ClosestSpeakerBlendingAndAveraging) {
    // "b" and "c" are both at distance 0 from {2, 0}, and "d", being three long, cannot be
    // compared with it.
    const std::vector<Speaker> candidates = {Speaker("a", {}, {0, 1}, 1), Speaker("b", {}, {1, 0}, 1),
                                             Speaker("c", {}, {1, 0}, 1), Speaker("d", {}, {1, 0, 0}, 1)};
    auto closest = SU::findClosestSpeaker({2, 0}, candidates);
    ASSERT_TRUE(closest.speaker.has_value());
    EXPECT_EQ(closest.speaker->id(), "b");  // ties go to the earlier candidate
    EXPECT_FLOAT_EQ(closest.distance, 0);
    // A four-long query matches no candidate, which gives no speaker and an infinite distance.
    closest = SU::findClosestSpeaker({1, 2, 3, 4}, candidates);
    EXPECT_FALSE(closest.speaker.has_value());
    EXPECT_EQ(closest.distance, inf);

    // Both inputs are normalised first, then weighted 0.75 and 0.25 and normalised again: n =
    // sqrt(0.5625 + 0.0625) ≈ 0.79.
    const auto blended = SU::updateEmbedding({2, 0}, {0, 3}, 0.75f);
    ASSERT_TRUE(blended.has_value());
    const float n = std::sqrt(0.75f * 0.75f + 0.25f * 0.25f);
    EXPECT_NEAR((*blended)[0], 0.75f / n, 1e-6);
    EXPECT_NEAR((*blended)[1], 0.25f / n, 1e-6);
    // An empty old vector, a length mismatch or a low-energy new vector gives no blend.
    EXPECT_FALSE(SU::updateEmbedding({}, {1}, 0.5f).has_value());
    EXPECT_FALSE(SU::updateEmbedding({1, 0}, {1}, 0.5f).has_value());
    EXPECT_FALSE(SU::updateEmbedding({1, 0}, {0.05f, 0}, 0.5f).has_value());

    // {5, 5, 5} does not match the first entry's length and is left out. An empty list, or an
    // empty first entry, gives no mean.
    const auto mean = SU::averageEmbeddings({{1, 0}, {0, 1}, {5, 5, 5}});
    ASSERT_TRUE(mean.has_value());
    EXPECT_NEAR((*mean)[0], 1 / std::sqrt(2.0f), 1e-6);
    EXPECT_NEAR((*mean)[1], 1 / std::sqrt(2.0f), 1e-6);
    EXPECT_FALSE(SU::averageEmbeddings({}).has_value());
    EXPECT_FALSE(SU::averageEmbeddings({{}, {1}}).has_value());
}

TEST(SpeakerUtilities, ValidatedCreation) {
    platform::ManualClock clock(0, 777);
    // The duration is checked before the embedding, so the empty vector never gets as far as being
    // reported. The reason prints one decimal place.
    auto result = SU::validateSpeakerCreation("9", std::nullopt, 3.0f, {}, AssignmentConfig::standard(), clock);
    ASSERT_FALSE(result.isSuccess());
    EXPECT_EQ(result.reason(), "Duration 3.0 < minimum 4.0");  // checked before the embedding
    result = SU::validateSpeakerCreation("9", std::nullopt, 4.5f, {0.01f, 0}, AssignmentConfig::standard(), clock);
    ASSERT_FALSE(result.isSuccess());
    EXPECT_EQ(result.reason(), "Invalid embedding: failed quality checks");
    // On success the embedding is normalised, the default name is "Speaker " followed by the id,
    // and createdAt is taken from the given clock.
    result = SU::validateSpeakerCreation("9", std::nullopt, 4.5f, {3, 4}, AssignmentConfig::standard(), clock);
    ASSERT_TRUE(result.isSuccess());
    EXPECT_EQ(result.params().name, "Speaker 9");
    EXPECT_EQ(result.params().embedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(result.params().createdAt, utilitiesDate(777));

    auto shared = std::make_shared<platform::ManualClock>(0, 888);
    const auto speaker = SU::createSpeaker("9", std::string("Nia"), 4.5f, {3, 4}, AssignmentConfig::standard(), shared);
    ASSERT_TRUE(speaker.has_value());
    EXPECT_EQ(speaker->name, "Nia");
    EXPECT_EQ(speaker->updatedAt, utilitiesDate(888));
    EXPECT_FALSE(speaker->isPermanent);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
    // One second is below the 4-second minimum, so no speaker is made.
    EXPECT_FALSE(SU::createSpeaker("9", {}, 1.0f, {3, 4}, AssignmentConfig::standard()).has_value());
}

TEST(SpeakerUtilities, HistoryOperationsCopyInCopyOut) {
    const auto segment = Uuid::random();
    // The vector is stored normalised, {0, 2} becoming {0, 1}. A single entry gives nothing to
    // recalculate, while three entries on the next line do.
    auto added = SU::addRawEmbedding({}, segment, {0, 2}, utilitiesDate(5), 50);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->updated.size(), 1u);
    EXPECT_FALSE(added->shouldRecalculate);
    EXPECT_EQ(added->updated[0].embedding(), (std::vector<float>{0, 1}));
    EXPECT_EQ(added->updated[0].timestamp(), utilitiesDate(5));
    EXPECT_TRUE(SU::addRawEmbedding(history(2, 0), segment, {1, 0}, utilitiesDate(5), 50)->shouldRecalculate);
    // At capacity the first entry goes.
    const auto full = history(3, 0);
    // At capacity 3 the oldest entry goes, so the old second entry leads the result.
    added = SU::addRawEmbedding(full, segment, {1, 0}, utilitiesDate(99), 3);
    ASSERT_EQ(added->updated.size(), 3u);
    EXPECT_EQ(added->updated[0], full[1]);
    // A low-energy vector gives no result, and a capacity of 0 throws invalid_argument.
    EXPECT_FALSE(SU::addRawEmbedding(full, segment, {0.01f}, utilitiesDate(1), 3).has_value());
    EXPECT_THROW(SU::addRawEmbedding(full, segment, {1, 0}, utilitiesDate(1), 0), std::invalid_argument);

    // Taking out the middle entry keeps the other two in order, and since two remain, a
    // recalculation is flagged.
    const auto removed = SU::removeRawEmbedding(full, full[1].segmentId());
    EXPECT_EQ(removed.removed, full[1]);
    EXPECT_EQ(removed.updated, (std::vector<RawEmbedding>{full[0], full[2]}));
    EXPECT_TRUE(removed.shouldRecalculate);
    // The second history(1, 0) call makes a new random id, so nothing matches and nothing is
    // removed.
    EXPECT_FALSE(SU::removeRawEmbedding(history(1, 0), history(1, 0)[0].segmentId()).removed.has_value());
    // Removing the only entry leaves nothing to average, so no recalculation is flagged.
    EXPECT_FALSE(SU::removeRawEmbedding({full[0]}, full[0].segmentId()).shouldRecalculate);

    platform::ManualClock clock(0, 50);
    // The full 50-entry history drops its oldest entry and gains the new one, stamped 50 from the
    // clock. The duration grows 2 + 1.5 = 3.5.
    auto update = SU::updateSpeakerWithSegment({1, 0}, history(50, 0), 2.0f, 1.5f, {0, 4}, segment, 0.5f, 1.0f, clock);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->updatedRawEmbeddings.size(), 50u);
    EXPECT_EQ(update->updatedRawEmbeddings.back().timestamp(), utilitiesDate(50));
    EXPECT_FLOAT_EQ(update->updatedDuration, 3.5f);
    EXPECT_TRUE(update->shouldRecalculate);
    ASSERT_TRUE(update->updatedMainEmbedding.has_value());
    EXPECT_NEAR((*update->updatedMainEmbedding)[0], 1 / std::sqrt(2.0f), 1e-6);
    // A 0.5-second segment and a low-energy vector each give no result.
    EXPECT_FALSE(SU::updateSpeakerWithSegment({1, 0}, {}, 0, 0.5f, {0, 4}, segment, 0.5f, 1.0f, clock).has_value());
    EXPECT_FALSE(SU::updateSpeakerWithSegment({1, 0}, {}, 0, 2.0f, {0, 0.05f}, segment, 0.5f, 1.0f, clock).has_value());
    // With an empty current embedding the history still updates, but no main embedding comes out
    // and no recalculation is flagged.
    update = SU::updateSpeakerWithSegment({}, {}, 0, 2.0f, {0, 4}, segment, 0.5f, 1.0f, clock);
    EXPECT_FALSE(update->updatedMainEmbedding.has_value());
    EXPECT_FALSE(update->shouldRecalculate);
}

TEST(SpeakerUtilities, MergingHistories) {
    const auto a = history(30, 0, {1, 0});   // even times 0..58
    const auto b = history(30, 1, {0, 1});   // odd times 1..59
    // The 60 entries are sorted newest first and cut to 50, from 59 down to 10. The durations add
    // to 1 + 2.5 = 3.5, and the 25 entries of each kind give an even mean.
    const auto merged = SU::mergeSpeakers(a, 1.0f, b, 2.5f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(merged.mergedRaw[i].timestamp(), utilitiesDate(59 - static_cast<double>(i)));
    EXPECT_FLOAT_EQ(merged.mergedDuration, 3.5f);
    ASSERT_TRUE(merged.newMainEmbedding.has_value());
    EXPECT_NEAR((*merged.newMainEmbedding)[0], 1 / std::sqrt(2.0f), 1e-6);

    // Within capacity the order is kept; capacity 0 keeps nothing; a negative one is refused.
    EXPECT_EQ(SU::mergeSpeakers(b, 0, a, 0, 60).mergedRaw.front(), b.front());
    const auto none = SU::mergeSpeakers(a, 0, b, 0, 0);
    EXPECT_TRUE(none.mergedRaw.empty());
    EXPECT_FALSE(none.newMainEmbedding.has_value());
    EXPECT_THROW(SU::mergeSpeakers(a, 0, b, 0, -1), std::invalid_argument);
}

}  // namespace
}  // namespace sonavex
