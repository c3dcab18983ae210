// Kana-to-IPA conversion, Japanese number readings and the whole conversion over the fixture dictionary.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sonavex/tts/frontend/japanese/JapaneseCutlet.hpp"
#include "tests/support/japanese/MecabFixture.hpp"

namespace {

using namespace sonavex;
namespace Cutlet = JapaneseCutlet;

// Readings drop leading zeros and commas and apply sound changes such as ろっぴゃく and はっせん. いち is
// said before まん and おく, but before せん only when a larger unit is also read: 1000 is せん, 11000 is
// いちまんいっせん. Ten or more digits are read one per digit, zeros included. Input with no digits reads
// as empty.
TEST(JapaneseNumberReader, Readings) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", "ゼロ"},
        {"007", "なな"},
        {"10", "じゅう"},
        {"15", "じゅうご"},
        {"20", "にじゅう"},
        {"300", "さんびゃく"},
        {"305", "さんびゃくご"},
        {"610", "ろっぴゃくじゅう"},
        {"1000", "せん"},
        {"1001", "せんいち"},
        {"1,000", "せん"},
        {"3000", "さんぜん"},
        {"8000", "はっせん"},
        {"2024", "にせんにじゅうよん"},
        {"10000", "いちまん"},
        {"11000", "いちまんいっせん"},
        {"110000", "じゅういちまん"},
        {"10000000", "いっせんまん"},
        {"100000000", "いちおく"},
        {"100010000", "いちおくいちまん"},
        {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
        // More than nine digits are read one by one.
        {"12345678901", "いちにさんよんごろくななはちきゅうゼロいち"},
        {"0000000000", "ゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロ"},
        {"", ""},
        {",", ""},
    };
    for (const auto& [digits, reading] : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(digits), reading) << digits;
}

// Each digit run becomes its reading with a space before it. A tilde of either width before a
// digit becomes から, whether or not a digit precedes it; before a letter it is only folded. Small
// and half-width katakana become full-size, full-width forms.
TEST(JapaneseCutlet, NormalizeReadsDigitsAndFoldsWidths) {
    const std::pair<const char*, const char*> cases[] = {
        {"3個", " さん個"},
        {"1〜3", " いちから さん"},
        {"1～3", " いちから さん"},
        {"〜3", "から さん"},
        {"～a", "~a"},  // compatibility normalisation turns the full-width tilde into ASCII
        {"２０２４年", " にせんにじゅうよん年"},
        {"ㇰㇹ", "クホ"},
        {"ｶﾞｯｺｳ", "ガッコウ"},
        {"（あ）", "(あ)"},
        {"あ", "あ"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(Cutlet::normalize(input), expected) << input;
}

// Half-width kana are joined with a following voiced mark. The full-width tilde becomes 〜 only
// before a digit. katakanaToHiragana leaves ヷ, ー, ヽ and ASCII unchanged. isDecimalDigit takes
// exactly one character and accepts decimal digits of any script or width.
TEST(JapaneseCutlet, WidthAndScriptFolding) {
    EXPECT_EQ(Cutlet::foldingHalfWidthForms("ｶﾞ"), "ガ");
    EXPECT_EQ(Cutlet::foldingHalfWidthForms("ﾊﾟﾝと漢ｴ"), "パンと漢エ");
    EXPECT_EQ(Cutlet::foldingHalfWidthForms("～1"), "〜1");
    EXPECT_EQ(Cutlet::foldingHalfWidthForms("～a"), "～a");
    EXPECT_EQ(Cutlet::foldingHalfWidthForms("ｱ～"), "ア～");
    EXPECT_EQ(Cutlet::katakanaToHiragana("カタカナヴァヶ"), "かたかなゔぁゖ");
    EXPECT_EQ(Cutlet::katakanaToHiragana("ヷーヽabc"), "ヷーヽabc");
    EXPECT_TRUE(Cutlet::isDecimalDigit("7"));
    EXPECT_TRUE(Cutlet::isDecimalDigit("٣"));
    EXPECT_TRUE(Cutlet::isDecimalDigit("７"));
    EXPECT_FALSE(Cutlet::isDecimalDigit("½"));
    EXPECT_FALSE(Cutlet::isDecimalDigit("12"));
}

// The table has 189 entries, symbols and the combining voiced mark included. No value may hold the
// Latin g, since ɡ is written as U+0261.
TEST(JapaneseCutlet, KanaTable) {
    const auto& table = Cutlet::kanaTable();
    EXPECT_EQ(table.size(), 189u);
    EXPECT_EQ(table.at("が"), "\u0261a");  // IPA ɡ, not the Latin g
    EXPECT_EQ(table.at("くぁ"), "k\u1D5Da");
    EXPECT_EQ(table.at("・"), " ");
    EXPECT_EQ(table.at("\u3099"), "");
    for (const auto& [kana, ipa] : table) EXPECT_EQ(ipa.find('g'), std::string::npos) << kana;
}

// Each word uses the kana as both surface and reading, with category 6. ん takes the sound of the
// consonant that follows, and is read ɴ before s, at the end, or before ー.
TEST(JapaneseCutlet, KanaByKana) {
    const std::pair<const char*, const char*> cases[] = {
        // The moraic nasal takes the place of what follows.
        {"さんば", "samba"},
        {"ぱんか", "paŋka"},
        {"こんに", "koɲɲi"},
        {"ほんちゃ", "hoɲʨa"},
        {"ほんた", "honta"},
        {"ほんさ", "hoɴsa"},
        {"ほん", "hoɴ"},
        {"ほんー", "hoɴː"},
        // Digraphs, a small kana outside the table, the geminate and the long-vowel marks.
        {"きゃく", "kʲakɯ"},
        {"しぃ", "ɕi"},
        {"ちょっと", "ʨoʔto"},
        {"らーめん", "ɾaːmeɴ"},
        {"っ", "ʔ"},
        // Iteration marks.
        {"こゝろ", "kokoɾo"},
        {"いすゞ", "isɨzɨ"},
        {"あゞ", "a"},
        {"とき々", "tokʲi"},
        {"ゝ", ""},
    };
    for (const auto& [hira, ipa] : cases) {
        EXPECT_EQ(Cutlet::romajiWord({hira, hira, 6}), ipa) << hira;
    }
    // A voiced iteration mark after か repeats it with dakuten, and with no previous kana it gives
    // nothing. addDakuten gives nullopt for kana with no voiced form, which is why あゞ reads just
    // a.
    EXPECT_EQ(Cutlet::singleMapping("か", "ヾ", std::nullopt), "ɡa");
    EXPECT_EQ(Cutlet::singleMapping(std::nullopt, "ゞ", std::nullopt), "");
    EXPECT_EQ(Cutlet::addDakuten("ほ"), "ぼ");
    EXPECT_EQ(Cutlet::addDakuten("ま"), std::nullopt);
}

TEST(JapaneseCutlet, WordsByCategory) {
    EXPECT_EQ(Cutlet::romajiWord({"Tokyo", "", 5}), "Tokyo");      // all ASCII: as written
    EXPECT_EQ(Cutlet::romajiWord({"a\r\nb", "", 0}), "a\r\nb");
    EXPECT_EQ(Cutlet::romajiWord({"「？x", "", 3}), "“?x");          // symbols through the table
    // The same kanji and reading give nothing under category 2 and the reading under 6, so the
    // category decides whether the reading is used.
    EXPECT_EQ(Cutlet::romajiWord({"山", "やま", 2}), "");             // unknown kanji: nothing
    EXPECT_EQ(Cutlet::romajiWord({"山", "やま", 6}), "jama");
}

TEST(JapaneseCutlet, GroupingAndSpacing) {
    using Token = Cutlet::Token;
    // Without a list, each word is its own token. Listing 日本語 joins the two words, and the join
    // also lets ん become ŋ before ɡ.
    const std::vector<Cutlet::Word> nihongo = {{"日本", "にほん", 6}, {"語", "ご", 6}};
    EXPECT_EQ(Cutlet::romajiTokens(nihongo, {}), (std::vector<Token>{{"ɲihoɴ", true}, {"ɡo", true}}));
    EXPECT_EQ(Cutlet::romajiTokens(nihongo, {"日本語"}), (std::vector<Token>{{"ɲihoŋɡo", true}}));
    // The longest listed run wins, and runs never cross a category change.
    const std::vector<Cutlet::Word> aiu = {{"あ", "あ", 6}, {"い", "い", 6}, {"う", "う", 6}, {"。", "。", 3}};
    EXPECT_EQ(Cutlet::romajiTokens(aiu, {"あい", "あいう", "う。"}),
              (std::vector<Token>{{"aiɯ", false}, {".", true}}));
    // Opening marks take the space before them; closing marks take the space after them.
    const std::vector<Cutlet::Word> quoted = {
        {"は", "は", 6}, {"「", "「", 3}, {"こ", "こ", 6}, {"」", "」", 3}, {"・", "・", 3}, {"っ", "っ", 3}};
    // Each token is its text plus a flag for a following space. The opening quote and ko take
    // none; ・ becomes a space token with no further space; っ given as a symbol reads as empty.
    EXPECT_EQ(Cutlet::romajiTokens(quoted, {}),
              (std::vector<Token>{{"ha", true}, {"“", false}, {"ko", false}, {"”", true}, {" ", false},
                                  {"", true}}));
}

TEST(JapaneseCutlet, SpacesAroundTheGlottalStop) {
    const std::pair<const char*, const char*> cases[] = {
        {"a ʔb", "aʔb"},       {" ʔb", " ʔb"},     {"! ʔb", "! ʔb"},   {", ʔb", ", ʔb"},
        {"” ʔb", "” ʔb"},      {"… ʔb", "… ʔb"},   {"a ʔ b", "aʔb"},   {"ʔ b", "ʔb"},
        {"ʔ \"b", "ʔ \"b"},    {"ʔ «b", "ʔ «b"},   {"ʔ “b", "ʔ “b"},   {"a b", "a b"},
        {"ʔ ", "ʔ"},
    };
    // A space before ʔ is dropped only after a letter, not at the start or after punctuation. A
    // space after ʔ is dropped unless a quote mark opens next, and a trailing one goes too.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Cutlet::removingSpacesAroundGlottalStop(input), expected) << input;
    }
}

TEST(JapaneseCutlet, PhonemizeOverTheFixture) {
    const auto dir = sonavex::testing::standardDictionary();
    // When mecab-dict-index is unavailable, standardDictionary gives no path and the test is
    // skipped.
    if (!dir) GTEST_SKIP() << "mecab-dict-index is not installed (Debian mecab-utils); skipping";
    const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(*dir));
    // Both bracket pairs come out as « ». 日本 on its own reads ɲiʔpoɴ, while the fixture's 日本語
    // reads ɲihoŋɡo. A space survives after the full stop and before ʔ.
    const std::pair<const char*, const char*> cases[] = {
        {"こんにちは", "koɲɲiʨiβa"},
        {"がっこう", "ɡaʔkoː"},
        {"日本語", "ɲihoŋɡo"},
        {"3個", "saɴ"},                      // the reading of 3 is a dictionary word; the unknown kanji says nothing
        {"1〜3", "iʨikaɾa saɴ"},
        {"山", ""},
        {"Tokyo", "Tokyo"},
        {"アイウ", "aiɯ"},                   // unknown katakana read as kana
        {"（日本）", "«ɲiʔpoɴ»"},
        {"《日本》", "«ɲiʔpoɴ»"},
        {"日本っか", "ɲiʔpoɴʔka"},
        {"日本。っか", "ɲiʔpoɴ. ʔka"},
        {"", ""},
    };
    for (const auto& [text, ipa] : cases) EXPECT_EQ(Cutlet::phonemize(text, tokenizer, {}), ipa) << text;
    // A listed word spanning two morphemes is read as one word.
    const std::string apart = Cutlet::phonemize("東京都", tokenizer, {});
    EXPECT_NE(apart.find(' '), std::string::npos) << apart;
    EXPECT_EQ(Cutlet::phonemize("東京都", tokenizer, {"東京都"}).find(' '), std::string::npos);
}

}  // namespace
