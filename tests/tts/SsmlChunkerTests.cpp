// SSML processing, the phoneme chunker and the pass-through normalisation facades.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/text/Regex.hpp"
#include "Platform/text/UnicodeProperties.hpp"
#include "Sonavex/tts/frontend/PhonemeChunker.hpp"
#include "Sonavex/tts/frontend/SSMLProcessor.hpp"
#include "Sonavex/tts/frontend/TextNormalizer.hpp"

namespace {

using namespace sonavex;
using Strings = std::vector<std::string>;

// The fields follow the struct's order: word index, tokens, scalar tokens, raw ph text, and the
// word.
TtsPhoneticOverride makeOverride(int64_t index, Strings tokens, Strings scalars, std::string raw, std::string word) {
    return TtsPhoneticOverride{index, std::move(tokens), std::move(scalars), std::move(raw), std::move(word)};
}

struct SsmlCase {
    std::string name;
    std::string input;
    std::string text;
    std::vector<TtsPhoneticOverride> overrides;
};

// gtest prints the case name instead of the struct's bytes.
void PrintTo(const SsmlCase& c, std::ostream* os) { *os << c.name; }

class SsmlDocuments : public ::testing::TestWithParam<SsmlCase> {};

// tokens come from ph split on blanks (" t ə m " gives t, ə, m). scalarTokens hold every character
// of raw, blanks included, so "təˈmeɪtoʊ" gives nine.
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
        // scalarTokens are compared only when the expected list is non-empty or raw is empty, so a
        // case can leave them unchecked by giving an empty list with a non-empty raw.
        if (!want.scalarTokens.empty() || want.raw.empty()) {
            EXPECT_EQ(got.scalarTokens, want.scalarTokens);
        }
        EXPECT_EQ(got.raw, want.raw) << "override " << i;
        EXPECT_EQ(got.word, want.word) << "override " << i;
    }
}

// A phoneme tag is replaced by its content unchanged (" tom " keeps its blanks, while the word is
// "tom"). A value stops at the first quote of either kind ("a'b" gives "a"). Tags without their
// required attribute, self-closing tags and <speak> are left as written. Only the inner of two
// nested tags is replaced. An unknown interpret-as keeps the content.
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

// Word indices count words in the returned text. "Hello," is one word, so the override after it
// has index 1. "twenty-one" splits at the hyphen, so y has index 2. When two tags glued into "xyz"
// share index 0, the later tag is listed first.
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
                 "twenty-one y", {makeOverride(2, {"a"}, {"a"}, "a", "y")}},
        // Content starting with a combining mark joins the character in front: cut there, it ends no word.
        SsmlCase{"contentJoinsCharacterInFront", "ab,<phoneme ph='a'>\u0301y</phoneme>", "ab,\u0301y",
                 {makeOverride(1, {"a"}, {"a"}, "a", "\u0301y")}},
        SsmlCase{"equalIndicesLaterTagFirst", "x<phoneme ph='p'>y</phoneme><phoneme ph='q'>z</phoneme>", "xyz",
                 {makeOverride(0, {"q"}, {"q"}, "q", "z"), makeOverride(0, {"p"}, {"p"}, "p", "y")}}));

// Tags come back latest first, with byte offsets into the text. "é" takes two bytes, so the sub
// tag's range starts at byte 2. A missing format attribute gives no value.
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

// The tag patterns as written, with the attribute rules: the reference the scanner must agree with.
std::optional<std::string> attributeWithPattern(std::string_view attributes, const std::string& name) {
    // Each pattern is built once. The \b before the name stops a longer name from matching (in
    // "xph=", "ph" follows a word character). The value cannot contain either quote character.
    static const std::map<std::string, platform::text::Regex> patterns = [] {
        std::map<std::string, platform::text::Regex> m;
        for (const char* n : {"ph", "alphabet", "alias", "interpret-as", "format"})
            m.emplace(n, platform::text::Regex(std::string("\\b") + n + R"(\s*=\s*["']([^"']*)["'])", true));
        return m;
    }();
    const auto m = patterns.at(name).firstMatch(attributes);
    if (!m || !m->participated(1)) return std::nullopt;
    return std::string(m->text(attributes, 1));
}

// Reference parse: each of the three patterns is run over the text, and any match whose start or
// end falls inside a grapheme is skipped. A phoneme tag needs ph (alphabet defaults to "ipa"), a
// sub tag needs alias, and a say-as tag needs interpret-as. The stable sort by descending start
// gives the same latest-first order as the scanner.
std::vector<SSMLParsedTag> parseWithPatterns(std::string_view text) {
    const auto boundaries = platform::text::graphemeBoundaries(text);
    const auto onBoundary = [&](size_t o) { return std::binary_search(boundaries.begin(), boundaries.end(), o); };
    std::vector<SSMLParsedTag> tags;
    static const platform::text::Regex patterns[] = {
        platform::text::Regex(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", true),
        platform::text::Regex(R"(<sub\s+([^>]+)>([^<]*)</sub>)", true),
        platform::text::Regex(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", true)};
    for (int k = 0; k < 3; ++k) {
        for (const auto& m : patterns[k].matches(text)) {
            const auto& whole = *m.groups[0];
            if (!onBoundary(whole.byteBegin) || !onBoundary(whole.byteEnd)) continue;
            const std::string a(m.text(text, 1)), c(m.text(text, 2));
            std::optional<SSMLParsedTag::TagType> type;
            if (k == 0) {
                if (auto ph = attributeWithPattern(a, "ph"))
                    type = SSMLParsedTag::Phoneme{attributeWithPattern(a, "alphabet").value_or("ipa"), *ph, c};
            } else if (k == 1) {
                if (auto alias = attributeWithPattern(a, "alias")) type = SSMLParsedTag::Sub{*alias, c};
            } else if (auto as = attributeWithPattern(a, "interpret-as")) {
                type = SSMLParsedTag::SayAs{*as, attributeWithPattern(a, "format"), c};
            }
            if (type) tags.push_back(SSMLParsedTag{std::move(*type), whole.byteBegin, whole.byteEnd});
        }
    }
    std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.begin > b.begin; });
    return tags;
}

// The tags are found by a linear scan that agrees with the patterns on documents built from the pieces that matter
// (blanks of every kind, case and long-s spellings, unclosed and nested tags, combining marks).
TEST(SsmlTagParser, ScannerAgreesWithThePatterns) {
    // The pieces include Unicode blanks, the long s, mixed case, stray quotes, closing tags
    // without openings, a combining mark and the invalid byte 0xFF. The fixed seed makes the 2000
    // documents of 1 to 16 pieces the same on every run.
    const std::string_view pieces[] = {
        "<", ">", "</", "/", "phoneme", "PhOnEmE", "sub", "\u017Fub", "say-as", "SAY-AS", " ", "\t", "\n",
        "\u00A0", "\u2028", "\u0085", "\v", "\u3000", "ph='a'", "alias=\"b\"", "interpret-as='digits'",
        "format='x'", "alphabet='y'", "x", "12", "\u0301", "'", "</sub>", "</phoneme>", "</say-as>", "<sub ",
        "<phoneme ", "<say-as ", "\xFF"};
    std::mt19937 rng(5);
    for (int n = 0; n < 2000; ++n) {
        std::string doc;
        const int length = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < length; ++i) doc += pieces[rng() % std::size(pieces)];
        ASSERT_EQ(SSMLTagParser::parse(doc), parseWithPatterns(doc)) << doc;
    }
}

// Long hostile markup: the patterns backtracked over a long run of blanks after a tag name (31 s for 65,536) and
// retried every opening up to the end of a text without ">" (23 s for 20,000 openings); both now take one pass.
TEST(SsmlTagParser, LongUnclosedMarkupTakesOnePass) {
    const std::string blanks = "<phoneme " + std::string(65536, ' ');
    // With no ph attribute the blanks never form a phoneme tag, whether or not a closing ">"
    // follows.
    EXPECT_TRUE(SSMLTagParser::parse(blanks).empty());
    EXPECT_TRUE(SSMLTagParser::parse(blanks + ">x</phoneme>").empty());
    std::string openings;
    for (int i = 0; i < 20000; ++i) openings += "<sub x";
    // None of the 20,000 openings has ">", so there is no tag. Adding one alias and ">" at the end
    // yields exactly one tag.
    EXPECT_TRUE(SSMLTagParser::parse(openings).empty());
    EXPECT_EQ(SSMLTagParser::parse(openings + " alias='a'>b</sub>").size(), 1u);
    // The first opening's attribute text runs to the one ">", so the whole text is that tag.
    EXPECT_EQ(SSMLProcessor::process(openings + "<sub alias='a'>b</sub>").text, "a");
}

// Each override used to count the words of all the text before it, and each tag was replaced in place: 8,000
// overrides took 12 s, 4,000 took 3 s. The words are now counted in one walk.
TEST(SsmlProcessor, ManyOverridesInOnePass) {
    std::string document, text;
    constexpr int count = 4000;
    // Each round leaves the words w, and, x in the text, so the phoneme override of round i sits
    // at word index 3*i.
    for (int i = 0; i < count; ++i) {
        document += "<phoneme ph='p'>w</phoneme> and <sub alias='x'>y</sub> ";
        text += "w and x ";
    }
    const auto result = SSMLProcessor::process(document);
    EXPECT_EQ(result.text, text);
    ASSERT_EQ(result.phoneticOverrides.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(result.phoneticOverrides[i].wordIndex, 3 * i) << i;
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

// chunk cuts text into pieces of at most maxLength. When defaultMarks is false it gets the empty
// set, so no punctuation can serve as a cut point.
TEST_P(PhonemeChunks, CutsAtBlanksAndMarks) {
    const auto& c = GetParam();
    static const std::set<std::string, std::less<>> none;
    auto chunks = PhonemeChunker::chunk(c.text, c.maxLength,
                                        c.defaultMarks ? PhonemeChunker::defaultBoundaryPunctuation() : none);
    EXPECT_EQ(chunks, c.expected);
    for (const auto& chunk : chunks) EXPECT_FALSE(chunk.empty());
}

// In "ab cd ef" with a limit of 5, the window covers indices 0 to 4, so the blank at index 5 is
// not considered and the last blank inside, at index 2, gives "ab". With no blank or usable mark
// (",abc", "ab,cd" under the empty set), the cut falls exactly at the limit. Blanks and line
// breaks at chunk edges are trimmed. Length is counted in graphemes, so three accented e's with
// combining marks count as 3.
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

// A limit of 0 or below throws std::invalid_argument. The default boundary set holds 8 marks.
TEST(PhonemeChunker, RefusesLimitsBelowOne) {
    EXPECT_THROW(PhonemeChunker::chunk("abc", 0, PhonemeChunker::defaultBoundaryPunctuation()), std::invalid_argument);
    EXPECT_THROW(PhonemeChunker::chunk("abc", -3, PhonemeChunker::defaultBoundaryPunctuation()), std::invalid_argument);
    EXPECT_EQ(PhonemeChunker::defaultBoundaryPunctuation().size(), 8u);
}

// Every normaliser entry point returns its input unchanged, and each availability query reports
// false. addRule has no effect, so ruleCount stays 0 and removeRule finds nothing.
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
    // An ASR result with token timings also comes back equal to the input.
    EXPECT_EQ(n.normalize(result), result);

    // Language raw values are lower-case codes matched exactly, so "ZH" is refused.
    EXPECT_EQ(NemoTextNormalizer::Language::fromRawValue("zh"), NemoTextNormalizer::Language::mandarin);
    EXPECT_FALSE(NemoTextNormalizer::Language::fromRawValue("ZH").has_value());
    EXPECT_EQ(NemoTextNormalizer::Language(NemoTextNormalizer::Language::hindi).rawValue(), "hi");
}

}  // namespace
