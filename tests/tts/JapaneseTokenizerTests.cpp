// The lattice tokenizer: lattice rules on the fixture dictionary and segmentation parity with the mecab command.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseTokenizer.hpp"
#include "tests/support/japanese/MecabFixture.hpp"

namespace {

using namespace sonavex;
namespace fs = std::filesystem;

// Loads the fixture dictionary once, on the first call that finds it, and hands every later caller
// the same shared instance. It returns null when `standardDictionary()` has no folder, which the
// skip macro below relies on.
std::shared_ptr<const JapaneseMecabDictionary> fixture() {
    const auto dir = sonavex::testing::standardDictionary();
    if (!dir) return nullptr;
    static const auto dictionary = std::make_shared<const JapaneseMecabDictionary>(*dir);
    return dictionary;
}

// Must be the first statement of a test: `GTEST_SKIP` returns from the test body, so nothing after
// it runs when the fixture dictionary is unavailable. The caller supplies the trailing semicolon.
#define REQUIRE_TOKENIZER_DICTIONARY()                                                                              \
    if (!fixture()) GTEST_SKIP() << "mecab-dict-index is not installed (Debian mecab-utils); skipping"

// Keeps only the surface strings, in order, so a test can check segmentation without spelling out
// readings and categories.
std::vector<std::string> surfaces(const std::vector<JapaneseTokenizer::Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.surface);
    return out;
}

using Word = JapaneseTokenizer::Word;

// The fourth field is the category of the word's first character, as the test name says. カメラ here
// and the katakana unknowns below both carry 7.
TEST(JapaneseTokenizer, DictionaryWordsCarryReadingsAndTheirFirstCharactersCategory) {
    REQUIRE_TOKENIZER_DICTIONARY();
    const JapaneseTokenizer tokenizer(fixture());
    const std::vector<Word> expected = {
        {"こんにちは", "コンニチワ", "コンニチハ", 6, false},
        {"、", "、", "、", 3, false},
        {"日本語", "ニホンゴ", "ニホンゴ", 2, false},
        {"の", "ノ", "ノ", 6, false},
        {"カメラ", "カメラ", "カメラ", 7, false},
        {"です", "デス", "デス", 6, false},
    };
    // `Word` values are compared whole, so both readings, the category and the unknown flag must
    // all match, not just the segmentation.
    EXPECT_EQ(tokenizer.tokenize("こんにちは、日本語のカメラです"), expected);
}

TEST(JapaneseTokenizer, UnknownWords) {
    REQUIRE_TOKENIZER_DICTIONARY();
    const JapaneseTokenizer tokenizer(fixture());
    // Katakana groups: the whole run is one word; templates' readings never reach an unknown word.
    EXPECT_EQ(tokenizer.tokenize("アイウエオ"), (std::vector<Word>{{"アイウエオ", "", "", 7, true}}));
    // A single unknown kanji gets empty readings and `isUnknown` set, like the katakana run above.
    EXPECT_EQ(tokenizer.tokenize("山"), (std::vector<Word>{{"山", "", "", 2, true}}));
    EXPECT_EQ(tokenizer.tokenize("ダ"), (std::vector<Word>{{"ダ", "", "", 7, true}}));
    // No invoke, no group, no length: one character per unknown word.
    EXPECT_EQ(surfaces(tokenizer.tokenize("αβγ")), (std::vector<std::string>{"α", "β", "γ"}));
    // Kanji extend by length (2) only: three unknown kanji make a pair and a single.
    const auto kanji = tokenizer.tokenize("山川谷");
    // `ASSERT` rather than `EXPECT`, because the next line indexes both elements.
    ASSERT_EQ(kanji.size(), 2u);
    EXPECT_TRUE(kanji[0].isUnknown && kanji[1].isUnknown);
    // Code points above U+FFFF take the class of U+0000 (DEFAULT); ill-formed bytes read as U+FFFD.
    EXPECT_EQ(tokenizer.tokenize("\xF0\x9F\x98\x80"), (std::vector<Word>{{"\xF0\x9F\x98\x80", "", "", 0, true}}));
    // The ill-formed 0xFF byte comes back as EF BF BD, the UTF-8 form of U+FFFD. A surface is
    // therefore not always a byte substring of the input.
    EXPECT_EQ(surfaces(tokenizer.tokenize("は\xFF")), (std::vector<std::string>{"は", "\xEF\xBF\xBD"}));
}

TEST(JapaneseTokenizer, WhitespaceNeverStartsOrJoinsAWord) {
    REQUIRE_TOKENIZER_DICTIONARY();
    const JapaneseTokenizer tokenizer(fixture());
    // The empty string is included: every all-blank input, ideographic space among them, yields no
    // words at all.
    for (const char* blank : {"", " ", "   ", "\u3000", " \u3000 \n\t"}) {
        EXPECT_TRUE(tokenizer.tokenize(blank).empty()) << blank;
    }
    const std::vector<std::string> expected = {"日本", "です"};
    // Leading, inner and trailing blanks, including U+3000, are dropped and never become part of a
    // surface.
    EXPECT_EQ(surfaces(tokenizer.tokenize("  日本\u3000 です  ")), expected);
    // The words on both sides connect directly, so the cost is that of the text without the spaces.
    EXPECT_EQ(tokenizer.bestPath("日本 です").totalCost, tokenizer.bestPath("日本です").totalCost);
    const auto path = tokenizer.bestPath("日本");
    ASSERT_EQ(path.nodes.size(), 1u);
    // BOS→日本 (0,1) = 10, word 500, 日本→EOS (1,0) = 5.
    EXPECT_EQ(path.totalCost, 515);
}

TEST(JapaneseTokenizer, ACategoryWithoutTemplatesLeavesTheEndUnreached) {
    REQUIRE_TOKENIZER_DICTIONARY();
    // Works on a private copy, so the byte patch below never touches the shared fixture that
    // `fixture()` caches.
    platform::fs::TemporaryDirectory tmp("japanese-gap");
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
        fs::copy_file(*sonavex::testing::standardDictionary() / name, tmp.path() / name);
    }
    std::string chars = platform::fs::readFile(tmp.path() / "char.bin");
    // The category names sit after 4 leading bytes in 32-byte slots. Slot 7, byte 7 is the last
    // letter of the eighth name.
    chars[4 + 32 * 7 + 7] = 'X';  // "KATAKANA" becomes "KATAKANX", which unk.dic does not know
    platform::fs::writeFile(tmp.path() / "char.bin", chars);
    // Built directly on the patched copy rather than through `fixture()`.
    const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(tmp.path()));
    // アイ is not in the dictionary and its category now has no unknown-word templates, so no path
    // reaches the end. The result is empty, not a partial segmentation.
    EXPECT_TRUE(tokenizer.tokenize("日本アイ").empty());
    // カメラ is a dictionary word, so a katakana text still tokenizes as long as every piece is
    // listed.
    EXPECT_EQ(surfaces(tokenizer.tokenize("日本カメラ")), (std::vector<std::string>{"日本", "カメラ"}));
}

TEST(JapaneseTokenizer, TiesGoToTheNodeAddedFirst) {
    // Needs only the dictionary compiler, not the fixture or the mecab command, because it builds
    // its own dictionary.
    if (!sonavex::testing::mecabDictIndexProgram()) GTEST_SKIP() << "mecab-dict-index is not installed; skipping";
    // One context and no connection costs: あい (100) and あ+い (50+50) cost the same.
    sonavex::testing::MecabSources s;
    // In the char.def format each category line reads name, invoke, group, length. Here that is
    // invoke 0, group 1, length 0 for all three categories.
    s.charDef = "DEFAULT 0 1 0\nSPACE 0 1 0\nHIRAGANA 0 1 0\n0x0020 SPACE\n0x3041..0x309F HIRAGANA\n";
    // Unknown words cost 5000, far above the listed words, so the lattice only picks listed words.
    s.unkDef = "DEFAULT,0,0,5000,unk\nSPACE,0,0,5000,unk\nHIRAGANA,0,0,5000,unk\n";
    // One left and one right context with connection cost 0, so a path's cost is just the sum of
    // its word costs.
    s.matrixDef = "1 1\n0 0 0\n";
    s.dicrc = "cost-factor = 800\nconfig-charset = UTF-8\n";
    // The columns are surface, left ID, right ID, cost, then the rest. あい at 100 equals あ+い at
    // 50+50, which is what makes the tie.
    s.wordsCsv = "あ,0,0,50,w,ア,ア\nい,0,0,50,w,イ,イ\nあい,0,0,100,w,アイ,アイ\nう,0,0,10,w,ウ,ウ\n";
    platform::fs::TemporaryDirectory tmp("japanese-ties");
    const JapaneseTokenizer tokenizer(
        std::make_shared<const JapaneseMecabDictionary>(sonavex::testing::compileDictionary(s, tmp.path())));
    // At the end of the sentence: あい was added (at あ) before い.
    EXPECT_EQ(surfaces(tokenizer.tokenize("あい")), (std::vector<std::string>{"あい"}));
    // Inside the lattice: う picks あい, which precedes い in the list ending before it.
    EXPECT_EQ(surfaces(tokenizer.tokenize("あいう")), (std::vector<std::string>{"あい", "う"}));
}

// Draws a uniform index in [0, size-1]; the pool must not be empty.
std::string pick(std::mt19937& rng, const std::vector<std::string>& pool) {
    return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
}

// Both ends are inclusive, and each scalar is encoded separately as a UTF-8 string.
std::vector<std::string> range(char32_t from, char32_t to) {
    std::vector<std::string> out;
    for (char32_t c = from; c <= to; ++c) out.push_back(platform::text::fromScalar(c));
    return out;
}

// Strings of hiragana, katakana, kanji, digits, punctuation and whole words, without whitespace.
std::vector<std::string> generate(uint32_t seed, size_t count, const std::vector<std::string>& words,
                                  const std::vector<std::string>& kanji) {
    // The fixed seed makes each test generate the same lines on every run, so failures are
    // reproducible.
    std::mt19937 rng(seed);
    const auto hiragana = range(0x3041, 0x3093), katakana = range(0x30A1, 0x30F3);
    // ASCII and fullwidth digits are mixed, so the lines cross category boundaries.
    const std::vector<std::string> digits = {"0", "1", "2", "3", "5", "7", "9", "１", "２", "０"};
    const std::vector<std::string> punctuation = {"、", "。", "「", "」", "！", "？", "・", "ー", "!", "."};
    std::vector<std::string> out;
    for (size_t n = 0; n < count; ++n) {
        std::string s;
        // Each line has 1–12 pieces, and each piece is a run of 1–4 items of a single kind.
        const int pieces = std::uniform_int_distribution<int>(1, 12)(rng);
        for (int p = 0; p < pieces; ++p) {
            // The kind weights: 0–2 whole words (30%), 3–4 hiragana (20%), 5 katakana (10%), 6–7
            // kanji (20%), 8 digits (10%), otherwise punctuation (10%).
            const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            const int run = std::uniform_int_distribution<int>(1, 4)(rng);
            for (int r = 0; r < run; ++r) {
                switch (kind) {
                    case 0: case 1: case 2: s += pick(rng, words); break;
                    case 3: case 4: s += pick(rng, hiragana); break;
                    case 5: s += pick(rng, katakana); break;
                    case 6: case 7: s += pick(rng, kanji); break;
                    case 8: s += pick(rng, digits); break;
                    default: s += pick(rng, punctuation);
                }
            }
        }
        out.push_back(s);
    }
    return out;
}

// Where our rules and mecab's differ by design, the segmentations may differ; such cases are counted as expected.
struct ParityReport {
    // Lines whose segmentation matched mecab's exactly.
    size_t same = 0;
    size_t ties = 0;          // equal cost, the tie broken the other way
    size_t maskGrouping = 0;  // mecab grew an unknown word by the first character's whole category mask
    size_t groupLimit = 0;    // our unknown group ran past mecab's 24-character grouping limit
    // One formatted entry per difference that no expected reason explains: the line, both
    // segmentations and both costs.
    std::vector<std::string> failures;
};

// True when mecab's unknown word reaches a character outside the first character's default category.
bool grewByMembershipMask(const JapaneseMecabDictionary& dict, const std::string& surface) {
    const auto scalars = platform::text::scalars(surface);
    // `defaultType` is a bit index and `type` is a membership bitmask. Character k stays inside
    // the first character's default category only while that bit is set in its mask. A
    // one-character surface always yields false.
    const int64_t bit = dict.charInfo(scalars[0]).defaultType;
    for (size_t k = 1; k < scalars.size(); ++k) {
        if (!(dict.charInfo(scalars[k]).type >> bit & 1)) return true;
    }
    return false;
}

ParityReport compareWithMecab(const fs::path& dictionaryFolder, const JapaneseTokenizer& tokenizer,
                              const std::vector<std::string>& lines) {
    platform::fs::TemporaryDirectory work("japanese-parity");
    // Runs mecab once over all lines; `peer[i]` lines up with `lines[i]`.
    const auto peer = sonavex::testing::runMecab(dictionaryFolder, lines, work.path());
    const auto& dict = tokenizer.dictionary();
    ParityReport report;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto ours = tokenizer.bestPath(lines[i]);
        std::vector<std::string> mine, theirs;
        // Our nodes hold byte offsets into the line, so each surface is cut from the input.
        for (const auto& n : ours.nodes) mine.push_back(lines[i].substr(n.start, n.end - n.start));
        for (const auto& n : peer[i]) theirs.push_back(n.surface);
        if (mine == theirs) {
            ++report.same;
            continue;
        }
        // The same cost under our model means an exact tie broken the other way.
        int64_t cost = 0, previousRight = 0;
        for (const auto& n : peer[i]) {
            cost += n.wordCost + dict.connectionCost(previousRight, n.leftID);
            previousRight = n.rightID;
        }
        cost += dict.connectionCost(previousRight, 0);
        // Equal totals mean both paths are optimal, so only the tie-break differs.
        if (cost == ours.totalCost) {
            ++report.ties;
            continue;
        }
        bool masked = false, limited = false;
        // Any unknown node of mecab's that reaches outside the first character's default category.
        for (const auto& n : peer[i]) masked = masked || (n.isUnknown && grewByMembershipMask(dict, n.surface));
        for (const auto& n : ours.nodes) {
            const auto surface = lines[i].substr(n.start, n.end - n.start);
            // Any unknown node of ours longer than 24 scalars.
            limited = limited || (n.isUnknown && platform::text::scalars(surface).size() > 24);
        }
        // Mask grouping is checked first, so a line showing both causes is counted only there.
        if (masked) {
            ++report.maskGrouping;
            continue;
        }
        // The group limit explains the difference only when mecab's path costs more under our
        // model, that is, when our longer group was cheaper and mecab could not form it.
        if (limited && cost > ours.totalCost) {
            ++report.groupLimit;
            continue;
        }
        // In the message, `?` marks mecab's unknown words.
        std::string detail = lines[i] + "\n  ours (" + std::to_string(ours.totalCost) + "):";
        for (const auto& s : mine) detail += " " + s;
        detail += "\n  mecab (" + std::to_string(cost) + "):";
        for (const auto& n : peer[i]) detail += " " + n.surface + (n.isUnknown ? "?" : "");
        report.failures.push_back(detail);
    }
    return report;
}

TEST(JapaneseTokenizerParity, MatchesMecabOnTheFixtureDictionary) {
    REQUIRE_TOKENIZER_DICTIONARY();
    if (!sonavex::testing::mecabProgram()) GTEST_SKIP() << "mecab is not installed (Debian mecab); skipping";
    std::vector<std::string> words;
    std::istringstream csv(sonavex::testing::MecabSources::standard().wordsCsv);
    // Keeps the first CSV field of each row, the surface, so the generated lines contain real
    // dictionary words.
    for (std::string row; std::getline(csv, row);) words.push_back(row.substr(0, row.find(',')));
    const std::vector<std::string> kanji = {"日", "本", "語", "東", "京", "都", "星", "空", "山", "川", "一"};
    const auto lines = generate(43, 3000, words, kanji);
    const auto report = compareWithMecab(*sonavex::testing::standardDictionary(), JapaneseTokenizer(fixture()), lines);
    for (const auto& f : report.failures) ADD_FAILURE() << f;
    // More than three quarters must match exactly: over 2250 of the 3000 lines.
    EXPECT_GT(report.same, lines.size() * 3 / 4);
    std::cout << "fixture parity: " << report.same << " same; expected differences: " << report.ties << " ties, "
              << report.maskGrouping << " mask groupings, " << report.groupLimit << " grouping limits\n";
}

TEST(JapaneseTokenizerParity, MatchesMecabOnIpadic) {
    const auto ipadic = sonavex::testing::ipadicDirectory();
    if (!ipadic || !sonavex::testing::mecabProgram()) {
        GTEST_SKIP() << "mecab or mecab-ipadic-utf8 is not installed; skipping";
    }
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
        // Each asset must pass validation on its own before the whole dictionary is loaded.
        EXPECT_NO_THROW(JapaneseMecabDictionary::validateAsset(name, *ipadic / name)) << name;
    }
    const auto dictionary = std::make_shared<const JapaneseMecabDictionary>(*ipadic);
    const std::vector<std::string> words = {"こんにちは", "日本語", "東京", "学校", "先生", "です", "ます", "した",
                                            "ありがとう", "ございます", "私", "は", "が", "を", "に", "の",
                                            "食べる", "行きます", "コンピューター", "ラーメン", "今日", "天気",
                                            "新しい", "電車", "駅", "会社", "読んだ", "見て", "ください", "から"};
    const std::vector<std::string> kanji = {"日", "本", "語", "東", "京", "人", "大", "学", "生", "時", "年",
                                            "月", "山", "川", "一", "二", "三", "十", "百", "円", "雨", "話"};
    const auto lines = generate(2026, 3000, words, kanji);
    const auto report = compareWithMecab(*ipadic, JapaneseTokenizer(dictionary), lines);
    for (const auto& f : report.failures) ADD_FAILURE() << f;
    // The bar is higher here: more than 2700 of 3000 lines must match.
    EXPECT_GT(report.same, lines.size() * 9 / 10);
    std::cout << "ipadic parity: " << report.same << " same; expected differences: " << report.ties << " ties, "
              << report.maskGrouping << " mask groupings, " << report.groupLimit << " grouping limits\n";
}

}  // namespace
