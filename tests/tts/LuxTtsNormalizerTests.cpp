/*
 * Tests the LuxTTS English normalizer: its full normalize pass on a table of edge cases, its
 * number rules against a plain regex reimplementation, its running time on long inputs, the
 * punctuation map, and ordinal and cardinal wording, plus the LuxTtsError descriptions. The helper
 * squeeze collapses the extra blanks the rules leave around replaced words, so expectations can be
 * written as plain word sequences. The reference numbersAsFirstWritten applies eight patterns in a
 * fixed order through the normalizer's own replace and expansion functions, and a random test
 * compares it with normalizeNumbers.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <iterator>
#include <random>
#include <string>

#include "Platform/text/SpellOut.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsEnglishNormalizer.hpp"

namespace N = sonavex::luxtts::LuxTtsEnglishNormalizer;

namespace {

// Blanks collapsed, so expectations read as the phonemizer will see the words.
std::string squeeze(const std::string& s) {
    // Drops a blank at the start and any blank right after another, then trims trailing blanks; "
    // a  b " becomes "a b".
    std::string out;
    for (char c : s) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(LuxTtsNormalizer, EdgeCaseTable) {
    // The period after an abbreviation stays ("Dr." becomes "doctor."), only lowercase ordinal
    // suffixes count ("21ST"), and commas inside digits are dropped before any other rule ("1,5"
    // is fifteen). Digits after a decimal or dollar point are read as one number (".5" is five
    // cents). Four-digit runs are mostly read as pairs with "oh" for a zero tens digit, while
    // exact thousands and 2005 come out as cardinals. Halves and quarters take a plural; other
    // denominators keep the singular ordinal.
    const std::pair<const char*, const char*> cases[] = {
        {"$1.50", "one dollar, fifty cents"},
        {"$0.99", "ninety-nine cents"},
        {"$0", "zero dollars"},
        {"$1", "one dollar"},
        {"$1.5", "one dollar, five cents"},
        {"$1.2.3", "one point two . three dollars"},  // 1.2 is the decimal; .3 is left over
        {"£1", "one pounds"},
        {"1/2", "one half"},
        {"1/4", "one quarter"},
        {"3/4", "three quarters"},
        {"5/2", "five halves"},
        {"2/3", "two third"},
        {"3/8", "three eighth"},
        {"1/20", "one twentieth"},
        {"21st", "twenty-first"},
        {"100th", "one hundredth"},
        {"21ST", "twenty-one ST"},
        {"2,500", "twenty-five hundred"},
        {"10,000", "ten thousand"},
        {"1,5", "fifteen"},
        {"3.14", "three point fourteen"},
        {"12.5%", "twelve point five percent"},
        {"50%", "fifty percent"},
        // A run that does not fit 64 bits is read digit by digit (not as "zero").
        {"12345678901234567890", "one two three four five six seven eight nine zero one two three four five six "
                                 "seven eight nine zero"},
        {"9999999999999999999", "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
                                "nine nine nine"},
        {"1905", "nineteen oh five"},
        {"2024", "twenty twenty-four"},
        {"2005", "two thousand five"},
        {"2000", "two thousand"},
        {"1500", "fifteen hundred"},
        {"1001", "ten oh one"},
        {"1000", "one thousand"},
        {"3000", "three thousand"},
        {"1234567", "one million, two hundred thirty-four thousand, five hundred sixty-seven"},
        {"Dr. Who", "doctor. Who"},
        {"DR smith", "doctor smith"},
        {"cocoa co", "cocoa company"},
        {"mrs mr drs", "misess mister doctors"},
        {"St. Louis, etc", "saint. Louis, et cetera"},
        {"btw", "by the way"},
        {"plain words stay.", "plain words stay."},
        {"Mr. and MRS. Col. Ltd_x jr2 drs' Capt", "mister. and misess. colonel. Ltd_x jr two doctors' captain"},
        // The digit-by-digit reading of a run over 64 bits reaches the dollars and fractions too.
        {"$12345678901234567890123.45", "one two three four five six seven eight nine zero one two three four five "
                                        "six seven eight nine zero one two three dollars, forty-five cents"},
        {"$1.12345678901234567890", "one dollar, one two three four five six seven eight nine zero one two three "
                                    "four five six seven eight nine zero cents"},
        {"12345678901234567890/3", "one two three four five six seven eight nine zero one two three four five six "
                                   "seven eight nine zero third"},
        {"12345678901234567890/2", "one two three four five six seven eight nine zero one two three four five six "
                                   "seven eight nine zero halves"},
        {"3/12345678901234567890", "three / one two three four five six seven eight nine zero one two three four "
                                   "five six seven eight nine zero"},
    };
    // squeeze runs on the result so the stray blanks around replaced numbers and ordinals do not
    // matter.
    for (const auto& [in, want] : cases) EXPECT_EQ(squeeze(N::normalize(in)), want) << in;
}

// The number rules exactly as first written, for short texts (every run fits 64 bits).
std::string numbersAsFirstWritten(std::string_view text) {
    using platform::text::Regex;
    // Built once. The order matters: the comma rule turns "2,500" into "2500" before the
    // plain-number rule, and the ordinal rule runs before the bare-digit rule can take its digits.
    static const Regex rules[] = {Regex("([0-9][0-9\\,]+[0-9])"), Regex("£([0-9\\,]*[0-9]+)"),
                                  Regex("\\$([0-9\\.\\,]*[0-9]+)"), Regex("([0-9]+)/([0-9]+)"),
                                  Regex("([0-9]+\\.[0-9]+)"), Regex("([0-9\\.\\,]*[0-9]+%)"),
                                  Regex("[0-9]+(st|nd|rd|th)"), Regex("[0-9]+")};
    // Parses the whole string as int64_t or gives the fallback; a partial or overflowing parse
    // falls back, so an unreadable denominator becomes 1.
    const auto integer = [](const std::string& s, int64_t otherwise) {
        int64_t v = 0;
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
        return error == std::errc() && end == s.data() + s.size() ? v : otherwise;
    };
    // Rule 0 keeps only the digits of a comma-grouped run, so "1,2,3" becomes "123".
    std::string s = N::replace(rules[0], text, [](const auto& g) {
        std::string r;
        for (char c : g[1])
            if (c != ',') r += c;
        return r;
    });
    // Pounds become the amount followed by the word, before the dollar and fraction rules see it.
    s = N::replace(rules[1], s, [](const auto& g) { return g[1] + " pounds"; });
    s = N::replace(rules[2], s, [](const auto& g) { return N::expandDollars(g[1]); });
    s = N::replace(rules[3], s, [&](const auto& g) {
        return N::expandFraction(integer(g[1], 0), integer(g[2], 1));
    });
    // A decimal is rewritten as its digit groups around the word "point", and the plain-number
    // rule then reads each group.
    s = N::replace(rules[4], s, [](const auto& g) {
        std::string r;
        for (char c : g[1]) r += c == '.' ? std::string(" point ") : std::string(1, c);
        return r;
    });
    // The percent rule drops the trailing "%" and appends the word; the digits left are read by
    // the last rule.
    s = N::replace(rules[5], s, [](const auto& g) {
        return g[1].substr(0, g[1].size() - 1) + " percent";
    });
    // Blanks around the ordinal keep it from running into neighbouring words.
    s = N::replace(rules[6], s, [](const auto& g) { return " " + N::ordinalWords(g[0]) + " "; });
    // Whatever digits remain are read by expandNumber; a run that does not parse would become zero
    // here, which the short texts below never reach.
    return N::replace(rules[7], s, [&](const auto& g) { return N::expandNumber(integer(g[0], 0)); });
}

// The bounded number patterns match what the patterns as first written matched (their look-behinds only keep a
// match from being retried inside a run), and long runs without the closing mark finish quickly.
TEST(LuxTtsNormalizer, NumberRulesMatchAsFirstWrittenAndStayBoundedOnLongRuns) {
    // The pieces include every mark the eight patterns look for, plus a blank and a letter, so
    // random joins land on rule boundaries.
    const std::string_view alphabet[] = {"1", "2", "0", "9", ".", ",", "%", "/", "$", "£", "st", "th", "nd", " ", "x"};
    std::mt19937 rng(11);
    // Texts have at most ten pieces and each digit is one character, so no digit run exceeds ten
    // digits and the reference's 64-bit parse always succeeds.
    for (int n = 0; n < 2000; ++n) {
        std::string text;
        const int length = 1 + static_cast<int>(rng() % 10);
        for (int i = 0; i < length; ++i) text += alphabet[rng() % std::size(alphabet)];
        ASSERT_EQ(N::normalizeNumbers(text), numbersAsFirstWritten(text)) << text;
    }

    // 4,000 digits without "%": the percent rule took minutes, the decimal, fraction and ordinal rules seconds.
    const std::string run(4000, '7');
    std::string spoken;
    for (int i = 0; i < 4000; ++i) spoken += i ? " seven" : "seven";
    // The run is far beyond 64 bits, so each of its 4000 digits is read alone as "seven".
    EXPECT_EQ(squeeze(N::normalizeNumbers(run + "x")), spoken + " x");
    EXPECT_EQ(squeeze(N::normalizeNumbers(run + ".")), spoken + " .");
    // The leading "1," joins the run through the comma rule, so the percent rule's number is "1"
    // followed by 4000 sevens, again read digit by digit.
    EXPECT_EQ(squeeze(N::normalizeNumbers("1," + run + "%")), "one " + spoken + " percent");
}

// Many matches in a long text: each replacement is made once, in one pass over the text.
TEST(LuxTtsNormalizer, LongTextWithManyMatches) {
    // 30000 copies make a 270000-character text with three replacements per copy: the
    // abbreviation, the number and the three periods.
    std::string text, want;
    for (int i = 0; i < 30000; ++i) {
        text += "Dr. 5... ";
        want += "doctor. five \u2026 ";
    }
    // The last copy's trailing blank goes because squeeze trims the end.
    want.pop_back();
    EXPECT_EQ(squeeze(N::normalize(text)), want);
}

TEST(LuxTtsNormalizer, PunctuationMapInOrder) {
    // Full-width and ideographic marks map one for one to their ASCII counterparts, in the given
    // order.
    EXPECT_EQ(N::mapPunctuations("\uFF0C\u3002\uFF01\uFF1F\uFF1B\uFF1A\u3001"), ",.!?;:,");
    EXPECT_EQ(N::mapPunctuations("\u2018a\u2019 \u201Cb\u201D"), "'a' \"b\"");
    // In a run of four periods the first three become an ellipsis and the fourth stays a period.
    EXPECT_EQ(N::mapPunctuations("a\u22EFb\u00B7\u00B7\u00B7c\u30FB\u30FB\u30FBd...."), "a…b…c…d….");
    // Two middle dots are no ellipsis.
    EXPECT_EQ(N::mapPunctuations("\u00B7\u00B7"), "\u00B7\u00B7");
}

TEST(LuxTtsNormalizer, OrdinalizeAndWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"twenty-one", "twenty-first"}, {"one hundred", "one hundredth"}, {"twenty", "twentieth"},
        {"zero", "zeroth"},             {"twelve", "twelfth"},            {"nine", "ninth"},
    };
    // Only the last word changes, so "twenty-one" ends as "twenty-first" and "one hundred" as "one
    // hundredth".
    for (const auto& [in, want] : cases) EXPECT_EQ(N::ordinalize(in), want) << in;
    EXPECT_EQ(N::ordinalWords("3rd"), "third");
    // Text without a number and ordinal suffix comes back unchanged.
    EXPECT_EQ(N::ordinalWords("abc"), "abc");
    EXPECT_EQ(N::cardinalWords(-42), "minus forty-two");
    // expandNumber pads its words with a blank on each side.
    EXPECT_EQ(N::expandNumber(1001), " ten oh one ");
}

// The cardinal reading agrees with ICU's English spell-out once its commas are removed.
TEST(LuxTtsNormalizer, CardinalWordsAgreesWithSpellOut) {
    std::mt19937_64 rng(7);
    // Fixed values around the tens, hundreds and thousands boundaries, then 40 random values for
    // each length from 1 to 15 digits.
    std::vector<int64_t> samples{0, 7, 19, 20, 99, 100, 101, 999, 1000, 1001, 1000000, 999999999999999};
    for (int digits = 1; digits <= 15; ++digits) {
        int64_t hi = 1;
        for (int i = 0; i < digits; ++i) hi *= 10;
        // The range 10^(d−1) to 10^d − 1 holds exactly the d-digit numbers; for d = 1 that is 1 to
        // 9.
        std::uniform_int_distribution<int64_t> dist(hi / 10, hi - 1);
        for (int k = 0; k < 40; ++k) samples.push_back(dist(rng));
    }
    for (int64_t n : samples) {
        std::string words = N::cardinalWords(n);
        std::string noCommas;
        for (char c : words)
            if (c != ',') noCommas += c;
        // cardinalWords separates groups with commas, as in "one million, two hundred …", so they
        // are removed before the comparison.
        EXPECT_EQ(noCommas, platform::text::spellOut(n)) << n;
    }
}

TEST(LuxTtsErrors, Descriptions) {
    using sonavex::LuxTtsError;
    // Each factory builds its description from its arguments; the degenerate message quotes the
    // features length before the token count.
    EXPECT_EQ(LuxTtsError::degenerateDuration(10, 20).description(),
              "LuxTTS duration estimate is degenerate: features length 10 < token count 20 yields < 1 frame per "
              "token, which would collapse every frame onto the pad slot (prompt too short or too many tokens)");
    EXPECT_EQ(LuxTtsError::notInitialized().description(), "LuxTTS is not initialized. Call initialize() first.");
    EXPECT_EQ(LuxTtsError::corruptedModel("vocoder", "bad").description(), "LuxTTS model vocoder failed to load: bad");
    EXPECT_EQ(LuxTtsError::inferenceFailed("encoder", "oops").description(),
              "LuxTTS inference failed at encoder: oops");
    const auto e = LuxTtsError::tokenizerFailed("x");
    EXPECT_EQ(e.description(), "LuxTTS tokenizer failure: x");
    EXPECT_EQ(e.kind(), LuxTtsError::Kind::tokenizerFailed);
    // The kind tokenizerFailed carries code 3.
    EXPECT_EQ(e.code(), 3);
    // The vocoder buckets are compile-time constants in increasing order.
    static_assert(sonavex::LuxTtsConstants::vocoderBuckets[0] < sonavex::LuxTtsConstants::vocoderBuckets[1]);
}

}  // namespace
