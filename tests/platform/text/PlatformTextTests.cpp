#include <gtest/gtest.h>

#include "Platform/system/Error.hpp"
#include "Platform/text/Base64.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Lines.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"

using namespace platform;

TEST(UnicodeText, GraphemeClustersCountUserPerceivedCharacters) {
    struct Case { const char* text; size_t characters; size_t scalars; };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"e\u0301", 1, 2},                                   // combining acute
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, 5},  // family ZWJ sequence
        {"\U0001F1EB\U0001F1F7", 1, 2},                      // flag: two regional indicators
        {"\U0001F44D\U0001F3FD", 1, 2},                      // skin-tone modifier
        {"\r\n", 1, 2},
        {"a\u0308\u0323b", 2, 4},                            // stacked marks
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::characterCount(c.text), c.characters) << c.text;
        EXPECT_EQ(text::scalars(c.text).size(), c.scalars) << c.text;
    }
}

// The last character found from the end is the one a whole-text split ends with, where the end's cluster depends on
// what comes before it (an odd run of regional indicators, a ZWJ sequence, a conjunct, a mark on a blank).
TEST(UnicodeText, TheLastGraphemeIsTheOneTheWholeSplitEndsWith) {
    const char* const cases[] = {
        "a",
        "abc ",
        "Hi. \u0301",                                               // a blank carrying a mark
        "line\r\n",
        "\U0001F1EB\U0001F1F7\U0001F1E9",                           // three regional indicators: the third alone
        "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA",                 // four: two flags
        "ok \U0001F468\u200D\U0001F469\u200D\U0001F467",            // family ZWJ sequence
        "x\u200D\U0001F467",                                          // a ZWJ after a letter joins nothing
        "\u0915\u094D\u0937",                                        // Devanagari conjunct
        "\u1100\u1161\u11A8",                                        // Hangul syllable from jamo
        "e\u0301\u0301\u0301",
    };
    for (const char* c : cases) {
        for (const std::string& prefix : {std::string(), std::string(5000, 'x'), std::string("\U0001F1EB")}) {
            const std::string text = prefix + c;
            EXPECT_EQ(std::string(text::lastGrapheme(text)), text::graphemes(text).back()) << c;
        }
    }
    EXPECT_EQ(text::lastGrapheme(""), "");
}

TEST(UnicodeText, NormalisationForms) {
    EXPECT_EQ(text::nfkc("\uFF21\uFF22\uFF23\uFF11\uFF12"), "ABC12");  // full-width letters and digits
    EXPECT_EQ(text::nfkc("\uFF76\uFF9E"), "\u30AC");                     // half-width katakana + voiced mark
    EXPECT_EQ(text::nfkc("\uFB01"), "fi");
    EXPECT_EQ(text::nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(text::nfd("\u00E9"), "e\u0301");
    EXPECT_EQ(text::nfkd("\u00BD"), "1\u20442");
    EXPECT_TRUE(text::canonicallyEquivalent("\u00E9", "e\u0301"));
    EXPECT_FALSE(text::canonicallyEquivalent("\uFB01", "fi"));  // compatibility only
}

TEST(UnicodeText, DiacriticFoldingDropsNonSpacingMarksOnly) {
    EXPECT_EQ(text::foldingDiacritics("Caf\u00E9 na\u00EFve"), "Cafe naive");
    EXPECT_EQ(text::foldingDiacritics("e\u0301"), "e");               // decomposed input folds the same way
    EXPECT_EQ(text::foldingDiacritics("\u00C5ngstr\u00F6m"), "Angstrom");
    EXPECT_EQ(text::foldingDiacritics("\uAC00\uFB01"), "\uAC00\uFB01");  // Hangul recomposes; no compatibility mapping
    EXPECT_EQ(text::foldingDiacritics("\u0915\u093E"), "\u0915\u093E");  // a spacing mark (Mc) stays
}

TEST(UnicodeText, CategoriesCaseAndValidity) {
    EXPECT_TRUE(text::isPunctuation(U'!'));
    EXPECT_TRUE(text::isPunctuation(U'\u3002'));  // ideographic full stop
    EXPECT_FALSE(text::isPunctuation(U'$'));      // a symbol, not punctuation
    EXPECT_TRUE(text::isSpaceOrTab(U'\t'));
    EXPECT_TRUE(text::isSpaceOrTab(U'\u00A0'));
    EXPECT_FALSE(text::isSpaceOrTab(U'\n'));
    EXPECT_TRUE(text::isWhitespace(U'\n'));
    EXPECT_EQ(text::lowercased("\u0130STANBUL"), "i\u0307stanbul");  // root locale, not Turkish
    EXPECT_EQ(text::uppercased("stra\u00DFe"), "STRASSE");           // full case mapping
    EXPECT_TRUE(text::isValidUtf8("h\u00E9llo"));
    EXPECT_FALSE(text::isValidUtf8("\xC3("));
    EXPECT_EQ(text::scalars("a\xFF" "b"), (std::vector<char32_t>{U'a', U'\uFFFD', U'b'}));
    EXPECT_EQ(text::utf16Length("a\U0001F600"), 3u);
    EXPECT_EQ(text::fromUtf16(text::toUtf16("\u00E9\U0001F600")), "\u00E9\U0001F600");
}

TEST(NumberFormat, MatchesThePlatformsShortestForm) {
    struct Case { double value; const char* text; };
    const Case doubles[] = {
        {1.0, "1.0"}, {0.1, "0.1"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {-2.5, "-2.5"},
        {123456.789, "123456.789"}, {1e16, "10000000000000000.0"}, {3.0e20, "3e+20"},
        {1.5e-07, "1.5e-07"}, {0.0, "0.0"}, {100.0, "100.0"}, {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"}, {1e100, "1e+100"},
    };
    for (const auto& c : doubles) EXPECT_EQ(text::formatDouble(c.value), c.text) << c.text;
    EXPECT_EQ(text::formatFloat(0.1f), "0.1");
    EXPECT_EQ(text::formatFloat(1e-05f), "1e-05");
    EXPECT_EQ(text::formatFloat(16777216.0f), "16777216.0");
    EXPECT_EQ(text::formatFloat(1e10f), "1e+10");
    EXPECT_EQ(text::formatFixed(0.1234, 3), "0.123");
}

TEST(Json, TypedReadsFollowThePlatformRules) {
    auto v = json::parse(R"({"i": 3, "f": 3.0, "g": 3.5, "b": true, "s": "x", "n": null, "big": 18446744073709551615})");
    EXPECT_EQ(json::getInt(v, "i"), 3);
    EXPECT_EQ(json::getInt(v, "f"), 3);               // integral value
    EXPECT_EQ(json::getInt(v, "g"), std::nullopt);
    EXPECT_EQ(json::getInt(v, "b"), std::nullopt);    // never a Boolean
    EXPECT_EQ(json::getDouble(v, "b"), std::nullopt);
    EXPECT_EQ(json::getInt(v, "big"), std::nullopt);  // out of range
    EXPECT_EQ(json::getString(v, "s"), "x");
    EXPECT_EQ(json::getString(v, "missing"), std::nullopt);
    EXPECT_THROW(json::parse("{"), platform::Error);
    EXPECT_EQ(json::dumpSorted(json::parse(R"({"b":1,"a":"/"})")), R"({"a":"/","b":1})");
}

TEST(UnicodeText, TrimmingSpacesAndTabsKeepsTheInteriorByteForByte) {
    EXPECT_EQ(text::trimmedSpacesAndTabs(" \t\u00A0a b\u3000 "), "a b");
    EXPECT_EQ(text::trimmedSpacesAndTabs("\n a \n"), "\n a \n");  // line breaks are not trimmed
    EXPECT_EQ(text::trimmedSpacesAndTabs(" \xFF" "x "), "\xFF" "x");   // invalid bytes inside stay as they were
    EXPECT_EQ(text::trimmedSpacesAndTabs("   "), "");
    EXPECT_EQ(text::trimmedSpacesAndTabs(""), "");
}

TEST(Lines, NonEmptyLinesInOrderWithTheirCarriageReturns) {
    const auto lines = [](std::string_view text) {
        std::vector<std::string> out;
        text::forEachNonEmptyLine(text, [&](std::string_view line) { out.emplace_back(line); });
        return out;
    };
    EXPECT_EQ(lines("a\tb\n\n\nc\r\nlast"), (std::vector<std::string>{"a\tb", "c\r", "last"}));
    EXPECT_EQ(lines("\n\n"), std::vector<std::string>{});
    EXPECT_EQ(lines(""), std::vector<std::string>{});
    EXPECT_EQ(lines("one\n"), std::vector<std::string>{"one"});
}

// json::notEncodableError is the one error for values without a JSON form (NaN, infinities).
TEST(Json, NotEncodableErrorTextAndCode) {
    const Error e = json::notEncodableError();
    EXPECT_EQ(e.description(), "The data couldn\u2019t be written because it isn\u2019t in the correct format.");
    EXPECT_EQ(e.domain(), kDataErrorDomain);
    EXPECT_EQ(e.code(), DataErrorCode::notEncodable);
    EXPECT_EQ(DataErrorCode::notEncodable, 4866);
}

// One table for both readings: the strict one is for peer messages (every image of a desktop hand-off), the lenient
// one for stored model files (wrapped text, padding left out).
TEST(Base64, StrictAndLenientReadingsAcceptWhatTheirCallersRelyOn) {
    const std::optional<std::string> none;
    struct Case {
        const char* text;
        std::optional<std::string> strict, lenient;
    };
    const Case cases[] = {
        {"", "", ""},
        {"TWFu", "Man", "Man"},
        {"aGk=", "hi", "hi"},
        {"aGVsbA==", "hell", "hell"},
        {"aGVsbG8h", "hello!", "hello!"},
        {"/+/+", std::string("\xff\xef\xfe", 3), std::string("\xff\xef\xfe", 3)},
        {"AA==", std::string(1, '\0'), std::string(1, '\0')},
        // Padding left out: only the lenient reading completes the group.
        {"aGk", none, "hi"},
        {"TQ", none, "M"},
        // White space and line breaks: skipped leniently, refused strictly.
        {"aGVs bA==", none, "hell"},
        {"aGVsbA==\n", none, "hell"},
        {"T W\nF u", none, "Man"},
        // Other characters outside the alphabet, such as the URL-safe one.
        {"-_-_", none, ""},
        // Malformed under both.
        {"T", none, none},             // a lone 6-bit group
        {"TWFuT", none, none},
        {"aG=k", none, none},          // padding inside a group
        {"aGk=aGk=", none, none},      // padding before the end
        {"T=Fu", none, none},
        {"a===", none, none},          // three padding characters
        {"====", none, none},
        {"TQ===", none, none},
        {"TQ=", none, none},           // padding that does not complete the group
        {"aGVsbA=", none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::decodeBase64(c.text, text::Base64Reading::strict), c.strict) << c.text;
        EXPECT_EQ(text::decodeBase64(c.text, text::Base64Reading::lenient), c.lenient) << c.text;
    }
}
