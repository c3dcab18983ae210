/*
 * Tests Mandarin text handling. The number normaliser rewrites digits, dates, times, currency,
 * percentages and fractions into Chinese numerals, and its `cardinal`, `decimal` and `digitString`
 * helpers are checked on their own. Pinyin syllables are parsed from tone marks or tone digits and
 * encoded as bopomofo. Erhua "er" syllables are merged into the syllable before them. Tone sandhi
 * is checked both with and without word ranges and part-of-speech tags. Most tests are tables of
 * `Case` input/output pairs or small structs, run in a loop.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "Sonavex/tts/frontend/MandarinNumberNormalizer.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinSyllables.hpp"

namespace sonavex {
namespace {

using MandarinPinyinNormalizer::Syllable;

struct Case {
    const char* input;
    const char* output;
};

// A four-digit year is read digit by digit (二零二四年), while other numbers are read as cardinals. 号
// after a full date becomes 日. Trailing decimal zeros are dropped ("3.00" → 三), and leading zeros
// are dropped too ("007" → 七). An inner run of zeros is read as one 零 (1010 → 一千零一十).
TEST(MandarinNumberNormalizer, RewritesEveryRuleAsDocumented) {
    const Case cases[] = {
        {"2024年3月15日", "二零二四年三月十五日"}, {"2024年3月15号", "二零二四年三月十五日"},
        {"2024-03-05", "二零二四年三月五日"},     {"2024/12/25", "二零二四年十二月二十五日"},
        {"2024年3月", "二零二四年三月"},          {"1998年", "一九九八年"},
        {"14:30", "十四点三十分"},                {"09:05:07", "九点五分七秒"},
        {"12:00", "十二点零分"},                  {"¥100", "一百元"},
        {"$3.50", "三点五美元"},                  {"€20", "二十欧元"},
        {"£5", "五英镑"},                         {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},              {"3/4", "四分之三"},
        {"3.14", "三点一四"},                     {"3.00", "三"},
        {"0.05", "零点零五"},                     {"10", "十"},
        {"110", "一百一十"},                      {"1010", "一千零一十"},
        {"10500", "一万零五百"},                  {"100010", "十万零一十"},
        {"100000001", "一亿零一"},                {"2000", "二千"},
        {"007", "七"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.output) << c.input;
}

// "12/25/2024" is not read as a date: 12/25 matches the fraction rule, and 2024, with no 年 after
// it, is read as a cardinal. Numbers from 10^12 up are read digit by digit. The 20-digit run
// passes through unchanged. 999999999999 is still below 10^12 and is read as a cardinal. Times are
// not range-checked (25:99). Full-width digits are converted when 年 follows, but "２４" alone stays
// as it is.
TEST(MandarinNumberNormalizer, EdgeCases) {
    const Case cases[] = {
        {"没有数字的句子。", "没有数字的句子。"},
        {"", ""},
        {"12/25/2024", "二十五分之十二/二千零二十四"},
        {"24年", "二十四年"},
        {"-5", "-五"},
        {"$1,000", "一美元,零"},
        {"1000000000000", "一零零零零零零零零零零零零"},
        {"12345678901234567890", "12345678901234567890"},
        {"25:99", "二十五点九十九分"},
        {"2024-03-15T10:00", "二千零二十四-三-十五T十点零分"},
        {"２０２４年", "二零二四年"},
        {"２４", "２４"},
        {"3月15号", "三月十五号"},
        {"￥8", "八元"},
        {"15个和115个", "十五个和一百一十五个"},
        {"共100020003", "共一亿零二万零三"},
        {"999999999999", "九千九百九十九亿九千九百九十九万九千九百九十九"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.output) << c.input;
}

// The percent, fraction and decimal rules start a match only at the first digit of a run, which is where their
// matches always started; a long run is no longer retried from each of its digits (8,000 digits took seconds).
TEST(MandarinNumberNormalizer, LongDigitRunsAndRunNeighbours) {
    // In "1.5.3%" the 1 is read on its own, and "5.3%" becomes the percentage. In "12/34/56" only
    // the first pair forms the fraction. Full-width digits inside a percentage are read one by one
    // (二五).
    const Case cases[] = {
        {"1.5.3%", "一.百分之五点三"},
        {"12/34/56", "三十四分之十二/五十六"},
        {"1.2.3", "一点二.三"},
        {"5%6%", "百分之五百分之六"},
        {"２５%", "百分之二五"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.output) << c.input;

    // A bare run of 20,000 digits comes back unchanged, but with '%' after it the run is read
    // digit by digit. "/x" and ".x" do not complete a fraction or a decimal, so those inputs are
    // unchanged.
    const std::string run(20000, '7');
    std::string sevens;
    for (size_t i = 0; i < run.size(); ++i) sevens += "七";
    EXPECT_EQ(MandarinNumberNormalizer::normalize(run), run);
    EXPECT_EQ(MandarinNumberNormalizer::normalize(run + "%"), "百分之" + sevens);
    EXPECT_EQ(MandarinNumberNormalizer::normalize(run + "/x"), run + "/x");
    EXPECT_EQ(MandarinNumberNormalizer::normalize(run + ".x"), run + ".x");
}

// A normaliser never fails on text: a run of 400,000 digits ran the matcher out of backtracking stack in every rule
// that repeats a digit, and the error reached the caller.
TEST(MandarinNumberNormalizer, DigitRunsBeyondTheMatcherStackNeverFail) {
    const std::string run(400000, '7');
    // The inputs cover the bare, percent, fraction, decimal and currency forms. Only the absence
    // of an error and a non-empty result are required, plus the percent prefix below.
    const std::string inputs[] = {run, run + "%", run + "/2", run + ".5", "$" + run, "\u00A5" + run + ".5"};
    for (const auto& input : inputs) {
        std::string out;
        EXPECT_NO_THROW(out = MandarinNumberNormalizer::normalize(input)) << input.substr(0, 3);
        EXPECT_FALSE(out.empty());
    }
    EXPECT_EQ(MandarinNumberNormalizer::normalize(run + "%").rfind("\u767E\u5206\u4E4B", 0), 0u);
}

// Zero is 零 and a negative gets a 负 prefix. 100000 is 十万, without a leading 一, while 20000 keeps
// 二.
TEST(MandarinNumberNormalizer, CardinalDecimalAndDigitString) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(0), "零");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-15), "负十五");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(100000), "十万");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(20000), "二万");
    // The most negative value has no positive counterpart; it is read digit by digit like any number beyond 10^12.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(INT64_MIN), "负九二二三三七二零三六八五四七七五八零八");
    // Trailing fraction zeros are removed, and an all-zero fraction also drops 点. Every '.'
    // becomes 点.
    EXPECT_EQ(MandarinNumberNormalizer::decimal("5.0"), "五");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("5.10"), "五点一");
    EXPECT_EQ(MandarinNumberNormalizer::decimal(".5"), "点五");  // empty integer part: its digit string is empty
    EXPECT_EQ(MandarinNumberNormalizer::decimal("1.2.3"), "一点二点三");
    // Circled and Arabic-Indic digits are read like ASCII digits, '-' becomes 负 and '.' becomes 点.
    // 'x' is dropped.
    EXPECT_EQ(MandarinNumberNormalizer::digitString("①-2.x٣"), "一负二点三");
}

// A tone mark sets tones 1 to 4, and no mark means tone 5. ü becomes v, and letter case is kept
// ("Hao"). A decomposed ü plus combining grave is read the same as ǜ.
TEST(MandarinPinyinNormalizer, NormalizeAndDigitForm) {
    EXPECT_EQ(MandarinPinyinNormalizer::normalize("lǜ"), Syllable("lv", 4, false));
    EXPECT_EQ(MandarinPinyinNormalizer::normalize("ma"), Syllable("ma", 5, false));
    EXPECT_EQ(MandarinPinyinNormalizer::normalize("nǚ"), Syllable("nv", 3, false));
    EXPECT_EQ(MandarinPinyinNormalizer::normalize("ü"), Syllable("v", 5, false));
    EXPECT_EQ(MandarinPinyinNormalizer::normalize("Hǎo"), Syllable("Hao", 3, false));
    EXPECT_EQ(MandarinPinyinNormalizer::normalize("ḿ"), Syllable("m", 2, false));
    EXPECT_EQ(MandarinPinyinNormalizer::normalize("lu\u0308\u0300"), Syllable("lv", 4, false));  // decomposed ǜ
    EXPECT_EQ(MandarinPinyinNormalizer::normalize("hǎó"), Syllable("hao", 2, false));  // the later mark wins

    // Digit form lowercases the base, and ü, Ü and u with a combining diaeresis all become v. Only
    // ASCII tone digits 1 to 5 are accepted, so an apostrophe, a bare digit, a missing tone or an
    // Arabic-Indic digit is refused.
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm("Zi4"), Syllable("zi", 4, false));
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm("lü3"), Syllable("lv", 3, false));
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm("LÜ3"), Syllable("lv", 3, false));
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm("lu\u03083"), Syllable("lv", 3, false));
    for (const char* bad : {"", "zi0", "zi6", "4", "zh'i4", "zhong", "zi٤"}) {
        EXPECT_FALSE(MandarinPinyinNormalizer::parseDigitForm(bad)) << bad;
    }
}

TEST(MandarinBopomofoMap, EncodeExamples) {
    struct E {
        const char* base;
        int64_t tone;
        bool erhua;
        const char* out;  // nullptr: nothing
    };
    // A tone outside 1 to 5 adds no digit. An uppercase base, an empty base and "ng" cannot be
    // encoded. With erhua set, ㄦ is placed before the tone digit.
    const E cases[] = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"}, {"zi", 4, false, "ㄗㄭ4"},
        {"yi", 1, false, "ㄧ1"},      {"nv", 3, false, "ㄋㄩ3"},  {"jue", 2, false, "ㄐ月2"},
        {"gui", 3, false, "ㄍ为3"},   {"hua", 1, true, "ㄏ穵ㄦ1"}, {"m", 2, false, "ㄇ2"},
        {"ng", 5, false, nullptr},   {"yuan", 2, false, "元2"},  {"wu", 3, false, "ㄨ3"},
        {"er", 5, false, "ㄦ5"},     {"Hao", 3, false, nullptr},  {"", 1, false, nullptr},
        {"qun", 2, false, "ㄑ云2"},  {"xu", 1, false, "ㄒㄩ1"},   {"liu", 2, false, "ㄌ又2"},
        {"lun", 2, false, "ㄌ文2"},  {"ri", 4, false, "ㄖ十4"},   {"ma", 0, false, "ㄇㄚ"},
        {"ma", 6, false, "ㄇㄚ"},
    };
    for (const auto& c : cases) {
        const auto got = MandarinBopomofoMap::encode(c.base, c.tone, c.erhua);
        if (c.out) {
            EXPECT_EQ(got, std::optional<std::string>(c.out)) << c.base;
        } else {
            EXPECT_FALSE(got) << c.base;
        }
    }
    // Pins the table sizes: 21 initials, 38 finals and 15 punctuation marks.
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
}

std::vector<Syllable> syllables(std::initializer_list<std::pair<const char*, int64_t>> list) {
    std::vector<Syllable> out;
    for (const auto& [base, tone] : list) out.emplace_back(base, tone, false);
    return out;
}

// An "er" directly after a syllable with a non-empty base is removed, and that syllable's erhua
// flag is set. A leading "er", or an "er" after another "er", is left as it is.
TEST(MandarinErhua, MergesEverErAfterASyllable) {
    auto a = syllables({{"hua", 1}, {"er", 2}});
    MandarinErhua::merge(a);
    EXPECT_EQ(a, std::vector<Syllable>{Syllable("hua", 1, true)});

    auto b = syllables({{"er", 2}, {"er", 5}});
    MandarinErhua::merge(b);
    EXPECT_EQ(b, syllables({{"er", 2}, {"er", 5}}));

    auto c = syllables({{"er", 2}});
    MandarinErhua::merge(c);
    EXPECT_EQ(c, syllables({{"er", 2}}));

    auto d = syllables({{"yi", 1}, {"dian", 3}, {"er", 5}, {"wan", 2}, {"er", 2}});
    MandarinErhua::merge(d);
    EXPECT_EQ(d, (std::vector<Syllable>{Syllable("yi", 1, false), Syllable("dian", 3, true),
                                        Syllable("wan", 2, true)}));

    auto e = syllables({{"", 1}, {"er", 2}});  // an empty base takes no erhua
    MandarinErhua::merge(e);
    EXPECT_EQ(e.size(), 2u);
}

std::vector<int64_t> tones(const std::vector<Syllable>& s) {
    std::vector<int64_t> out;
    for (const auto& x : s) out.push_back(x.tone);
    return out;
}

// 不 before tone 4 becomes tone 2. 一 becomes 2 before tone 4 and 4 before tones 1 to 3, and stays 1
// before tone 5. In a run of third tones every tone but the last becomes 2 (3,3,3 → 2,2,3), and a
// neutral tone ends the run.
TEST(MandarinToneSandhi, BuYiAndThirdTone) {
    struct S {
        std::vector<Syllable> in;
        std::vector<int64_t> tones;
    };
    const S cases[] = {
        {syllables({{"bu", 4}, {"shi", 4}}), {2, 4}},
        {syllables({{"yi", 1}, {"ge", 4}}), {2, 4}},
        {syllables({{"yi", 1}, {"tian", 1}}), {4, 1}},
        {syllables({{"yi", 1}, {"de", 5}}), {1, 5}},
        {syllables({{"ni", 3}, {"hao", 3}, {"ma", 3}}), {2, 2, 3}},
        {syllables({{"ni", 3}, {"hao", 3}, {"a", 5}, {"wo", 3}, {"hen", 3}}), {2, 3, 5, 2, 3}},
        {syllables({{"bu", 4}, {"hao", 3}}), {4, 3}},
        {syllables({{"hao", 3}}), {3}},
    };
    for (const auto& c : cases) {
        auto s = c.in;
        MandarinToneSandhi::apply(s);
        EXPECT_EQ(tones(s), c.tones);
    }
}

// Words are half-open [start, end) syllable ranges, and each word has one tag. Without any words,
// 不 and 一 rules still apply but third tones stay unchanged.
TEST(MandarinToneSandhiPOS, WordsAndTagsRefineTheRules) {
    using Words = std::vector<std::pair<int64_t, int64_t>>;
    struct S {
        std::vector<Syllable> in;
        Words words;
        std::vector<std::string> tags;
        std::vector<int64_t> tones;
    };
    const S cases[] = {
        // A-bu-A question: bu keeps tone 4.
        {syllables({{"shi", 4}, {"bu", 4}, {"shi", 4}}), {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}},
        {syllables({{"bu", 4}, {"qu", 4}}), {{0, 2}}, {"v"}, {2, 4}},
        {syllables({{"ta", 1}, {"bu", 4}, {"qu", 4}}), {{0, 1}, {1, 3}}, {"r", "v"}, {1, 2, 4}},
        // yi as a one-syllable numeral keeps tone 1; inside a longer word it changes.
        {syllables({{"yi", 1}, {"tian", 1}}), {{0, 1}, {1, 2}}, {"m", "n"}, {1, 1}},
        {syllables({{"yi", 1}, {"tian", 1}}), {{0, 2}}, {"m"}, {4, 1}},
        {syllables({{"yi", 1}, {"ge", 4}}), {{0, 1}, {1, 2}}, {"x", "q"}, {2, 4}},
        // Third tone: runs inside words, then across word boundaries pair by pair.
        {syllables({{"ni", 3}, {"hao", 3}, {"ma", 3}}), {{0, 1}, {1, 2}, {2, 3}}, {"r", "a", "y"}, {2, 2, 3}},
        {syllables({{"zhan", 3}, {"lan", 3}, {"guan", 3}}), {{0, 2}, {2, 3}}, {"n", "n"}, {2, 2, 3}},
        {syllables({{"ni", 3}, {"hao", 3}}), {}, {}, {3, 3}},  // no words: bu/yi only, no third-tone change
        {syllables({{"bu", 4}, {"shi", 4}}), {}, {}, {2, 4}},
        {syllables({{"hao", 3}}), {{0, 1}}, {"a"}, {3}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto s = cases[i].in;
        MandarinToneSandhiPOS::apply(s, cases[i].words, cases[i].tags);
        EXPECT_EQ(tones(s), cases[i].tones) << "case " << i;
    }
}

// Every shape check runs before any syllable is changed, so after a throw the input equals its
// original.
TEST(MandarinToneSandhiPOS, RefusesBadShapesBeforeAnyChange) {
    const auto original = syllables({{"bu", 4}, {"shi", 4}, {"ni", 3}, {"hao", 3}});
    using Words = std::vector<std::pair<int64_t, int64_t>>;
    const std::pair<Words, std::vector<std::string>> bad[] = {
        {{{0, 2}, {2, 4}}, {"v"}},             // tag count unlike word count
        {{{0, 2}, {2, 5}}, {"v", "a"}},        // past the end
        {{{-1, 2}}, {"v"}},                    // negative start
        {{{3, 2}}, {"v"}},                     // reversed range
    };
    for (const auto& [words, tags] : bad) {
        auto s = original;
        EXPECT_THROW(MandarinToneSandhiPOS::apply(s, words, tags), std::invalid_argument);
        EXPECT_EQ(s, original);
    }
}

}  // namespace
}  // namespace sonavex
