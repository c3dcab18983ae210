// Speaker records: construction, the bounded history and its mean, segment updates, merges, snapshots, JSON form.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/system/Clock.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/diarization/clustering/Speaker.hpp"

namespace sonavex {
namespace {

using platform::Uuid;

// Turns seconds since the clock epoch into a SpeakerDate. The fixture clock is built with 5000 as
// its second argument, which is the value that defaulted dates take.
SpeakerDate at(double seconds) { return SpeakerDate(std::chrono::duration<double>(seconds)); }

// Scales a vector to unit length, summing in double, to build expected embeddings. Callers pass
// only vectors that are not zero.
std::vector<float> unit(std::vector<float> v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
    return v;
}

// Checks the length first and then each component within 1e-6. The label and index go into the
// failure message.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const char* what = "") {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << " [" << i << "]";
}

// A history entry with a distinct id and time.
RawEmbedding entry(int n, std::vector<float> v = {1, 0}) { return RawEmbedding(Uuid::random(), v, at(1000 + n)); }

class SpeakerRecords : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(0.0, 5000.0);
    // Dates are not given, so createdAt and updatedAt come from the fixture clock. The default {3,
    // 4} is normalised on construction.
    Speaker make(std::vector<float> embedding = {3, 4}) {
        return Speaker("1", "Ann", embedding, 2.0f, std::nullopt, std::nullopt, false, clock);
    }
};

TEST_F(SpeakerRecords, ConstructionDefaultsAndNormalisation) {
    // A missing id becomes a random UUID in its upper-case text form. A missing name falls back to
    // that id, and both dates come from the clock.
    const Speaker anonymous(std::nullopt, std::nullopt, {3, 4}, 1.5f, std::nullopt, std::nullopt, false, clock);
    ASSERT_TRUE(Uuid::fromString(anonymous.id()).has_value());
    EXPECT_EQ(Uuid::fromString(anonymous.id())->uuidString(), anonymous.id());  // upper-case text
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_EQ(anonymous.createdAt, at(5000));
    EXPECT_EQ(anonymous.updatedAt, anonymous.createdAt);
    expectNear(anonymous.currentEmbedding, {0.6f, 0.8f});
    EXPECT_EQ(anonymous.updateCount, 1);
    EXPECT_TRUE(anonymous.rawEmbeddings.empty());

    // A zero vector is kept as zeros and an empty one stays empty; neither can be normalised.
    EXPECT_EQ(Speaker("a", std::nullopt, {0, 0, 0}, 0).currentEmbedding, std::vector<float>(3, 0.0f));
    EXPECT_TRUE(Speaker("a", std::nullopt, {}, 0).currentEmbedding.empty());
    const Speaker dated("b", "B", {1}, 0, at(10), at(20), true);
    EXPECT_EQ(dated.createdAt, at(10));
    EXPECT_EQ(dated.updatedAt, at(20));
    EXPECT_TRUE(dated.isPermanent);
    // Identity is the id alone.
    EXPECT_EQ(Speaker("x", "one", {1}, 1), Speaker("x", "two", {0, 1}, 9));
    EXPECT_NE(Speaker("x", "one", {1}, 1), Speaker("y", "one", {1}, 1));
    // The hash is derived from the id only, so speakers that differ in everything else hash the
    // same.
    EXPECT_EQ(std::hash<Speaker>{}(Speaker("x", "one", {1}, 1)), std::hash<Speaker>{}(Speaker("x", "two", {2}, 2)));
}

TEST_F(SpeakerRecords, HistoryGateCapacityAndMean) {
    auto speaker = make();
    // Advancing the clock makes any change to updatedAt visible.
    clock->advance(10);
    // At or below the energy floor (a sum of squares of 0.01 or less, or NaN): nothing changes, not even updatedAt.
    speaker.addRawEmbedding(RawEmbedding::stored(Uuid::random(), {0.06f, 0.08f}, at(1)));
    speaker.addRawEmbedding(RawEmbedding::stored(Uuid::random(), {std::nanf(""), 1.0f}, at(1)));
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.updatedAt, at(5000));

    speaker.addRawEmbedding(entry(0, {1, 0}));
    speaker.addRawEmbedding(entry(1, {0, 1}));
    // The three-element entry is still stored, but the mean only takes entries as long as the
    // first one, which leaves unit((1, 1)).
    speaker.addRawEmbedding(entry(2, {1, 0, 0}));  // another length: left out of the mean
    expectNear(speaker.currentEmbedding, unit({1, 1}));
    EXPECT_EQ(speaker.updatedAt, at(5010));

    speaker.rawEmbeddings.clear();
    // Fifty entries fill the history. The 51st drops the front, so the old second entry moves to
    // the front and the newest, at 1050, is at the back.
    for (int i = 0; i < 50; ++i) speaker.addRawEmbedding(entry(i));
    const auto second = speaker.rawEmbeddings[1].segmentId();
    speaker.addRawEmbedding(entry(50));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId(), second);
    EXPECT_EQ(speaker.rawEmbeddings.back().timestamp(), at(1050));
}

TEST_F(SpeakerRecords, RemovingEntries) {
    auto speaker = make();
    const auto only = entry(0, {0, 1});
    speaker.addRawEmbedding(only);
    const auto before = speaker.currentEmbedding;
    // An unknown segment id returns nothing and leaves the history and the embedding as they were.
    EXPECT_FALSE(speaker.removeRawEmbedding(Uuid::random()).has_value());
    const auto removed = speaker.removeRawEmbedding(only.segmentId());
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, only);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.currentEmbedding, before);  // nothing left to average

    // The first of two entries with one segment id goes; the mean follows the rest.
    const auto twice = Uuid::random();
    // The same segment id may appear twice in the history.
    speaker.addRawEmbedding(RawEmbedding(twice, {1, 0}, at(1)));
    speaker.addRawEmbedding(RawEmbedding(twice, {0, 1}, at(2)));
    speaker.removeRawEmbedding(twice);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    EXPECT_EQ(speaker.rawEmbeddings[0].timestamp(), at(2));
    expectNear(speaker.currentEmbedding, {0, 1});
}

TEST_F(SpeakerRecords, SegmentUpdatesBlendTheMeanWithTheNewVector) {
    auto speaker = make({1, 0});
    speaker.addRawEmbedding(entry(0, {1, 0}));
    clock->advance(3);
    // The duration grows 2 + 1.5 = 3.5 and the count 1 + 1 = 2. {0, 2} is stored normalised as {0,
    // 1}, and the 0.9 weight goes to the history mean.
    speaker.updateMainEmbedding(1.5f, {0, 2}, Uuid::random(), 0.9f);
    // Mean of (1,0) and (0,1) normalised, blended 0.9 / 0.1 with (0,1), normalised.
    const float m = 1.0f / std::sqrt(2.0f);
    expectNear(speaker.currentEmbedding, unit({0.9f * m, 0.9f * m + 0.1f}));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);
    expectNear(speaker.rawEmbeddings.back().embedding(), {0, 1});
    EXPECT_FLOAT_EQ(speaker.duration, 3.5f);
    EXPECT_EQ(speaker.updateCount, 2);
    EXPECT_EQ(speaker.updatedAt, at(5003));

    // Below the energy floor: nothing at all, not even the duration.
    speaker.updateMainEmbedding(4.0f, {0.05f, 0.05f}, Uuid::random(), 0.9f);
    EXPECT_FLOAT_EQ(speaker.duration, 3.5f);
    EXPECT_EQ(speaker.updateCount, 2);

    // Another length: the history grows and is averaged (over entries as long as the first), the blend is skipped,
    // and time, updatedAt and the count still move.
    auto other = make({1, 0});
    // The first history entry is three long, so the later two-long update is stored but left out
    // of the mean. The blend is skipped and the duration still grows 2 + 1 = 3.
    other.addRawEmbedding(entry(0, {0, 0, 1}));
    clock->advance(1);
    other.updateMainEmbedding(1.0f, {1, 0}, Uuid::random(), 0.9f);
    EXPECT_EQ(other.rawEmbeddings.size(), 2u);
    expectNear(other.currentEmbedding, {0, 0, 1});
    EXPECT_FLOAT_EQ(other.duration, 3.0f);
    EXPECT_EQ(other.updateCount, 2);
    EXPECT_EQ(other.updatedAt, at(5004));
}

TEST_F(SpeakerRecords, MergingKeepsTheNewestFifty) {
    auto a = make();
    auto b = Speaker("2", "Bob", {0, 1}, 3.0f, at(1), at(1), true, clock);
    // a holds times 1000 to 1058 and b holds 1001 to 1059. b is also permanent and has its own
    // dates.
    for (int i = 0; i < 30; ++i) a.addRawEmbedding(entry(2 * i, {1, 0}));      // even times
    for (int i = 0; i < 30; ++i) b.addRawEmbedding(entry(2 * i + 1, {0, 1}));  // odd times
    a.isPermanent = false;
    b.updateCount = 7;
    const auto createdAt = a.createdAt;
    clock->advance(60);
    // The 60 combined entries are sorted newest first and cut to 50, from 1059 down to 1010. a
    // keeps its id, name, createdAt and permanence. The durations add to 2 + 3 = 5, the counts to
    // 1 + 7 = 8, and updatedAt becomes the current time, 5060.
    a.mergeWith(b);
    ASSERT_EQ(a.rawEmbeddings.size(), 50u);
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(a.rawEmbeddings[i].timestamp(), at(1059 - static_cast<double>(i))) << i;
    EXPECT_EQ(a.name, "Ann");
    EXPECT_EQ(a.id(), "1");
    EXPECT_EQ(a.createdAt, createdAt);
    EXPECT_FALSE(a.isPermanent);
    EXPECT_FLOAT_EQ(a.duration, 5.0f);
    EXPECT_EQ(a.updateCount, 8);
    EXPECT_EQ(a.updatedAt, at(5060));
    // The kept range 1010 to 1059 holds 25 even and 25 odd times, so the mean points evenly
    // between both axes.
    expectNear(a.currentEmbedding, unit({1, 1}));  // 25 of each

    // The list is newest first now, so the next entry at capacity drops the newest.
    a.addRawEmbedding(entry(100));
    EXPECT_EQ(a.rawEmbeddings.front().timestamp(), at(1058));

    // Short lists keep their concatenated order; a given name replaces the old one.
    auto c = make();
    c.addRawEmbedding(entry(5));
    auto d = make();
    d.addRawEmbedding(entry(1));
    // Two entries fit within the capacity, so they stay in concatenated order, the destination's
    // first, rather than being sorted.
    c.mergeWith(d, std::string("Cleo"));
    EXPECT_EQ(c.rawEmbeddings[0].timestamp(), at(1005));
    EXPECT_EQ(c.rawEmbeddings[1].timestamp(), at(1001));
    EXPECT_EQ(c.name, "Cleo");
}

TEST(SendableSpeaker, IdsLabelsAndEquality) {
    struct Case {
        const char* id;
        std::optional<int64_t> value;
    };
    // A decimal id with an optional "+" and leading zeros becomes its int64 value. An overflowing,
    // empty, padded, suffixed, sign-only or UUID id has no such value.
    const Case cases[] = {{"7", 7},
                          {"+7", 7},
                          {"007", 7},
                          {"-3", -3},
                          {"9223372036854775807", INT64_MAX},
                          {"-9223372036854775808", INT64_MIN},
                          {"9223372036854775808", std::nullopt},
                          {"", std::nullopt},
                          {" 7", std::nullopt},
                          {"7a", std::nullopt},
                          {"+", std::nullopt},
                          {"+-7", std::nullopt},
                          {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt}};
    for (const auto& c : cases) {
        const Speaker speaker(c.id, "n", {1}, 1);
        const auto snapshot = speaker.toSendable();
        if (c.value) {
            EXPECT_EQ(snapshot.id(), *c.value) << c.id;
        } else {
            // An id that cannot be parsed still gives a non-negative number, and it is the same
            // number the SendableSpeaker constructor gives for that speaker.
            EXPECT_GE(snapshot.id(), 0) << c.id;
            EXPECT_EQ(snapshot.id(), SendableSpeaker(speaker).id()) << c.id;
        }
    }
    // An empty name makes the label "Speaker #" plus the numeric id. The embedding {2, 0} is
    // normalised to {1, 0}.
    const Speaker twelve("12", "", {2, 0}, 4.5f, SpeakerDate{}, SpeakerDate{});
    const auto snapshot = twelve.toSendable();
    EXPECT_EQ(snapshot.label(), "Speaker #12");
    EXPECT_EQ(snapshot.mainEmbedding(), (std::vector<float>{1, 0}));
    EXPECT_FLOAT_EQ(snapshot.duration(), 4.5f);
    EXPECT_EQ(SendableSpeaker(12, "Zoe", 0, {}, {}, {}).label(), "Zoe");
    // These snapshots differ in every argument after the name but still compare equal, while a
    // different name makes them unequal.
    EXPECT_EQ(SendableSpeaker(1, "a", 1, {1}, {}, {}), SendableSpeaker(1, "a", 2, {}, at(5), at(5)));
    EXPECT_NE(SendableSpeaker(1, "a", 1, {}, {}, {}), SendableSpeaker(1, "b", 1, {}, {}, {}));
}

TEST(SpeakerJson, RoundTripAndStrictDecoding) {
    Speaker speaker("3", "Dee", {0.6f, 0.8f}, 2.25f, at(1700000000.125), at(1700000001.5), true);
    speaker.rawEmbeddings = {RawEmbedding(Uuid::random(), {1, 0}, at(1700000000.75)),
                             RawEmbedding::stored(Uuid::random(), {0.3f, 0.1f}, at(12.5))};
    // Changing the field directly skips normalisation, so the round trip has to keep {0.1, 0.2}
    // exactly.
    speaker.currentEmbedding = {0.1f, 0.2f};  // stored as given, not normalised
    speaker.updateCount = 4;
    const auto text = encodeJson(speaker);
    // Keys in field order.
    const char* keys[] = {"\"id\"", "\"name\"", "\"currentEmbedding\"", "\"duration\"", "\"createdAt\"",
                          "\"updatedAt\"", "\"updateCount\"", "\"rawEmbeddings\"", "\"isPermanent\""};
    size_t last = 0;
    for (const char* key : keys) {
        const auto at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, last) << key;
        last = at;
    }

    const auto decoded = decodeSpeaker(text);
    EXPECT_EQ(decoded.id(), "3");
    EXPECT_EQ(decoded.name, "Dee");
    EXPECT_EQ(decoded.currentEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(decoded.duration, 2.25f);
    EXPECT_EQ(decoded.createdAt, speaker.createdAt);
    EXPECT_EQ(decoded.updatedAt, speaker.updatedAt);
    EXPECT_EQ(decoded.updateCount, 4);
    EXPECT_EQ(decoded.rawEmbeddings, speaker.rawEmbeddings);
    EXPECT_TRUE(decoded.isPermanent);
    // Encoding the decoded speaker again gives the same text, so the encoding is lossless for
    // these values.
    EXPECT_EQ(encodeJson(decoded), text);
    EXPECT_NE(text.find("\"duration\":2.25"), std::string::npos);
    // Floats are written with their own shortest digits, so 0.1f appears as 0.1 and not as its
    // wider double expansion.
    EXPECT_NE(text.find("[0.1,0.2]"), std::string::npos);  // floats with their own shortest digits

    // A value with no JSON form is refused rather than written as null.
    auto broken = speaker;
    broken.currentEmbedding = {std::nanf("")};
    EXPECT_THROW(encodeJson(broken), platform::Error);

    // Segment ids are written upper-case and read in either case.
    auto raw = platform::json::parse(encodeJson(speaker.rawEmbeddings[0]));
    const std::string id = raw["segmentId"];
    EXPECT_EQ(id, speaker.rawEmbeddings[0].segmentId().uuidString());
    std::string lower = id;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    raw["segmentId"] = lower;
    EXPECT_EQ(decodeRawEmbedding(raw.dump()), speaker.rawEmbeddings[0]);

    // The helper passes only when decodeSpeaker throws a DecodingError of the expected kind. A
    // return without a throw is reported as a failure, and any other exception type fails the test
    // through gtest.
    auto expectDecodingError = [](const std::string& json, platform::json::DecodingError::Kind kind, const char* what) {
        try {
            decodeSpeaker(json);
            ADD_FAILURE() << what << ": expected a throw";
        } catch (const platform::json::DecodingError& error) {
            EXPECT_EQ(error.kind(), kind) << what;
        }
    };
    auto object = platform::json::parse(text);
    auto missing = object;
    missing.erase("isPermanent");
    expectDecodingError(missing.dump(), platform::json::DecodingError::Kind::keyNotFound, "missing isPermanent");
    auto wrongType = object;
    wrongType["updateCount"] = "4";
    expectDecodingError(wrongType.dump(), platform::json::DecodingError::Kind::typeMismatch, "string count");
    auto badEmbedding = object;
    badEmbedding["currentEmbedding"] = {0.1, "x"};
    expectDecodingError(badEmbedding.dump(), platform::json::DecodingError::Kind::typeMismatch, "string in embedding");
    auto badHistory = object;
    badHistory["rawEmbeddings"][0].erase("timestamp");
    expectDecodingError(badHistory.dump(), platform::json::DecodingError::Kind::keyNotFound, "entry without time");
    auto tooLarge = object;
    // 1e300 is a valid JSON number but lies outside the float range, so it counts as corrupted
    // data rather than a type mismatch.
    tooLarge["duration"] = 1e300;
    expectDecodingError(tooLarge.dump(), platform::json::DecodingError::Kind::dataCorrupted, "duration beyond float");
    auto badId = object;
    badId["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    expectDecodingError(badId.dump(), platform::json::DecodingError::Kind::dataCorrupted, "bad segment id");
}

}  // namespace
}  // namespace sonavex
