// The Frontier mode's language check (scripted probabilities, and CLD2 itself on clear paragraphs) and the
// alignment of Canary's text to Parakeet's timed words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvaneRecorder/speech/FrontierAlignment.hpp"
#include "Platform/desktop/LanguageRecognizer.hpp"
#include "tests/support/app/SpeechFixtures.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using platform::desktop::LanguageHypothesis;

// Builds a Parakeet-style word; it is marked uncertain only for the default speaker "Remote
// unknown", and its stream is "mic" only for "You" and "remote" for any other speaker.
TranscriptWord word(const std::string& text, double start, double end, const std::string& speaker = "Remote unknown") {
    TranscriptWord w;
    w.start = start;
    w.end = end;
    w.text = text;
    w.speaker = speaker;
    w.uncertain = speaker == "Remote unknown";
    w.stream = speaker == "You" ? "mic" : "remote";
    return w;
}

// The text and times one aligned word must have; when inserted is set, the word must come back
// uncertain with approximateTiming holding true, and otherwise approximateTiming must be absent.
struct Expected {
    std::string text;
    double start, end;
    bool inserted;  // uncertain with approximate timing
};

// Stops the test at once on a refused alignment or a wrong word count, then compares each word;
// times use EXPECT_DOUBLE_EQ, so interpolated halves such as 1.5 must come out exactly and not
// merely close.
void expectAligned(const std::optional<std::vector<TranscriptWord>>& result, const std::vector<Expected>& expected) {
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("word " + std::to_string(i));
        const auto& got = (*result)[i];
        EXPECT_EQ(got.text, expected[i].text);
        EXPECT_DOUBLE_EQ(got.start, expected[i].start);
        EXPECT_DOUBLE_EQ(got.end, expected[i].end);
        // Matched words are not checked for uncertain here, since they carry the Parakeet word's
        // own flag.
        if (expected[i].inserted) {
            EXPECT_TRUE(got.uncertain);
            EXPECT_EQ(got.approximateTiming, std::optional<bool>(true));
        } else {
            EXPECT_FALSE(got.approximateTiming.has_value());
        }
    }
}

// ---- Alignment -----------------------------------------------------------------------------------------------------

TEST(FrontierAlign, MatchedWordsKeepTimesAndFlagsAndTakeCanarysSpelling) {
    // Both words belong to "You", so they start certain and on "mic"; after alignment they must
    // keep those values while the text takes Canary's capitals and punctuation.
    const std::vector<TranscriptWord> words{word("hello", 0.0, 0.5, "You"), word("world", 0.6, 1.0, "You")};
    const auto result = FrontierAlignment::align("Hello, world.", words);
    expectAligned(result, {{"Hello,", 0.0, 0.5, false}, {"world.", 0.6, 1.0, false}});
    EXPECT_EQ((*result)[0].speaker, "You");
    EXPECT_FALSE((*result)[0].uncertain);
    EXPECT_EQ((*result)[1].stream, "mic");
}

TEST(FrontierAlign, UnmatchedCanaryWordsAreInterpolated) {
    struct Case {
        const char* name;
        std::vector<TranscriptWord> words;
        const char* canary;
        std::vector<Expected> expected;
    };
    // Worked cases: two inserted words between a (ends 1) and c (starts 2) split the one-second
    // gap into 1–1.5 and 1.5–2; x and y before the first match q (starts 3) start at the first
    // Parakeet word's start, 1, giving 1–2 and 2–3; z after r (ends 4) runs to the last word's
    // end, 6; in the tie, b matches, so a runs from b's end 3 to the last end 3; a gap from 2 back
    // to 1 gives b the zero-length 2–2.
    const Case cases[] = {
        {"one word between two matches",
         {word("a", 0, 1), word("c", 2, 3)},
         "a b c",
         {{"a", 0, 1, false}, {"b", 1, 2, true}, {"c", 2, 3, false}}},
        {"two words split the gap in halves",
         {word("a", 0, 1), word("c", 2, 3)},
         "a b1 b2 c",
         {{"a", 0, 1, false}, {"b1", 1, 1.5, true}, {"b2", 1.5, 2, true}, {"c", 2, 3, false}}},
        {"words before the first match start at the first Parakeet word",
         {word("p", 1, 2), word("q", 3, 4), word("r", 5, 6)},
         "x y q r",
         {{"x", 1, 2, true}, {"y", 2, 3, true}, {"q", 3, 4, false}, {"r", 5, 6, false}}},
        {"words after the last match end at the last Parakeet word",
         {word("q", 1, 2), word("r", 3, 4), word("s", 5, 6)},
         "q r z",
         {{"q", 1, 2, false}, {"r", 3, 4, false}, {"z", 4, 6, true}}},
        {"a word written differently is replaced in place",
         {word("the", 0, 1), word("cat", 1, 2), word("sat", 2, 3)},
         "the kat sat",
         {{"the", 0, 1, false}, {"kat", 1, 2, true}, {"sat", 2, 3, false}}},
        {"punctuation-only words never match and are left out",
         {word("hello", 0, 1), word(",", 1, 1.2), word("world", 2, 3)},
         "hello , world",
         {{"hello", 0, 1, false}, {",", 1, 2, true}, {"world", 2, 3, false}}},
        {"on a tie the Parakeet word is skipped",
         {word("a", 0, 1), word("b", 2, 3)},
         "b a",
         {{"b", 2, 3, false}, {"a", 3, 3, true}}},
        {"a reversed span has no length",
         {word("a", 0, 2), word("c", 1, 3)},
         "a b c",
         {{"a", 0, 2, false}, {"b", 2, 2, true}, {"c", 1, 3, false}}},
        {"line breaks and tabs separate tokens",
         {word("a", 0, 1), word("b", 1, 2)},
         "\ta\n\nb ",
         {{"a", 0, 1, false}, {"b", 1, 2, false}}},
    };
    // Each case is traced by its name, so a failure names the rule it broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectAligned(FrontierAlignment::align(c.canary, c.words), c.expected);
    }
}

// Inserted words copy speaker and stream from a neighbouring Parakeet word: b takes c's "Speaker
// 2", and e, after the last match, takes d's "Speaker 3" and its "remote" stream, which word() set
// from the default speaker.
TEST(FrontierAlign, InsertedWordsCopyTheirTemplate) {
    std::vector<TranscriptWord> words{word("a", 0, 1), word("c", 2, 3), word("d", 4, 5)};
    words[1].speaker = "Speaker 2";
    words[2].speaker = "Speaker 3";
    const auto result = FrontierAlignment::align("a b c d e", words);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 5u);
    EXPECT_EQ((*result)[1].speaker, "Speaker 2");  // the word it stands before
    EXPECT_EQ((*result)[4].speaker, "Speaker 3");  // after the last match: the last word
    EXPECT_EQ((*result)[4].stream, "remote");
}

TEST(FrontierAlign, RefusesTextsThatShareTooLittleOrAreOutOfBounds) {
    const std::vector<TranscriptWord> five{word("a", 0, 1), word("b", 1, 2), word("c", 2, 3), word("d", 3, 4),
                                           word("e", 4, 5)};
    // With five Parakeet words and five Canary tokens, one shared word is refused and two, 40 %,
    // are accepted, so the share must reach 40 %.
    EXPECT_FALSE(FrontierAlignment::align("a x y z w", five));  // 1 of 5
    EXPECT_TRUE(FrontierAlignment::align("a b y z w", five));   // 2 of 5 is exactly 40 %
    // An empty Parakeet list is refused even though the text has tokens.
    EXPECT_FALSE(FrontierAlignment::align("a b", std::vector<TranscriptWord>(five.begin(), five.begin())));
    EXPECT_FALSE(FrontierAlignment::align("", five));
    EXPECT_FALSE(FrontierAlignment::align(" \n ", five));

    // With w0 to w256 as Canary text against w0 to w255, the 257-token text is refused; cutting it
    // at "w256" leaves 256 tokens, which are accepted, and 257 Parakeet words are refused even
    // against a two-word text.
    std::string tokens257;
    std::vector<TranscriptWord> words256;
    for (int i = 0; i < 257; ++i) tokens257 += "w" + std::to_string(i) + " ";
    for (int i = 0; i < 256; ++i) words256.push_back(word("w" + std::to_string(i), i, i + 1));
    EXPECT_FALSE(FrontierAlignment::align(tokens257, words256));
    const auto accepted = FrontierAlignment::align(tokens257.substr(0, tokens257.rfind("w256")), words256);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->size(), 256u);
    words256.push_back(word("w256", 256, 257));
    EXPECT_FALSE(FrontierAlignment::align("w0 w1", words256));
}

// Keys are lower-cased and keep only letters and digits, so "Don't!" and "dont" match, non-ASCII
// capitals are lowered, and a lone dash gives an empty key; a combining mark after a letter is
// kept with it rather than dropped.
TEST(FrontierAlign, WordKeysKeepOnlyLettersAndNumbers) {
    EXPECT_EQ(FrontierAlignment::wordKey("Don't!"), "dont");
    EXPECT_EQ(FrontierAlignment::wordKey("ÄRGER,"), "ärger");
    EXPECT_EQ(FrontierAlignment::wordKey("2024-05"), "202405");
    EXPECT_EQ(FrontierAlignment::wordKey("—"), "");
    EXPECT_EQ(FrontierAlignment::wordKey("Cafe\xCC\x81"), "cafe\xCC\x81");  // the accent stays with its letter
}

// ---- Language --------------------------------------------------------------------------------------------------------

TEST(FrontierLanguage, NeedsOneConfidentLanguageForTheWholeText) {
    // Four sentences: two English ones, a German one of five words, and "Ja gut." of two words;
    // only the whole text and the sentences of three or more words are judged.
    const std::string text = "We met today to plan the launch. Das ist eine gute Idee. Ja gut. We agreed on dates.";
    struct Case {
        const char* name;
        std::optional<LanguageHypothesis> whole;
        std::optional<LanguageHypothesis> german;   // the German sentence of five words
        std::optional<LanguageHypothesis> shortDe;  // "Ja gut." (two words)
        std::optional<std::string> expected;
    };
    const LanguageHypothesis en{"en", 0.95};
    // Read together, the cases show a threshold of 0.8 on both sides: the whole text must reach it
    // (0.79 refused, 0.8 accepted), and a longer sentence in another language counts only at 0.8
    // or more (0.79 ignored, 0.8 makes the text mixed).
    const Case cases[] = {
        {"confident English, German sentence not confident", en, LanguageHypothesis{"de", 0.79},
         LanguageHypothesis{"de", 0.99}, "en"},
        {"a confident German sentence makes it mixed", en, LanguageHypothesis{"de", 0.8}, std::nullopt, std::nullopt},
        {"a two-word sentence does not count", en, en, LanguageHypothesis{"de", 0.99}, "en"},
        {"whole text at 0.79", LanguageHypothesis{"en", 0.79}, en, en, std::nullopt},
        {"whole text at exactly 0.8", LanguageHypothesis{"en", 0.8}, en, en, "en"},
        {"no hypothesis", std::nullopt, en, en, std::nullopt},
        {"sentences without a hypothesis do not count", en, std::nullopt, std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted recognizer answers each listed text as set and gives the fallback, English
        // at 0.95, for any other text, such as the two English sentences.
        testsupport::ScriptedLanguageRecognizer recognizer;
        recognizer.fallback = en;
        recognizer.answers[text] = c.whole;
        recognizer.answers["Das ist eine gute Idee."] = c.german;
        recognizer.answers["Ja gut."] = c.shortDe;
        EXPECT_EQ(FrontierAlignment::language(text, recognizer), c.expected);
    }
    // The whole text first, then the sentences of three or more words; short sentences are not asked about.
    testsupport::ScriptedLanguageRecognizer recognizer;
    recognizer.fallback = en;
    FrontierAlignment::language(text, recognizer);
    // Four questions: the whole text, then the two English sentences and the German one; "Ja gut."
    // is never asked, and each sentence is asked with the trailing space the sentence break leaves
    // on it.
    const auto asked = recognizer.asked();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], text);
    EXPECT_EQ(asked[2], "Das ist eine gute Idee. ");
}

TEST(FrontierLanguage, SentencesFollowIcuBreakRules) {
    // Sentence breaks keep the trailing space with each sentence, and a last sentence without a
    // full stop is still returned; empty text gives no sentences.
    EXPECT_EQ(platform::desktop::sentences(""), std::vector<std::string>{});
    EXPECT_EQ(platform::desktop::sentences("One two. Three four? Five"),
              (std::vector<std::string>{"One two. ", "Three four? ", "Five"}));
}

TEST(FrontierLanguage, Cld2NamesClearParagraphs) {
    // Runs the real CLD2 recognizer, so the paragraphs are long and clear enough for it to reach
    // the same 0.8 the language rule requires.
    const auto& recognizer = platform::desktop::LanguageRecognizer::standard();
    const std::string english =
        "The meeting started with a short review of last week's results. Everyone agreed that the new schedule "
        "works better for the team, and we decided to keep it for the rest of the quarter.";
    const std::string german =
        "Die Besprechung begann mit einem kurzen Rückblick auf die Ergebnisse der letzten Woche. Alle waren sich "
        "einig, dass der neue Zeitplan für das Team besser funktioniert, und wir haben beschlossen, ihn beizubehalten.";
    const auto en = recognizer.dominantLanguage(english);
    ASSERT_TRUE(en);
    EXPECT_EQ(en->code, "en");
    EXPECT_GE(en->probability, 0.8);
    const auto de = recognizer.dominantLanguage(german);
    ASSERT_TRUE(de);
    EXPECT_EQ(de->code, "de");
    EXPECT_GE(de->probability, 0.8);
    EXPECT_EQ(FrontierAlignment::language(english), "en");
    EXPECT_EQ(FrontierAlignment::language(german), "de");
    // An English paragraph with a German sentence of several words is mixed.
    EXPECT_EQ(FrontierAlignment::language(english + " " + german), std::nullopt);
    // Nothing to name, and bytes that are not UTF-8.
    EXPECT_FALSE(recognizer.dominantLanguage(""));
    // Bytes that are not valid UTF-8 give no hypothesis at all rather than a low-confidence one.
    EXPECT_FALSE(recognizer.dominantLanguage("\xFF\xFE broken \xC3"));
}

}  // namespace
}  // namespace corvane
