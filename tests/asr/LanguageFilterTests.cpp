#include <gtest/gtest.h>

#include <cmath>

#include "Sonavex/asr/Language.hpp"

using namespace sonavex;

namespace {
// A small mixed-script vocabulary. 506 and 1502 are on the English blocklist.
const TokenVocabulary& vocab() {
    static const TokenVocabulary v{
        {1, "\u2581hello"},       // latin
        {2, "\u2581\u043f\u0440\u0438"},  // Cyrillic "при"
        {3, "\u2581"},            // only the mark
        {4, "42,"},               // digits and punctuation: every script
        {5, "\u03ac\u03bb\u03c6"},  // Greek with a precomposed accent
        {6, "\u03b1\u0301"},      // Greek letter + combining acute
        {7, "\u03b1a"},           // Greek with a Latin a
        {8, "\u00e9t\u00e9"},     // Latin with U+00E9
        {9, "\u4e2d"},            // Han: no script here
        {506, "\u2581the"},
        {1502, "\u2581and"},
        {10, "\u2581le"},
        {8192, "<blank>"},
    };
    return v;
}
constexpr int64_t kBlank = 8192;
}  // namespace

TEST(LanguageTest, CodesAndScripts) {
    ASSERT_EQ(allLanguages().size(), 28u);
    EXPECT_EQ(allLanguages().front(), Language::english);
    EXPECT_EQ(allLanguages().back(), Language::greek);
    for (Language l : allLanguages()) EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
    EXPECT_EQ(languageFromRawValue("fr"), Language::french);
    EXPECT_EQ(languageFromRawValue("sr"), Language::serbian);
    EXPECT_FALSE(languageFromRawValue("EN"));
    EXPECT_FALSE(languageFromRawValue("gr"));
    EXPECT_FALSE(languageFromRawValue(""));
    EXPECT_EQ(script(Language::bosnian), Script::latin);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::greek), Script::greek);
    EXPECT_EQ(rawValue(Language::greek), "el");
}

TEST(LanguageFilterTest, ScriptMembership) {
    struct Case {
        const char* text;
        bool latin, cyrillic, greek;
    };
    const std::vector<Case> cases{
        {"", true, true, true},
        {"12 ,.!", true, true, true},
        {"hello", true, false, false},
        {"\u00e9t\u00e9", true, false, false},
        {"\u043f\u0440\u0438", false, true, false},
        {"\u03b1\u0301", false, false, true},
        {"\u03b1a", false, false, false},
        {"\u1e9e", true, false, false},  // Latin Extended Additional
        {"[x]", true, false, false},
        {"[1]", true, true, true},
        {"\u4e2d", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::greek), c.greek) << c.text;
    }
}

TEST(LanguageFilterTest, FilterTopKPicksBestInScriptCandidate) {
    // Only the first min(ids, logits) ids count: id 2 (Cyrillic, best logit) sits beyond the logits.
    auto pick = TokenLanguageFilter::filterTopK({1, 9, 4, 2, 2}, {1.0f, 3.0f, 2.0f}, vocab(), Script::cyrillic);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->first, 4);
    float sum = std::exp(1.0f - 3.0f) + std::exp(0.0f) + std::exp(2.0f - 3.0f);
    EXPECT_FLOAT_EQ(pick->second, std::exp(2.0f - 3.0f) / sum);

    // Ties go to the earlier candidate; a candidate without a vocabulary entry never counts.
    pick = TokenLanguageFilter::filterTopK({77, 2, 4}, {9.0f, 1.0f, 1.0f}, vocab(), Script::cyrillic);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->first, 2);

    EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocab(), Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({9, 7}, {1.0f, 2.0f}, vocab(), Script::greek));
    // A non-finite largest logit gives probability 0.
    pick = TokenLanguageFilter::filterTopK({4}, {INFINITY}, vocab(), Script::latin);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->second, 0.0f);
}

TEST(LanguageFilterTest, ReplacesOutOfScriptLabels) {
    struct Case {
        const char* name;
        int64_t label;
        std::optional<Language> language;
        std::vector<int64_t> ids;
        std::vector<float> logits;
        int64_t expectLabel;
        bool replaced;
    };
    const std::vector<Case> cases{
        {"russian replaces latin", 1, Language::russian, {1, 2, 4}, {5.0f, 4.0f, 1.0f}, 2, true},
        {"lone mark never replaced", 3, Language::russian, {2}, {1.0f}, 3, false},
        {"greek accent matches", 6, Language::greek, {5}, {1.0f}, 6, false},
        {"greek with latin a replaced", 7, Language::greek, {7, 5}, {2.0f, 1.0f}, 5, true},
        {"english accented matches", 8, Language::english, {2}, {1.0f}, 8, false},
        {"english cyrillic replaced", 2, Language::english, {2, 1}, {3.0f, 1.0f}, 1, true},
        {"no language", 2, std::nullopt, {1}, {1.0f}, 2, false},
        {"blank untouched", kBlank, Language::english, {1}, {1.0f}, kBlank, false},
        {"unknown label untouched", 12345, Language::english, {1}, {1.0f}, 12345, false},
        {"no in-script candidate keeps label", 9, Language::english, {9, 2}, {1.0f, 0.5f}, 9, false},
        {"empty top-K keeps label", 2, Language::english, {}, {}, 2, false},
    };
    for (const auto& c : cases) {
        int64_t label = c.label;
        float score = 0.5f;
        TokenLanguageFilter::tokenLanguageFilter(label, score, &c.ids, &c.logits, c.language, &vocab(), kBlank);
        EXPECT_EQ(label, c.expectLabel) << c.name;
        EXPECT_EQ(score != 0.5f, c.replaced) << c.name;
    }
    // Absent vocabulary or absent lists do nothing.
    int64_t label = 2;
    float score = 0.5f;
    std::vector<int64_t> ids{1};
    std::vector<float> logits{1.0f};
    TokenLanguageFilter::tokenLanguageFilter(label, score, &ids, &logits, Language::english, nullptr, kBlank);
    TokenLanguageFilter::tokenLanguageFilter(label, score, nullptr, &logits, Language::english, &vocab(), kBlank);
    TokenLanguageFilter::tokenLanguageFilter(label, score, &ids, nullptr, Language::english, &vocab(), kBlank);
    EXPECT_EQ(label, 2);
    EXPECT_EQ(score, 0.5f);
}

TEST(LanguageFilterTest, EnglishBlocklist) {
    EXPECT_TRUE(TokenLanguageFilter::isEnglishBlocklisted(506));
    EXPECT_TRUE(TokenLanguageFilter::isEnglishBlocklisted(5726));
    EXPECT_FALSE(TokenLanguageFilter::isEnglishBlocklisted(10));

    // The best acceptable alternative: not blank, not blocklisted, in latin. Probability over all logits.
    int64_t label = 506;
    float score = 0.9f;
    std::vector<int64_t> ids{506, kBlank, 1502, 2, 10, 8};
    std::vector<float> logits{9.0f, 8.0f, 7.0f, 6.0f, 2.0f, 2.0f};
    TokenLanguageFilter::applyEnglishBlocklist(label, score, ids, logits, vocab(), kBlank);
    EXPECT_EQ(label, 10);
    float sum = 0;
    for (float l : logits) sum += std::exp(l - 9.0f);
    EXPECT_FLOAT_EQ(score, std::exp(2.0f - 9.0f) / sum);

    // No acceptable alternative: the blocklisted label and its score stay.
    label = 1502;
    score = 0.9f;
    TokenLanguageFilter::applyEnglishBlocklist(label, score, {1502, 2, kBlank}, {3.0f, 2.0f, 1.0f}, vocab(), kBlank);
    EXPECT_EQ(label, 1502);
    EXPECT_EQ(score, 0.9f);

    // A label that is not blocklisted stays.
    label = 1;
    TokenLanguageFilter::applyEnglishBlocklist(label, score, {10}, {1.0f}, vocab(), kBlank);
    EXPECT_EQ(label, 1);

    // French: a label outside latin and then blocklisted is first replaced by the script filter, then the blocklist
    // acts on the replacement.
    label = 2;
    score = 0.4f;
    std::vector<int64_t> ids2{2, 506, 10};
    std::vector<float> logits2{5.0f, 4.0f, 1.0f};
    TokenLanguageFilter::tokenLanguageFilter(label, score, &ids2, &logits2, Language::french, &vocab(), kBlank);
    EXPECT_EQ(label, 506);
    TokenLanguageFilter::applyEnglishBlocklist(label, score, ids2, logits2, vocab(), kBlank);
    EXPECT_EQ(label, 10);
}
