// The text services under the front ends: compiled regular expressions, spell-out and Unicode properties.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/system/Error.hpp"
#include "Platform/text/Regex.hpp"
#include "Platform/text/SpellOut.hpp"
#include "Platform/text/UnicodeProperties.hpp"

namespace {

using namespace platform::text;

TEST(Regex, ReportsGroupsInUtf16AndBytesAndMarksUnmatchedGroups) {
    Regex r("(a)|(é)(x)?");
    const std::string text = "😀é a";  // the emoji is two UTF-16 units and four bytes; é is one unit and two bytes
    auto matches = r.matches(text);
    ASSERT_EQ(matches.size(), 2u);
    const auto& first = matches[0];
    ASSERT_EQ(first.groups.size(), 4u);
    EXPECT_FALSE(first.participated(1));
    ASSERT_TRUE(first.participated(2));
    EXPECT_EQ(*first.groups[2], (RegexGroup{2, 3, 4, 6}));
    EXPECT_FALSE(first.participated(3));
    EXPECT_EQ(first.text(text, 2), "é");
    EXPECT_EQ(first.text(text, 3), "");
    EXPECT_EQ(*matches[1].groups[0], (RegexGroup{4, 5, 7, 8}));
    EXPECT_EQ(r.groupCount(), 3u);
}

// A pattern given limits stops a search that backtracks without bound ("(a+)+b" over 33 "a" and a "c" never ends)
// with RegexLimitError; within the limits it matches as without them.
TEST(Regex, LimitsStopRunawaySearches) {
    const Regex limited("(a+)+b", RegexLimits{200, 1024 * 1024});
    EXPECT_EQ(limited.matches("aab ab b").size(), 2u);
    EXPECT_EQ(limited.pattern(), "(a+)+b");
    EXPECT_THROW(limited.matches(std::string(33, 'a') + "c"), RegexLimitError);
    EXPECT_THROW(limited.firstMatch(std::string(33, 'a') + "c"), RegexLimitError);
    EXPECT_THROW(Regex("(a", RegexLimits{200, 0}), platform::Error);
}

// A pattern read from a file is bounded before it runs: its size and capture groups when it is compiled (twenty
// thousand empty groups took seconds per search, never stopped), and a search's whole work by the text's length,
// even with no per-match limit (alternatives that fail only at the end cost hundreds of operations per character
// here, and ran to the end).
TEST(Regex, FileSuppliedPatternsAreBoundedInSizeGroupsAndWork) {
    std::string emptyGroups;
    for (int i = 0; i < 20000; ++i) emptyGroups += "()";
    std::string manyGroups;
    for (int i = 0; i < 40; ++i) manyGroups += "(a)?";
    for (const std::string& pattern : {emptyGroups + "x", manyGroups}) {
        EXPECT_THROW(Regex(pattern, RegexLimits{2000, 0}), RegexLimitError) << pattern.size();
        EXPECT_NO_THROW(Regex{pattern}) << "a pattern written in code is not bounded";
    }
    try {
        Regex(emptyGroups + "x", RegexLimits{2000, 0});
    } catch (const RegexLimitError& e) {
        EXPECT_LT(std::string(e.what()).size(), 300u) << "the error text quotes only the start of the pattern";
    }

    std::string alternatives;
    for (int i = 0; i < 100; ++i) alternatives += "(?:a|b|c|d)";
    const Regex costly(alternatives + "x", RegexLimits{0, 0});
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "abcd";
    EXPECT_THROW(costly.matches(text), RegexLimitError);
    // A per-match limit adds its allowance once, for short texts.
    EXPECT_TRUE(Regex(alternatives + "x", RegexLimits{2000, 0}).matches(text.substr(0, 400)).empty());
}

// A search of many cheap matches is paid for by the text's share, not by the time limit alone (a long text of
// ordinary words failed the tokenizer's split pattern once the sum passed the limit).
TEST(Regex, ManyCheapMatchesStayWithinTheTextsShareAndSearchesCanStopEarly) {
    const Regex split("'s|'t| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+", RegexLimits{1, 0});
    std::string words;
    for (int i = 0; i < 100000; ++i) words += "a ";
    EXPECT_EQ(split.matches(words).size(), 100001u);  // "a", then " a" each time, then the trailing blank

    size_t visited = 0;
    split.forEachMatch(words, [&](RegexMatch&& m) {
        EXPECT_EQ(m.text(words), visited == 0 ? "a" : " a");
        return ++visited < 3;
    });
    EXPECT_EQ(visited, 3u);

    // Empty matches move on by a whole code point, never into the middle of a surrogate pair.
    const std::string emoji = "\xF0\x9F\x98\x80" "b";
    std::vector<size_t> starts;
    for (const auto& m : Regex("x*").matches(emoji)) starts.push_back(m.groups[0]->utf16Begin);
    EXPECT_EQ(starts, (std::vector<size_t>{0, 2, 3}));
}

TEST(Regex, LookaroundCaseFoldingAndFailures) {
    Regex lookaround(R"((?<![A-Za-z])([0-9]+)(?![0-9]*kg))");
    auto ms = lookaround.matches("x2 17 5kg 30");
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].text("x2 17 5kg 30", 1), "17");
    EXPECT_EQ(ms[1].text("x2 17 5kg 30", 1), "30");

    EXPECT_EQ(Regex("<sub>", true).matches("<SUB> <Sub>").size(), 2u);
    EXPECT_TRUE(Regex("<sub>").matches("<SUB>").empty());
    EXPECT_FALSE(Regex("q").firstMatch("abc").has_value());
    EXPECT_THROW(Regex("(unclosed"), platform::Error);

    // Ill-formed UTF-8 reads as U+FFFD and keeps byte ranges on the input's bytes.
    const std::string bad = "a\xFF" "b";
    auto m = Regex("b").firstMatch(bad);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->groups[0]->byteBegin, 2u);
}

TEST(SpellOut, CardinalWordsFromManyThreads) {
    const std::pair<int64_t, std::string> cases[] = {
        {0, "zero"},
        {21, "twenty-one"},
        {105, "one hundred five"},
        {-5, "minus five"},
        {1234, "one thousand two hundred thirty-four"},
        {1000000, "one million"},
        {999999999999999999,
         "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine hundred ninety-nine billion nine "
         "hundred ninety-nine million nine hundred ninety-nine thousand nine hundred ninety-nine"},
    };
    for (const auto& [value, words] : cases) EXPECT_EQ(spellOut(value), words) << value;

    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (spellOut(21) != "twenty-one" || spellOut(1234) != "one thousand two hundred thirty-four") ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(UnicodeProperties, NumericAlphabeticAndEmoji) {
    EXPECT_EQ(numericType(U'7'), NumericType::decimal);
    EXPECT_EQ(numericType(U'\u0663'), NumericType::decimal);  // Arabic-Indic three
    EXPECT_EQ(numericType(U'\u2460'), NumericType::digit);    // circled one
    EXPECT_EQ(numericType(U'\u00BD'), NumericType::numeric);  // one half
    EXPECT_EQ(numericType(U'a'), NumericType::none);
    EXPECT_EQ(numericValue(U'\u00BD'), 0.5);
    EXPECT_EQ(numericValue(U'\u216B'), 12.0);  // Roman numeral twelve
    EXPECT_FALSE(numericValue(U'x').has_value());
    EXPECT_TRUE(isAlphabetic(U'é'));
    EXPECT_TRUE(isAlphabetic(U'\u5B57'));
    EXPECT_FALSE(isAlphabetic(U'\''));
    EXPECT_TRUE(isEmoji(U'#'));
    EXPECT_TRUE(isEmoji(U'7'));
    EXPECT_TRUE(isEmoji(U'\u00A9'));
    EXPECT_FALSE(isEmojiPresentation(U'\u00A9'));
    EXPECT_TRUE(isEmojiPresentation(U'\U0001F600'));
    EXPECT_FALSE(isEmoji(U'a'));
}

TEST(UnicodeProperties, GraphemeBoundariesAreByteOffsets) {
    EXPECT_EQ(graphemeBoundaries(""), (std::vector<size_t>{0}));
    EXPECT_EQ(graphemeBoundaries("e\u0301x"), (std::vector<size_t>{0, 3, 4}));
    EXPECT_EQ(graphemeBoundaries("\r\n😀"), (std::vector<size_t>{0, 2, 6}));
}

}  // namespace
