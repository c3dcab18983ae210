// SSML processing, the phoneme chunker and the pass-through normalisation facades.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Sonavex/tts/frontend/PhonemeChunker.hpp"
#include "Sonavex/tts/frontend/SSMLProcessor.hpp"
#include "Sonavex/tts/frontend/TextNormalizer.hpp"

namespace {

using namespace sonavex;
using Strings = std::vector<std::string>;

TtsPhoneticOverride makeOverride(int64_t index, Strings tokens, Strings scalars, std::string raw, std::string word) {
    return TtsPhoneticOverride{index, std::move(tokens), std::move(scalars), std::move(raw), std::move(word)};
}

struct SsmlCase {
    std::string name;
    std::string input;
    std::string text;
    std::vector<TtsPhoneticOverride> overrides;
};

void PrintTo(const SsmlCase& c, std::ostream* os) { *os << c.name; }

class SsmlDocuments : public ::testing::TestWithParam<SsmlCase> {};

TEST_P(SsmlDocuments, ReplacesRecognisedTagsAndReportsOverrides) {
    const auto& c = GetParam();
    auto result = SSMLProcessor::process(c.input);
    EXPECT_EQ(result.text, c.text);
    ASSERT_EQ(result.phoneticOverrides.size(), c.overrides.size());
    for (size_t i = 0; i < c.overrides.size(); ++i) {
        const auto& got = result.phoneticOverrides[i];
        const auto& want = c.overrides[i];
        EXPECT_EQ(got.wordIndex, want.wordIndex) << "override " << i;
        EXPECT_EQ(got.tokens, want.tokens) << "override " << i;
        if (!want.scalarTokens.empty() || want.raw.empty()) {
            EXPECT_EQ(got.scalarTokens, want.scalarTokens);
        }
        EXPECT_EQ(got.raw, want.raw) << "override " << i;
        EXPECT_EQ(got.word, want.word) << "override " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SsmlDocuments,
    ::testing::Values(
        SsmlCase{"phoneme", "Say <phoneme alphabet='ipa' ph='təˈmeɪtoʊ'>tomato</phoneme> now", "Say tomato now",
                 {makeOverride(1, {"təˈmeɪtoʊ"}, {"t", "ə", "ˈ", "m", "e", "ɪ", "t", "o", "ʊ"}, "təˈmeɪtoʊ", "tomato")}},
        SsmlCase{"phonemeWithBlanks", "<phoneme ph=' t ə m '> tom </phoneme>", " tom ",
                 {makeOverride(0, {"t", "ə", "m"}, {" ", "t", " ", "ə", " ", "m", " "}, " t ə m ", "tom")}},
        SsmlCase{"sub", "The <sub alias='World Health Organization'>WHO</sub> said", "The World Health Organization said", {}},
        SsmlCase{"sayAs", "<say-as interpret-as='cardinal'>42</say-as> apples", "forty-two apples", {}},
        SsmlCase{"speakKept", "<speak>Hello <sub alias='doctor'>Dr.</sub></speak>", "<speak>Hello doctor</speak>", {}},
        SsmlCase{"phonemeWithoutPh", "<phoneme alphabet='ipa'>x</phoneme>", "<phoneme alphabet='ipa'>x</phoneme>", {}},
        SsmlCase{"noMarkup", "Fish &amp; chips", "Fish &amp; chips", {}},
        SsmlCase{"anyCase", "<SUB ALIAS='x'>y</SUB>", "x", {}},
        SsmlCase{"mixedQuotes", "<phoneme ph=\"a'b\">w</phoneme>", "w", {makeOverride(0, {"a"}, {"a"}, "a", "w")}},
        SsmlCase{"nestedInnerOnly", "<sub alias='x'><say-as interpret-as='cardinal'>5</say-as></sub>",
                 "<sub alias='x'>five</sub>", {}},
        SsmlCase{"unknownReading", "<say-as interpret-as='shout'>abc</say-as>", "abc", {}},
        SsmlCase{"sayAsDateFormat", "<say-as interpret-as='date' format='dmy'>25/12/2024</say-as>",
                 "twenty-fifth December twenty twenty-four", {}},
        SsmlCase{"selfClosingIgnored", "<sub alias='x'/>", "<sub alias='x'/>", {}},
        SsmlCase{"emptyPh", "<phoneme ph=''>w</phoneme>", "w", {makeOverride(0, {""}, {}, "", "w")}},
        SsmlCase{"alphabetIgnored", "<phoneme alphabet='x-sampa' ph='a'>w</phoneme>", "w",
                 {makeOverride(0, {"a"}, {"a"}, "a", "w")}},
        // A combining mark right after ">" puts the match edge inside a character: that tag is skipped.
        SsmlCase{"edgeInsideCharacter", "<sub alias='x'>y</sub>\u0301 and <sub alias='z'>w</sub>",
                 "<sub alias='x'>y</sub>\u0301 and z", {}}));

INSTANTIATE_TEST_SUITE_P(
    WordRule, SsmlDocuments,
    ::testing::Values(
        SsmlCase{"gluedToWord", "x<phoneme ph='a'>y</phoneme>", "xy", {makeOverride(0, {"a"}, {"a"}, "a", "y")}},
        SsmlCase{"afterComma", "Hello, <phoneme ph='a'>y</phoneme>", "Hello, y", {makeOverride(1, {"a"}, {"a"}, "a", "y")}},
        // Emoji, digits, '#', '*' and the apostrophe-like marks are inside words; U+2019 splits a word.
        SsmlCase{"emojiAndSymbols", "😀 #1 * ok <phoneme ph='a'>y</phoneme>", "😀 #1 * ok y",
                 {makeOverride(4, {"a"}, {"a"}, "a", "y")}},
        SsmlCase{"apostrophes", "don't don\u02BCt <phoneme ph='a'>y</phoneme>", "don't don\u02BCt y",
                 {makeOverride(2, {"a"}, {"a"}, "a", "y")}},
        SsmlCase{"rightQuoteSplits", "don\u2019t <phoneme ph='a'>y</phoneme>", "don\u2019t y",
                 {makeOverride(2, {"a"}, {"a"}, "a", "y")}},
        // Earlier tags are counted by the words they leave in the returned text, not by their markup.
        SsmlCase{"afterEarlierTag", "The <sub alias='World Health Organization'>WHO</sub> said <phoneme ph='a'>y</phoneme>",
                 "The World Health Organization said y", {makeOverride(5, {"a"}, {"a"}, "a", "y")}},
        SsmlCase{"twoPhonemes", "<phoneme ph='p'>one</phoneme> and <phoneme ph='q'>two</phoneme>", "one and two",
                 {makeOverride(0, {"p"}, {"p"}, "p", "one"), makeOverride(2, {"q"}, {"q"}, "q", "two")}},
        SsmlCase{"afterSayAs", "<say-as interpret-as='cardinal'>21</say-as> <phoneme ph='a'>y</phoneme>",
                 "twenty-one y", {makeOverride(2, {"a"}, {"a"}, "a", "y")}}));

TEST(SsmlTagParser, ListsTagsLatestFirstWithByteRanges) {
    const std::string text = "é<sub alias='a'>b</sub> <say-as interpret-as='digits'>12</say-as>";
    auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::SayAs>(tags[0].type));
    EXPECT_EQ(text.substr(tags[1].begin, tags[1].end - tags[1].begin), "<sub alias='a'>b</sub>");
    const auto& sayAs = std::get<SSMLParsedTag::SayAs>(tags[0].type);
    EXPECT_EQ(sayAs.interpretAs, "digits");
    EXPECT_FALSE(sayAs.format.has_value());
}

struct ChunkCase {
    std::string name;
    std::string text;
    int64_t maxLength;
    bool defaultMarks;
    Strings expected;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class PhonemeChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PhonemeChunks, CutsAtBlanksAndMarks) {
    const auto& c = GetParam();
    static const std::set<std::string, std::less<>> none;
    auto chunks = PhonemeChunker::chunk(c.text, c.maxLength,
                                        c.defaultMarks ? PhonemeChunker::defaultBoundaryPunctuation() : none);
    EXPECT_EQ(chunks, c.expected);
    for (const auto& chunk : chunks) EXPECT_FALSE(chunk.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Edges, PhonemeChunks,
    ::testing::Values(ChunkCase{"empty", "", 5, true, {}}, ChunkCase{"blanksOnly", "   ", 5, true, {}},
                      ChunkCase{"exactLength", " abcde", 6, true, {"abcde"}},
                      ChunkCase{"lengthOne", "a b,c", 1, true, {"a", "b", ",", "c"}},
                      ChunkCase{"hardCut", "abcdefghij", 5, true, {"abcde", "fghij"}},
                      ChunkCase{"hardCutRemainder", "abcdefghijkl", 7, true, {"abcdefg", "hijkl"}},
                      ChunkCase{"blankCut", "ab cd ef", 5, true, {"ab", "cd ef"}},
                      // A mark at the last position of the window is used; the chunk then has exactly maxLength.
                      ChunkCase{"markAtWindowEnd", "abcd,efgh", 5, true, {"abcd,", "efgh"}},
                      // A mark that opens the window is never a cut point.
                      ChunkCase{"markAtWindowStart", ",abcdefg", 4, true, {",abc", "defg"}},
                      ChunkCase{"noMarksWithEmptySet", "ab,cdef g", 5, false, {"ab,cd", "ef g"}},
                      ChunkCase{"ellipsisAndDash", "ab…cd—ef", 4, true, {"ab…", "cd—", "ef"}},
                      ChunkCase{"lineBreaksTrimmed", "\nab\ncd\n", 3, true, {"ab", "cd"}},
                      ChunkCase{"graphemesCounted", "e\u0301e\u0301e\u0301 ab", 4, true, {"e\u0301e\u0301e\u0301", "ab"}}));

TEST(PhonemeChunker, RefusesLimitsBelowOne) {
    EXPECT_THROW(PhonemeChunker::chunk("abc", 0, PhonemeChunker::defaultBoundaryPunctuation()), std::invalid_argument);
    EXPECT_THROW(PhonemeChunker::chunk("abc", -3, PhonemeChunker::defaultBoundaryPunctuation()), std::invalid_argument);
    EXPECT_EQ(PhonemeChunker::defaultBoundaryPunctuation().size(), 8u);
}

TEST(NormalisationFacades, ReturnInputsUnchangedAndReportNothingAvailable) {
    const auto& n = TextNormalizer::shared();
    for (std::string text : {"", "There are 42 apples", "ünïcode 3.5"}) {
        EXPECT_EQ(n.normalize(text), text);
        EXPECT_EQ(n.normalizeSentence(text), text);
        EXPECT_EQ(n.normalizeSentence(text, 3), text);
        EXPECT_EQ(n.tnNormalize(text), text);
        EXPECT_EQ(n.tnNormalizeSentence(text), text);
        EXPECT_EQ(NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::german), text);
    }
    EXPECT_FALSE(n.isNativeAvailable());
    EXPECT_FALSE(n.isTnAvailable());
    EXPECT_FALSE(NemoTextNormalizer::isAvailable());
    n.addRule("forty two", "42");
    EXPECT_EQ(n.ruleCount(), 0);
    EXPECT_FALSE(n.removeRule("forty two"));
    EXPECT_FALSE(n.version().has_value());

    ASRResult result;
    result.text = "ten dollars";
    result.confidence = 0.75f;
    result.tokenTimings = std::vector<TokenTiming>{{"\u2581ten", 7, 0.0, 0.2, 0.9f}};
    EXPECT_EQ(n.normalize(result), result);

    EXPECT_EQ(NemoTextNormalizer::Language::fromRawValue("zh"), NemoTextNormalizer::Language::mandarin);
    EXPECT_FALSE(NemoTextNormalizer::Language::fromRawValue("ZH").has_value());
    EXPECT_EQ(NemoTextNormalizer::Language(NemoTextNormalizer::Language::hindi).rawValue(), "hi");
}

}  // namespace
