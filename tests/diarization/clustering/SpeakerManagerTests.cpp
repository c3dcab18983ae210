// The speaker manager: assignment and refinement, known-speaker loading, ids, permanence, merging, pruning, direct
// upserts, segment reassignment and statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/system/Clock.hpp"
#include "Sonavex/diarization/clustering/SpeakerManager.hpp"

namespace sonavex {
namespace {

using platform::Uuid;
using Ids = std::vector<std::string>;

// Converts seconds on the clock's timeline into a SpeakerDate. The fixture clock is built with
// 1000 as its second argument, and the first speaker's createdAt equals managerDate(1000).
SpeakerDate managerDate(double seconds) { return SpeakerDate(std::chrono::duration<double>(seconds)); }

// A unit vector in the plane of axes a and b, at `cosine` to axis a (so its distance to axis a is 1 - cosine).
std::vector<float> direction(int a, int b = 1, float cosine = 1.0f) {
    std::vector<float> v(256, 0.0f);
    v[static_cast<size_t>(a)] = cosine;
    // The += keeps the vector at unit length, and the default b = 1 leaves it unchanged when a is
    // also 1. With cosine 0.7, v[a] = 0.7 and v[b] = sqrt(1 - 0.49) ≈ 0.714, which is a distance
    // of 0.3 from axis a.
    v[static_cast<size_t>(b)] += std::sqrt(std::max(0.0f, 1 - cosine * cosine));
    return v;
}

// The size parameter lets a test build a known speaker of the wrong length; KnownSpeakersAndIds
// uses 255 to show that such a speaker is dropped on loading.
Speaker known(const std::string& id, int axis, bool permanent = false, size_t size = 256) {
    auto v = direction(axis);
    v.resize(size, 0.0f);
    return Speaker(id, "Known " + id, v, 10.0f, managerDate(1), managerDate(1), permanent);
}

// With the defaults the request has update count 1, an empty history, no name and permanence off,
// so each test sets only the fields it checks.
SpeakerManager::UpsertRequest request(std::string id, std::vector<float> embedding, float duration,
                                      int64_t updateCount = 1, std::vector<RawEmbedding> history = {},
                                      std::optional<std::string> name = std::nullopt, bool permanent = false) {
    SpeakerManager::UpsertRequest r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.currentEmbedding = std::move(embedding);
    r.duration = duration;
    r.rawEmbeddings = std::move(history);
    r.updateCount = updateCount;
    r.isPermanent = permanent;
    return r;
}

class SpeakerManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(0.0, 1000.0);
    // The tests rely on this configuration: distance 0.3 joins a speaker but does not refine it,
    // distance 0.1 refines it, 2 seconds can found a new speaker and 0.5 seconds cannot.
    SpeakerManager manager{0.5f, 0.2f, 1.0f, 2.0f, clock};
};

TEST_F(SpeakerManagerTest, CreatesSpeakersAndJoinsOrRefinesThem) {
    // Ids come from a decimal counter that starts at "1", and the default name is "Speaker "
    // followed by the id. Founding a speaker stores its vector as the first history entry.
    auto first = manager.assignSpeaker(direction(0), 2.0f);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(first->createdAt, managerDate(1000));
    EXPECT_EQ(manager.assignSpeaker(direction(2), 2.0f)->id(), "2");

    // Refused: wrong size; too short to found a speaker.
    EXPECT_FALSE(manager.assignSpeaker(std::vector<float>(255, 1.0f), 5.0f).has_value());
    EXPECT_FALSE(manager.assignSpeaker(direction(4), 0.5f).has_value());
    // Refused: a NaN or infinite value, which would found a speaker that never matches again.
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        auto v = direction(4);
        v[200] = bad;
        EXPECT_FALSE(manager.assignSpeaker(v, 5.0f).has_value());
        v = direction(0);
        v[7] = bad;  // also near an existing speaker
        EXPECT_FALSE(manager.assignSpeaker(v, 5.0f).has_value());
    }
    // None of the four refused calls in the loop created a speaker or changed one.
    EXPECT_EQ(manager.speakerCount(), 2u);

    // Joining but too far to refine (distance 0.3): time and updatedAt only.
    clock->advance(5);
    // Distance 0.3 is inside the join limit but outside the refine limit. Only the duration (2 +
    // 0.25) and updatedAt (1005) move; the history, the count and the embedding stay as they were.
    auto joined = manager.assignSpeaker(direction(0, 5, 0.7f), 0.25f);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->id(), "1");
    EXPECT_FLOAT_EQ(joined->duration, 2.25f);
    EXPECT_EQ(joined->updatedAt, managerDate(1005));
    EXPECT_EQ(joined->rawEmbeddings.size(), 1u);
    EXPECT_EQ(joined->updateCount, 1);
    EXPECT_EQ(joined->currentEmbedding, first->currentEmbedding);

    // Close enough to refine (distance 0.1): history, blend, count; at capacity the oldest entry goes.
    for (int i = 0; i < 49; ++i) manager.assignSpeaker(direction(0, 5, 0.9f), 1.0f);
    auto refined = manager.getSpeaker("1");
    EXPECT_EQ(refined->rawEmbeddings.size(), 50u);
    EXPECT_EQ(refined->updateCount, 50);
    const auto oldest = refined->rawEmbeddings.front().segmentId();
    // This is the 51st refinement. The list stays at 50 by dropping its front entry, while
    // updateCount keeps counting to 51.
    manager.assignSpeaker(direction(0, 5, 0.9f), 1.0f);
    refined = manager.getSpeaker("1");
    EXPECT_EQ(refined->rawEmbeddings.size(), 50u);
    EXPECT_NE(refined->rawEmbeddings.front().segmentId(), oldest);
    EXPECT_EQ(refined->updateCount, 51);
    // The blend pulls the embedding toward axis 5, so a component that started at zero is now
    // positive.
    EXPECT_GT(refined->currentEmbedding[5], 0.0f);

    // Copies are snapshots.
    refined->name = "changed";
    // getSpeaker returns a copy, so the edit to refined->name did not reach the stored speaker.
    EXPECT_EQ(manager.getSpeaker("1")->name, "Speaker 1");
}

TEST_F(SpeakerManagerTest, ThresholdComparisons) {
    // With the threshold at 1.0, an orthogonal vector lies exactly on the boundary, which shows
    // which comparisons include equality.
    manager.speakerThreshold = 1.0f;
    manager.assignSpeaker(direction(0), 2.0f);
    // Orthogonal: distance exactly 1.
    const auto found = manager.findSpeaker(direction(1), 1.0f);
    EXPECT_EQ(found.id, std::optional<std::string>("1"));
    EXPECT_FLOAT_EQ(found.distance, 1.0f);
    // When nothing is within the limit, the result has no id and the distance is infinity rather
    // than the nearest distance found.
    const auto tooFar = manager.findSpeaker(direction(1), 0.9f);
    EXPECT_FALSE(tooFar.id.has_value());
    EXPECT_EQ(tooFar.distance, std::numeric_limits<float>::infinity());
    // assignSpeaker joins strictly below its threshold: a new speaker.
    EXPECT_EQ(manager.assignSpeaker(direction(1), 2.0f)->id(), "2");

    // The query is at distance 0.2 from "1" and 1 - 0.6 = 0.4 from "2". Both are within 1.0, and
    // the expected order is both the distance order and the id order.
    const auto matches = manager.findMatchingSpeakers(direction(0, 1, 0.8f), 1.0f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].first, "1");
    EXPECT_EQ(matches[1].first, "2");
    // findSpeakers returns the ids of every speaker for which the predicate holds; both speakers
    // have 2 seconds here.
    EXPECT_EQ(manager.findSpeakers([](const Speaker& s) { return s.duration > 1; }), (Ids{"1", "2"}));
}

TEST_F(SpeakerManagerTest, KnownSpeakersAndIds) {
    // The 255-long "bad" speaker is left out. The counter moves past the numeric id 3 and ignores
    // the non-numeric "x7", so the next new speaker is "4".
    manager.initializeKnownSpeakers({known("3", 0), known("x7", 1), known("bad", 2, false, 255)},
                                    SpeakerInitializationMode::skip, true);
    EXPECT_EQ(manager.speakerIds(), (Ids{"3", "x7"}));
    EXPECT_EQ(manager.assignSpeaker(direction(9), 2.0f)->id(), "4");

    // skip: a stored speaker stays untouched and does not raise the counter.
    SpeakerManager other(0.5f, 0.2f, 1.0f, 2.0f, clock);
    other.assignSpeaker(direction(0), 2.0f);  // "1"
    auto replacement = known("1", 3);
    // The stored "1" keeps its name and its place, but the new "40" still moves the counter, so
    // the next id is "41".
    other.initializeKnownSpeakers({replacement, known("40", 4)}, SpeakerInitializationMode::skip, true);
    EXPECT_EQ(other.getSpeaker("1")->name, "Speaker 1");
    EXPECT_EQ(other.assignSpeaker(direction(9), 2.0f)->id(), "41");

    // The counter falls back below stored ids: new speakers move past them instead of replacing one.
    SpeakerManager clash(0.5f, 0.2f, 1.0f, 2.0f, clock);
    clash.assignSpeaker(direction(0), 2.0f);  // "1"
    clash.assignSpeaker(direction(1), 2.0f);  // "2"
    // Loading "x7", which has no numeric id, leaves the counter below the stored "1" and "2".
    // Assigning skips past them to "3", and both originals keep their embeddings. That makes 4
    // speakers in all.
    clash.initializeKnownSpeakers({known("x7", 2)}, SpeakerInitializationMode::skip, true);
    const auto created = clash.assignSpeaker(direction(3), 2.0f);
    EXPECT_EQ(created->id(), "3");
    EXPECT_EQ(clash.getSpeaker("1")->currentEmbedding, direction(0));
    EXPECT_EQ(clash.getSpeaker("2")->currentEmbedding, direction(1));
    EXPECT_EQ(clash.speakerCount(), 4u);

    // Upserts only move the counter up.
    SpeakerManager upserts(0.5f, 0.2f, 1.0f, 2.0f, clock);
    // An upsert without a name takes the id as its name, and {3, 4} is normalised to {0.6, 0.8}.
    // The given update count of 9 is kept as is.
    upserts.upsertSpeaker(request("15", {3, 4}, 1.0f, 9));
    EXPECT_EQ(upserts.getSpeaker("15")->name, "15");
    EXPECT_EQ(upserts.getSpeaker("15")->currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(upserts.getSpeaker("15")->updateCount, 9);
    // Upserting "2" after "15" leaves the counter at 15, so the next assigned id is "16".
    upserts.upsertSpeaker(request("2", {1}, 1.0f));
    EXPECT_EQ(upserts.assignSpeaker(direction(9), 2.0f)->id(), "16");
}

TEST_F(SpeakerManagerTest, LoadingModesAndPermanence) {
    struct Case {
        SpeakerInitializationMode mode;
        bool storedPermanent;
        bool preserve;
        const char* expectedName;  // of the stored "1" afterwards
        size_t expectedHistory;
    };
    // skip never touches the stored "1". merge and overwrite are held back only when the stored
    // speaker is permanent and preserve is true. A merge ends with two history entries, the stored
    // one plus the listed one; an overwrite ends with the listed one alone. reset replaces "1"
    // unless it is a protected permanent speaker.
    const Case cases[] = {
        {SpeakerInitializationMode::skip, false, true, "Stored", 1},
        {SpeakerInitializationMode::merge, false, true, "Known 1", 2},
        {SpeakerInitializationMode::merge, true, true, "Stored", 1},
        {SpeakerInitializationMode::merge, true, false, "Known 1", 2},
        {SpeakerInitializationMode::overwrite, false, true, "Known 1", 1},
        {SpeakerInitializationMode::overwrite, true, true, "Stored", 1},
        {SpeakerInitializationMode::overwrite, true, false, "Known 1", 1},
        {SpeakerInitializationMode::reset, true, true, "Stored", 1},
        {SpeakerInitializationMode::reset, false, true, "Known 1", 1},
    };
    for (const auto& c : cases) {
        SpeakerManager m(0.5f, 0.2f, 1.0f, 2.0f, clock);
        // The stored "1" shares the listed speaker's id and has one history entry. "5" takes no
        // part in the load and shows which modes clear speakers that are not in the list.
        m.upsertSpeaker(request("1", direction(0), 1.0f, 1, {RawEmbedding(Uuid::random(), direction(0), managerDate(1))}, "Stored",
                                c.storedPermanent));
        m.upsertSpeaker(request("5", direction(5), 1.0f, 1, {}, "Other"));
        auto listed = known("1", 0);
        listed.rawEmbeddings = {RawEmbedding(Uuid::random(), direction(0), managerDate(2))};
        m.initializeKnownSpeakers({listed}, c.mode, c.preserve);
        const auto stored = m.getSpeaker("1");
        ASSERT_TRUE(stored.has_value()) << static_cast<int>(c.mode);
        EXPECT_EQ(stored->name, c.expectedName) << static_cast<int>(c.mode) << c.storedPermanent << c.preserve;
        EXPECT_EQ(stored->rawEmbeddings.size(), c.expectedHistory) << static_cast<int>(c.mode);
        // Only reset clears the others.
        EXPECT_EQ(m.hasSpeaker("5"), c.mode != SpeakerInitializationMode::reset) << static_cast<int>(c.mode);
    }

    // reset keeping permanent speakers sets the counter from them.
    for (const char* id : {"1", "2", "9", "10"}) manager.upsertSpeaker(request(id, {1}, 1));
    manager.makeSpeakerPermanent("2");
    manager.makeSpeakerPermanent("9");
    // An unknown id is ignored, so the permanent list stays at "2" and "9".
    manager.makeSpeakerPermanent("missing");
    EXPECT_EQ(manager.permanentSpeakerIds(), (Ids{"2", "9"}));
    // reset(true) keeps the permanent "2" and "9" and sets the counter from the highest kept
    // numeric id, 9. The next new speaker is therefore "10", even though a "10" existed before the
    // reset.
    manager.reset(true);
    EXPECT_EQ(manager.speakerIds(), (Ids{"2", "9"}));
    EXPECT_EQ(manager.assignSpeaker(direction(0), 2.0f)->id(), "10");

    // Removal respects the flag when asked; an upsert never clears it.
    manager.removeSpeaker("2");
    EXPECT_TRUE(manager.hasSpeaker("2"));
    manager.upsertSpeaker(request("2", {1}, 1, 1, {}, std::nullopt, false));
    EXPECT_TRUE(manager.getSpeaker("2")->isPermanent);
    manager.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_EQ(manager.speakerIds(), (Ids{"2", "9"}));
    // Once its flag is revoked, "9" no longer survives the catch-all removal, while "2" stays
    // permanent.
    manager.revokePermanence("9");
    manager.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_EQ(manager.speakerIds(), (Ids{"2"}));
    // Passing false removes "2" even though it is permanent.
    manager.removeSpeaker("2", false);
    EXPECT_EQ(manager.speakerCount(), 0u);
    // reset() on an empty manager sets the counter back, so numbering starts again at "1".
    manager.reset();
    EXPECT_EQ(manager.assignSpeaker(direction(0), 2.0f)->id(), "1");
}

TEST_F(SpeakerManagerTest, MergingAndMergeablePairs) {
    manager.assignSpeaker(direction(0), 2.0f);                 // "1"
    manager.upsertSpeaker(request("2", direction(0, 1, 0.95f), 3.0f, 4, {RawEmbedding(Uuid::random(), direction(1), managerDate(5))}));
    // Merging "2" into "1" sums the durations (2 + 3 = 5) and the update counts (1 + 4 = 5) and
    // joins the histories (1 + 1 = 2). With no new name, the destination keeps its own.
    manager.mergeSpeaker("2", "1", std::nullopt, false);
    EXPECT_FALSE(manager.hasSpeaker("2"));
    auto merged = manager.getSpeaker("1");
    EXPECT_EQ(merged->name, "Speaker 1");
    EXPECT_FLOAT_EQ(merged->duration, 5.0f);
    EXPECT_EQ(merged->updateCount, 5);
    EXPECT_EQ(merged->rawEmbeddings.size(), 2u);

    // A permanent source stays when asked to; unknown ids and self-merges do nothing.
    manager.upsertSpeaker(request("3", direction(0), 1.0f, 1, {}, "Three", true));
    // With the default arguments a permanent source is kept, so "3" is not merged.
    manager.mergeSpeaker("3", "1");
    EXPECT_TRUE(manager.hasSpeaker("3"));
    // Passing false lets the permanent "3" be merged and removed, and the given name replaces the
    // destination's name.
    manager.mergeSpeaker("3", "1", std::string("Both"), false);
    EXPECT_FALSE(manager.hasSpeaker("3"));
    EXPECT_EQ(manager.getSpeaker("1")->name, "Both");
    // A self-merge and an unknown source leave every speaker as it was.
    manager.mergeSpeaker("1", "1", std::nullopt, false);
    manager.mergeSpeaker("nobody", "1", std::nullopt, false);
    EXPECT_TRUE(manager.hasSpeaker("1"));

    // Pairs follow text order of the ids ("10" < "2" < "3"); a permanent speaker is the destination.
    SpeakerManager m(0.5f, 0.2f, 1.0f, 2.0f, clock);
    // "2", "10" and "3" point the same way, so every pair of them is mergeable. "4" is orthogonal
    // at distance 1 and appears in no pair.
    for (const char* id : {"2", "10", "3"}) m.upsertSpeaker(request(id, direction(0), 1));
    m.upsertSpeaker(request("4", direction(7), 1));
    using P = SpeakerManager::MergePair;
    // Each pair names the later id in text order first and the earlier one second, and the list is
    // sorted in that same order.
    EXPECT_EQ(m.findMergeablePairs(), (std::vector<P>{{"2", "10"}, {"3", "10"}, {"3", "2"}}));
    m.makeSpeakerPermanent("2");
    // A permanent speaker is always the second element of its pair, so ("2", "10") turns into
    // ("10", "2").
    EXPECT_EQ(m.findMergeablePairs(), (std::vector<P>{{"10", "2"}, {"3", "10"}, {"3", "2"}}));
    m.makeSpeakerPermanent("10");
    // Two permanent speakers are left out by default. Passing false on the next line brings the
    // pair back, with "2" still second.
    EXPECT_EQ(m.findMergeablePairs(), (std::vector<P>{{"3", "10"}, {"3", "2"}}));
    EXPECT_EQ(m.findMergeablePairs(std::nullopt, false), (std::vector<P>{{"10", "2"}, {"3", "10"}, {"3", "2"}}));
    // A limit of 0 yields no pairs even for identical directions, so the pair test is strictly
    // below the limit.
    EXPECT_TRUE(m.findMergeablePairs(0.0f).empty());
}

TEST_F(SpeakerManagerTest, PruningReassignmentAndStats) {
    manager.upsertSpeaker(request("1", {1}, 1.5f, 1));
    manager.upsertSpeaker(request("2", {1}, 2.5f, 30));
    // Both speakers have no history. Their update counts of 1 and 30 give the confidence traced in
    // the comment.
    auto stats = manager.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(stats.totalDuration, 4.0f);
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1.0f);  // min(1, 15.5 / 10)
    EXPECT_EQ(stats.speakersWithHistory, 0);

    const auto segment = Uuid::random();
    const RawEmbedding entry(segment, {1}, managerDate(3));
    manager.upsertSpeaker(request("3", {1}, 1.0f, 2, {entry}));
    manager.upsertSpeaker(request("4", {1}, 1.0f, 1));
    stats = manager.getGlobalSpeakerStats();
    EXPECT_FLOAT_EQ(stats.averageConfidence, 0.85f);  // (1 + 30 + 2 + 1) / 4 / 10
    EXPECT_EQ(stats.speakersWithHistory, 1);
    // The destination "nobody" does not exist, so the call fails.
    EXPECT_FALSE(manager.reassignSegment(segment, "3", "nobody"));
    // No speaker holds a random segment id, so this call fails as well.
    EXPECT_FALSE(manager.reassignSegment(Uuid::random(), "3", "4"));
    // Moving a segment to the speaker that already holds it reports success and leaves the history
    // as it was.
    EXPECT_TRUE(manager.reassignSegment(segment, "3", "3"));
    EXPECT_EQ(manager.getSpeaker("3")->rawEmbeddings, (std::vector<RawEmbedding>{entry}));
    const auto before = manager.getSpeaker("4")->currentEmbedding;
    // The entry moves from "3" to "4" unchanged. The target's embedding and update count do not
    // change, so reassignment only moves history.
    EXPECT_TRUE(manager.reassignSegment(segment, "3", "4"));
    EXPECT_TRUE(manager.getSpeaker("3")->rawEmbeddings.empty());
    EXPECT_EQ(manager.getSpeaker("4")->rawEmbeddings, (std::vector<RawEmbedding>{entry}));
    EXPECT_EQ(manager.getSpeaker("4")->currentEmbedding, before);
    EXPECT_EQ(manager.getSpeaker("4")->updateCount, 1);

    // Interval 0: everything updated before now goes, permanent ones too when not kept.
    manager.makeSpeakerPermanent("1");
    clock->advance(1);
    manager.upsertSpeaker(request("5", {1}, 1.0f));  // updated now
    // The clock now reads 1001, so speakers last updated before 1000.5 go. "1" is permanent and is
    // kept by default; "5" was updated at 1001.
    manager.removeSpeakersInactive(0.5);
    EXPECT_EQ(manager.speakerIds(), (Ids{"1", "5"}));
    // With interval 0 and permanence not kept, "1" goes. "5", updated exactly at the current time,
    // stays, so only updates strictly before the cutoff count as inactive.
    manager.removeSpeakersInactive(0.0, false);
    EXPECT_EQ(manager.speakerIds(), (Ids{"5"}));
    // The date overload prunes against a fixed date; 2000 is later than every update here.
    manager.removeSpeakersInactive(managerDate(2000), false);
    EXPECT_EQ(manager.speakerCount(), 0u);
    stats = manager.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 0);
    // With no speakers the average confidence is 0 rather than the result of a division by zero.
    EXPECT_FLOAT_EQ(stats.averageConfidence, 0.0f);

    manager.upsertSpeaker(request("a", {1}, 1.0f, 1));
    manager.upsertSpeaker(request("b", {1}, 1.0f, 2));
    // The update counts 1 and 2 average to 1.5, and 1.5 / 10 = 0.15, which is below the cap of 1.
    EXPECT_FLOAT_EQ(manager.getGlobalSpeakerStats().averageConfidence, 0.15f);
}

}  // namespace
}  // namespace sonavex
