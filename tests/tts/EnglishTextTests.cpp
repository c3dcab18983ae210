// The English text front end: say-as readings, the digit normaliser built on them, and their thread safety.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Sonavex/tts/frontend/EnglishTextNormalizer.hpp"
#include "Sonavex/tts/frontend/SayAsInterpreter.hpp"

namespace {

using namespace sonavex;

// One say-as case: content, interpretAs and the optional format go straight to
// SayAsInterpreter::interpret, and expected is the exact string it must return.
struct SayAsCase {
    std::string content;
    std::string interpretAs;
    std::optional<std::string> format;
    std::string expected;
};

// Lets gtest name a case by its reading, e.g. date(25/12/2024, dmy), instead of printing raw
// bytes.
void PrintTo(const SayAsCase& c, std::ostream* os) {
    *os << c.interpretAs << "(" << c.content << (c.format ? ", " + *c.format : std::string()) << ")";
}

class SayAsReadings : public ::testing::TestWithParam<SayAsCase> {};

// Each instantiation below feeds this one test; a case passes only on an exact string match, so
// blanks and hyphens count.
TEST_P(SayAsReadings, ReadsContentAsWords) {
    const auto& c = GetParam();
    EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, c.format), c.expected);
}

// The reading name matches whatever its case and surrounding blanks (" Cardinal "), and number
// reads the same way. Content that is not a whole integer (a decimal, a hyphenated run, 20 digits,
// letters) comes back unchanged, but a lone trailing point is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cardinal, SayAsReadings,
    ::testing::Values(SayAsCase{"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
                      SayAsCase{"-5", "number", {}, "minus five"},
                      SayAsCase{"42", " Cardinal ", {}, "forty-two"},
                      SayAsCase{"105", "cardinal", {}, "one hundred five"},
                      // A decimal point is not dropped into a larger integer: the reading gives up instead.
                      SayAsCase{"3.5", "cardinal", {}, "3.5"},
                      SayAsCase{" 3.5 ", "cardinal", {}, "3.5"},
                      SayAsCase{"3.", "cardinal", {}, "three"},
                      SayAsCase{"1-800", "cardinal", {}, "1-800"},
                      SayAsCase{"99999999999999999999", "cardinal", {}, "99999999999999999999"},
                      SayAsCase{"abc", "cardinal", {}, "abc"}));

// Covers irregular endings (second, fifth, eighth, ninth, twelfth), the -ieth form of tens such as
// twentieth, and the rule that only the last word changes (one hundred first). Written suffixes
// such as 13th and 21st are also accepted.
INSTANTIATE_TEST_SUITE_P(
    Ordinal, SayAsReadings,
    ::testing::Values(SayAsCase{"0", "ordinal", {}, "zeroth"}, SayAsCase{"22", "ordinal", {}, "twenty-second"},
                      SayAsCase{"101", "ordinal", {}, "one hundred first"},
                      SayAsCase{"112", "ordinal", {}, "one hundred twelfth"},
                      SayAsCase{"1000000", "ordinal", {}, "one millionth"},
                      SayAsCase{"20", "ordinal", {}, "twentieth"}, SayAsCase{"25", "ordinal", {}, "twenty-fifth"},
                      SayAsCase{"28", "ordinal", {}, "twenty-eighth"}, SayAsCase{"39", "ordinal", {}, "thirty-ninth"},
                      SayAsCase{"33", "ordinal", {}, "thirty-third"}, SayAsCase{"100", "ordinal", {}, "one hundredth"},
                      SayAsCase{"111", "ordinal", {}, "one hundred eleventh"},
                      SayAsCase{"13th", "ordinal", {}, "thirteenth"}, SayAsCase{"21st", "ordinal", {}, "twenty-first"},
                      SayAsCase{"abc", "ordinal", {}, "abc"}));

// Round centuries read as hundreds except 2000, which reads as two thousand, and so do 2001 to
// 2009. Other years read as two pairs, with oh before a single digit (1905). 1000 gives ten
// hundred, while 999 and 10000 fall back to cardinals.
INSTANTIATE_TEST_SUITE_P(
    Year, SayAsReadings,
    ::testing::Values(SayAsCase{"2000", "year", {}, "two thousand"}, SayAsCase{"2100", "year", {}, "twenty-one hundred"},
                      SayAsCase{"1900", "year", {}, "nineteen hundred"}, SayAsCase{"1000", "year", {}, "ten hundred"},
                      SayAsCase{"2005", "year", {}, "two thousand five"},
                      SayAsCase{"1905", "year", {}, "nineteen oh five"},
                      SayAsCase{"1999", "year", {}, "nineteen ninety-nine"},
                      SayAsCase{"2010", "year", {}, "twenty ten"}, SayAsCase{"999", "year", {}, "nine hundred ninety-nine"},
                      SayAsCase{"10000", "year", {}, "ten thousand"},
                      // Unreadable: the content exactly as passed in, blanks kept.
                      SayAsCase{" abc ", "year", {}, " abc "}));

// Without a format the order is month/day/year. The format is case-insensitive, and an unknown one
// (xyz) reads like the default. Its letters set both the order and which components exist, so m
// alone names a month and d alone reads an ordinal. A month out of range or a component count that
// differs gives back the content.
INSTANTIATE_TEST_SUITE_P(
    Date, SayAsReadings,
    ::testing::Values(
        SayAsCase{"12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
        SayAsCase{"12/25/2024", "date", "mdy", "December twenty-fifth twenty twenty-four"},
        SayAsCase{"12/25/2024", "date", "MDY", "December twenty-fifth twenty twenty-four"},
        SayAsCase{"12/25/2024", "date", "xyz", "December twenty-fifth twenty twenty-four"},
        SayAsCase{"25/12/2024", "date", "dmy", "twenty-fifth December twenty twenty-four"},
        SayAsCase{"2024-03-01", "date", "ymd", "twenty twenty-four March first"},
        SayAsCase{"7/4", "date", "md", "July fourth"}, SayAsCase{"4/7", "date", "dm", "fourth July"},
        SayAsCase{"1969", "date", "y", "nineteen sixty-nine"}, SayAsCase{"2", "date", "m", "February"},
        SayAsCase{"3", "date", "d", "third"},
        SayAsCase{"13/25/2024", "date", {}, "13/25/2024"},  // month 13
        SayAsCase{"12/25", "date", {}, "12/25"},            // too few components
        SayAsCase{"13", "date", "m", "13"}, SayAsCase{"no digits", "date", {}, "no digits"}));

// Reads hours and minutes: the seconds of 23:45:10 are dropped, :00 becomes o'clock, and a
// one-digit minute gets oh. The 5'30" form reads minutes and seconds, singular for 1. A zero
// duration, an AM/PM suffix and a colon-less 1530 stay as written.
INSTANTIATE_TEST_SUITE_P(
    Time, SayAsReadings,
    ::testing::Values(SayAsCase{"3:00", "time", {}, "three o'clock"}, SayAsCase{"3:05", "time", {}, "three oh five"},
                      SayAsCase{"12:30", "time", {}, "twelve thirty"},
                      SayAsCase{"23:45:10", "time", {}, "twenty-three forty-five"},
                      SayAsCase{"3:05 PM", "time", {}, "3:05 PM"}, SayAsCase{"5'30\"", "time", {}, "five minutes thirty seconds"},
                      SayAsCase{"1'1\"", "time", {}, "one minute one second"}, SayAsCase{"0'0\"", "time", {}, "0'0\""},
                      SayAsCase{"1530", "time", {}, "1530"}));

// Denominators 2 and 4 read as half and quarter; others read as ordinals, plural when the
// numerator is not 1. A whole part set off by a blank or + is joined with and; a zero denominator
// or stray text returns the content.
INSTANTIATE_TEST_SUITE_P(
    Fraction, SayAsReadings,
    ::testing::Values(SayAsCase{"1/2", "fraction", {}, "one half"}, SayAsCase{"3/2", "fraction", {}, "three halves"},
                      SayAsCase{"1/4", "fraction", {}, "one quarter"}, SayAsCase{"3/4", "fraction", {}, "three quarters"},
                      SayAsCase{"1/3", "fraction", {}, "one third"}, SayAsCase{"2/3", "fraction", {}, "two thirds"},
                      SayAsCase{"5/8", "fraction", {}, "five eighths"}, SayAsCase{"1/20", "fraction", {}, "one twentieth"},
                      SayAsCase{"21/100", "fraction", {}, "twenty-one one hundredths"},
                      SayAsCase{"1 1/2", "fraction", {}, "one and one half"},
                      SayAsCase{"2+3/4", "fraction", {}, "two and three quarters"},
                      SayAsCase{"1/0", "fraction", {}, "1/0"}, SayAsCase{"1 x", "fraction", {}, "1 x"}));

// telephone and digits read each digit, drop everything else, and give an empty string when there
// is no digit. characters and spell-out put one blank between characters, so the blank in "A B"
// becomes a character of its own: three blanks in all.
INSTANTIATE_TEST_SUITE_P(
    OtherReadings, SayAsReadings,
    ::testing::Values(SayAsCase{"+1 (555) 123-4567", "telephone", {}, "one five five five one two three four five six seven"},
                      SayAsCase{"no number", "telephone", {}, ""},
                      SayAsCase{"007", "digits", {}, "zero zero seven"},
                      SayAsCase{"12-34", "digits", {}, "one two three four"}, SayAsCase{"abc", "digits", {}, ""},
                      SayAsCase{"ABC", "characters", {}, "A B C"}, SayAsCase{"ABC", "spell-out", {}, "A B C"},
                      SayAsCase{"A B", "characters", {}, "A   B"},
                      // An unknown reading returns the content untouched, blanks included.
                      SayAsCase{" 42 ", "shout", {}, " 42 "}));

// The whole input string goes in, and the exact normalised string must come out.
struct NormalizeCase {
    std::string input;
    std::string expected;
};

void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class NormalizerExamples : public ::testing::TestWithParam<NormalizeCase> {};

// Unlike the say-as readings, the normaliser writes compound numbers without hyphens (forty two)
// and leaves runs with no rule untouched.
TEST_P(NormalizerExamples, SpeaksDigitRuns) {
    EXPECT_EQ(EnglishTextNormalizer::normalize(GetParam().input), GetParam().expected);
}

// Times need an am or pm marker in either spelling, which becomes "a m" or "p m", so a bare 3:30
// stays. Decades ending in s read as plural years. A decimal reads its fraction digit by digit,
// and a leading zero switches to single digits. Four-digit numbers read as years, yet 2100 gets
// the cardinal two thousand one hundred, not the year reading above. Comma groups and dotted
// versions stay.
INSTANTIATE_TEST_SUITE_P(
    Examples, NormalizerExamples,
    ::testing::Values(NormalizeCase{"Meet at 3:30 PM", "Meet at three thirty p m"},
                      NormalizeCase{"at 9:05a.m. today", "at nine oh five a m today"},
                      NormalizeCase{"12:00 am", "twelve o'clock a m"}, NormalizeCase{"the 1990s", "the nineteen nineties"},
                      NormalizeCase{"the '80s", "the eighties"}, NormalizeCase{"the 2000s", "the two thousands"},
                      NormalizeCase{"the 1900s", "the nineteen hundreds"},
                      NormalizeCase{"pi is 3.14", "pi is three point one four"},
                      NormalizeCase{"the 21st time", "the twenty first time"},
                      NormalizeCase{"11th, 12th, 13th", "eleventh, twelfth, thirteenth"},
                      NormalizeCase{"agent 007", "agent zero zero seven"},
                      NormalizeCase{"in 1999", "in nineteen ninety nine"}, NormalizeCase{"in 2024", "in twenty twenty four"},
                      NormalizeCase{"in 2005", "in two thousand five"}, NormalizeCase{"in 1905", "in nineteen oh five"},
                      NormalizeCase{"in 2100", "in two thousand one hundred"}, NormalizeCase{"42 cats", "forty two cats"},
                      NormalizeCase{"1,000 people", "1,000 people"}, NormalizeCase{"version 1.2.3", "version 1.2.3"},
                      NormalizeCase{"3:30", "3:30"}));

// Hours out of range (13:00 pm, 0:30 am), a full year followed by s, overlong runs and digits
// glued to letters all stay as written. A minus sign is kept rather than read, digits after a
// hyphen are read, and a bare 1000 reads as a year.
INSTANTIATE_TEST_SUITE_P(
    Edges, NormalizerExamples,
    ::testing::Values(NormalizeCase{"No digits here, only words: ünïcode!", "No digits here, only words: ünïcode!"},
                      NormalizeCase{"1995s", "1995s"}, NormalizeCase{"00s", "00s"},
                      NormalizeCase{"0.5", "zero point five"}, NormalizeCase{"05", "zero five"}, NormalizeCase{"0", "zero"},
                      NormalizeCase{"1000", "ten hundred"}, NormalizeCase{"999", "nine hundred ninety nine"},
                      NormalizeCase{"COVID-19", "COVID-nineteen"}, NormalizeCase{"-5", "-five"},
                      NormalizeCase{"13:00 pm", "13:00 pm"}, NormalizeCase{"0:30 am", "0:30 am"},
                      NormalizeCase{"12345678901234567890123", "12345678901234567890123"},
                      NormalizeCase{"at 9:30 a.m.", "at nine thirty a m"},
                      // Wrong ordinal suffixes and glued units stay as written.
                      NormalizeCase{"3th and 1nd", "3th and 1nd"}, NormalizeCase{"x2 5kg", "x2 5kg"},
                      // Replacements far apart and next to multi-byte text keep every byte in place.
                      NormalizeCase{"é 7 — 8 ü", "é seven — eight ü"}));

// Computes each reference output once on this thread, then has eight threads repeat the same calls
// 40 rounds each.
TEST(FrontEndThreads, NormaliserAndSayAsGiveIdenticalOutputFromEightThreads) {
    const std::vector<std::string> texts = {"Meet at 3:30 PM on the 21st of 1999 with 42 cats and 007",
                                            "the 1990s, pi is 3.14 and 11th, 12th, 13th"};
    std::vector<std::string> expected;
    for (const auto& t : texts) expected.push_back(EnglishTextNormalizer::normalize(t));
    const std::string expectedDate = SayAsInterpreter::interpret("12/25/2024", "date");
    const std::string expectedOrdinal = SayAsInterpreter::interpret("1000000", "ordinal");

    // Each thread writes only its own slot, so the counts need no lock and can be checked per
    // thread after join.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable moves on while threads run; everything
        // else is shared by reference and only read.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                for (size_t i = 0; i < texts.size(); ++i) {
                    if (EnglishTextNormalizer::normalize(texts[i]) != expected[i]) ++mismatches[t];
                }
                if (SayAsInterpreter::interpret("12/25/2024", "date") != expectedDate) ++mismatches[t];
                if (SayAsInterpreter::interpret("1000000", "ordinal") != expectedOrdinal) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    // Pins the reference output itself, so output that is wrong but the same on every thread still
    // fails.
    EXPECT_EQ(expected[0], "Meet at three thirty p m on the twenty first of nineteen ninety nine with forty two cats and zero zero seven");
}

// Exactly two entries, and the lookup is case-sensitive: lower-case "us" is not an override.
TEST(EnglishInitialisms, LetterNameOverridesAreExactWords) {
    const auto& words = EnglishInitialisms::letterNameOverrides();
    EXPECT_EQ(words.size(), 2u);
    EXPECT_TRUE(words.count("AI"));
    EXPECT_TRUE(words.count("US"));
    EXPECT_FALSE(words.count("us"));
}

}  // namespace
