// The application's shared value types: the transcript word's JSON form and the raw values of the choices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"

using namespace corvane;
using nlohmann::json;

// The toJson object's key count shows whether the optional timing flag was written: six keys when
// it is empty, seven when it holds a value.
TEST(TranscriptWord, OptionalTimingFlagDecidesTheKeyCount) {
    // The timing flag starts empty, so toJson must leave out the "approximateTiming" key
    // altogether rather than write false.
    TranscriptWord word{1.25, 1.5, "hello,", "You", false, "mic", std::nullopt};
    json plain = word.toJson();
    EXPECT_EQ(plain.size(), 6u);
    EXPECT_FALSE(plain.contains("approximateTiming"));
    EXPECT_EQ(TranscriptWord::fromJson(plain), word);

    // Both true and false are tried, because a flag that holds false must still be written and
    // read back as a value, not dropped.
    for (bool flag : {true, false}) {
        word.approximateTiming = flag;
        json full = word.toJson();
        EXPECT_EQ(full.size(), 7u);
        EXPECT_EQ(full["approximateTiming"], flag);
        const auto back = TranscriptWord::fromJson(full);
        EXPECT_EQ(back, word);
        // A word decoded without the key differs from one decoded with false, so the optional
        // keeps three states through a round trip.
        EXPECT_NE(back, TranscriptWord::fromJson(plain));  // absent equals only absent
    }
}

TEST(TranscriptWord, DecodingRequiresTheSixKeysWithTheirTypes) {
    // "start" is the integer 0 here, so an integer is accepted where a number is expected.
    const json good = {{"start", 0}, {"end", 0.5}, {"text", "a"}, {"speaker", "Speaker 1"},
                       {"uncertain", true}, {"stream", "remote"}};
    EXPECT_EQ(TranscriptWord::fromJson(good).end, 0.5);
    // EXPECT_FALSE on the optional checks that it is empty when the key is absent, not that it
    // holds false.
    EXPECT_FALSE(TranscriptWord::fromJson(good).approximateTiming);
    for (const char* key : {"start", "end", "text", "speaker", "uncertain", "stream"}) {
        json missing = good;
        missing.erase(key);
        EXPECT_THROW(TranscriptWord::fromJson(missing), DecodingError) << key;
    }
    // Each of these is the wrong JSON type, including 1 for a boolean and null for a string; an
    // optional key that is present must still be a boolean.
    for (const auto& [key, bad] : std::vector<std::pair<std::string, json>>{
             {"start", "0"}, {"text", 1}, {"uncertain", 1}, {"stream", nullptr}, {"approximateTiming", "yes"}}) {
        json wrong = good;
        wrong[key] = bad;
        EXPECT_THROW(TranscriptWord::fromJson(wrong), DecodingError) << key;
    }
    // Input that is not an object fails with DecodingError too, not with some other exception.
    EXPECT_THROW(TranscriptWord::fromJson(json::array()), DecodingError);
}

TEST(SharedTypes, RawValuesTitlesAndCaseOrder) {
    // An unknown raw value yields an empty result rather than a fallback case.
    EXPECT_FALSE(RecapDestination::fromRawValue("T3"));
    // A display title is not accepted as a raw value; only fromTitle maps titles back to cases.
    EXPECT_FALSE(RecapDestination::fromRawValue("ChatGPT"));
    EXPECT_EQ(RecapDestination::fromTitle("ChatGPT"), RecapDestination::chatgpt);
    EXPECT_EQ(RecapDestination(RecapDestination::chatgpt).bundleIdentifier(), "com.openai.codex");
    EXPECT_EQ(RecapDestination::allCases()[1].title(), "Claude Desktop");
    // Every case survives rawValue then fromRawValue, so each raw value is distinct and
    // recognised.
    for (auto d : RecapDestination::allCases()) EXPECT_EQ(RecapDestination::fromRawValue(d.rawValue()), d);

    EXPECT_EQ(MeetingShortcut::allCases()[3].title(), "Keypad + only");
    for (auto s : MeetingShortcut::allCases()) EXPECT_EQ(MeetingShortcut::fromRawValue(s.rawValue()), s);
    EXPECT_FALSE(MeetingShortcut::fromRawValue("fnspace"));
    EXPECT_EQ(ShortcutAccess::fromRawValue("permissionRequired"), ShortcutAccess::permissionRequired);
    EXPECT_FALSE(ShortcutAccess::fromRawValue("disabledForTest"));
}

TEST(SharedTypes, TranscriptionModeLoadsFrontierOnlyFromTheExactText) {
    MemorySettings settings;
    EXPECT_EQ(loadTranscriptionMode(settings), TranscriptionMode::standard);
    // Different case, a leading space, empty text and "standard" all fall back to standard.
    for (const char* other : {"Frontier", " frontier", "", "standard"}) {
        settings.setString("transcriptionMode", other);
        EXPECT_EQ(loadTranscriptionMode(settings), TranscriptionMode::standard) << other;
    }
    // A boolean stored under the same key also yields standard, so a value of the wrong type falls
    // back instead of failing.
    settings.setBoolean("transcriptionMode", true);
    EXPECT_EQ(loadTranscriptionMode(settings), TranscriptionMode::standard);
    settings.setString("transcriptionMode", "frontier");
    EXPECT_EQ(loadTranscriptionMode(settings), TranscriptionMode::frontier);
}
