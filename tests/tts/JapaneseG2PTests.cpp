// The Japanese G2P object over an asset folder: the compiled fixture dictionary plus a word list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseG2P.hpp"
#include "tests/support/japanese/MecabFixture.hpp"

namespace {

using namespace sonavex;
namespace fs = std::filesystem;

class JapaneseG2PTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sonavex::testing::standardDictionary()) {
            GTEST_SKIP() << "mecab-dict-index is not installed (Debian mecab-utils); skipping";
        }
    }
    // An asset folder with the fixture dictionary and the given word list (none when absent).
    fs::path folder(const std::optional<std::string>& words) {
        const fs::path dir = tmp_.path() / ("assets" + std::to_string(count_++));
        platform::fs::createDirectories(dir);
        for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
            fs::copy_file(*sonavex::testing::standardDictionary() / name, dir / name);
        }
        if (words) platform::fs::writeFile(dir / "ja_words.txt", *words);
        return dir;
    }

private:
    platform::fs::TemporaryDirectory tmp_{"japanese-g2p"};
    int count_ = 0;
};

std::string inputFailure(JapaneseG2P& g2p, const std::string& text) {
    try {
        g2p.phonemize(text);
    } catch (const VudiriDarError& e) {
        EXPECT_EQ(e.kind(), VudiriDarError::Kind::inputProcessingFailed);
        EXPECT_EQ(e.description(), "VudiriDar input processing failed: " + e.text());
        return e.text();
    }
    ADD_FAILURE() << "nothing thrown for '" << text << "'";
    return {};
}

TEST_F(JapaneseG2PTest, PhonemizesAndReportsTheTwoInputFailures) {
    JapaneseG2P g2p(folder("東京都\n"));
    EXPECT_EQ(g2p.phonemize("こんにちは"), "koɲɲiʨiβa");
    EXPECT_EQ(g2p.phonemize("\n こんにちは\u3000"), "koɲɲiʨiβa");
    EXPECT_EQ(g2p.phonemize("東京都").find(' '), std::string::npos);  // one listed word
    EXPECT_EQ(inputFailure(g2p, " \n\t\u3000\r\n"), "Japanese G2P received empty text.");
    EXPECT_EQ(inputFailure(g2p, ""), "Japanese G2P received empty text.");
    // The message quotes the text as passed in, surrounding whitespace included.
    EXPECT_EQ(inputFailure(g2p, " 山谷\n"), "Japanese G2P produced no phonemes for ' 山谷\n'.");
    // A long text is quoted by its start only, cut at a character: never a message as long as the input.
    std::string long_;
    for (int i = 0; i < 3000; ++i) long_ += "山谷";
    const std::string message = inputFailure(g2p, long_);
    EXPECT_EQ(message, "Japanese G2P produced no phonemes for '" + long_.substr(0, 78) + "\u2026'.");
}

TEST_F(JapaneseG2PTest, WordListLineBreaksAndTrimming) {
    const std::string lf = "東京都\n  日本語 \n\n\t京都\t\n   \n";
    const std::string crlf = "東京都\r\n  日本語 \r\n\r\n\t京都\t\r\n   \r\n";
    const std::string mixed = "東京都\r日本語\u2028京都\x0B   \x0C\u0085\u2029";
    const JapaneseCutlet::WordList expected = {"東京都", "日本語", "京都", ""};
    EXPECT_EQ(JapaneseG2P(folder(lf)).dictionaryWords(), expected);
    EXPECT_EQ(JapaneseG2P(folder(crlf)).dictionaryWords(), expected);
    EXPECT_EQ(JapaneseG2P::parseWordList(mixed), expected);
    EXPECT_EQ(JapaneseG2P::parseWordList("a\u3000\n"), (JapaneseCutlet::WordList{"a"}));
    EXPECT_TRUE(JapaneseG2P::parseWordList("\n\r\n").empty());
}

TEST_F(JapaneseG2PTest, AssetFolderFaults) {
    try {
        JapaneseG2P g2p(folder(std::nullopt));
        ADD_FAILURE() << "loaded without ja_words.txt";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), ENOENT) << e.description();
    }
    try {
        JapaneseG2P g2p(folder(std::string("\xFF\xFE")));
        ADD_FAILURE() << "loaded a word list that is not UTF-8";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), 261) << e.description();
    }
    const fs::path broken = folder("x\n");
    platform::fs::writeFile(broken / "matrix.bin", "");
    try {
        JapaneseG2P g2p(broken);
        ADD_FAILURE() << "loaded a broken dictionary";
    } catch (const VudiriDarError& e) {
        EXPECT_EQ(e.text(), "MeCab matrix.bin is truncated");
    }
}

TEST(JapaneseG2PSplit, LongTextIsCutAtSentencesThenClausesThenBlanks) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(JapaneseG2P::splitLongText("短い。文", 100), (Pieces{"短い。文"}));
    EXPECT_EQ(JapaneseG2P::splitLongText("あい。うえ、お。かき", 16), (Pieces{"あい。", "うえ、お。", "かき"}));
    EXPECT_EQ(JapaneseG2P::splitLongText("あいう、えおか、きく", 16), (Pieces{"あいう、", "えおか、", "きく"}));
    EXPECT_EQ(JapaneseG2P::splitLongText("あいう えおかきく", 12), (Pieces{"あいう ", "えおかき", "く"}));
    // No mark at all: at the last character boundary in reach, never inside a character.
    EXPECT_EQ(JapaneseG2P::splitLongText("あいうえお", 7), (Pieces{"あい", "うえ", "お"}));
    EXPECT_EQ(JapaneseG2P::splitLongText("か\u3099き\u3099", 5), (Pieces{"か\u3099", "き\u3099"}));
}

// A long line is phonemized piece by piece, so memory stays bounded (a few hundred bytes of lattice per input byte
// made a 10 MB line take gigabytes); joining a run of words against the word list no longer tries every length of
// the run (cubic in a run of known words).
TEST_F(JapaneseG2PTest, LongInputInPieces) {
    JapaneseG2P g2p(folder("東京都\n"));
    const std::string sentence = "日本語のカメラです。";
    std::string text;
    while (text.size() < 70 * 1024) text += sentence;
    const std::string one = g2p.phonemize(sentence);
    const std::string all = g2p.phonemize(text);
    EXPECT_EQ(all.substr(0, one.size()), one);
    EXPECT_EQ(all.substr(all.size() - one.size()), one);

    std::string words;
    for (int i = 0; i < 4000; ++i) words += "東京都";
    const std::string three = g2p.phonemize("東京都");
    const std::string many = g2p.phonemize(words);
    EXPECT_EQ(many.substr(0, three.size()), three);
}

TEST_F(JapaneseG2PTest, ConcurrentCallersGetTheSameResults) {
    JapaneseG2P g2p(folder("x\n"));
    const std::vector<std::string> texts = {"こんにちは", "日本語のカメラです", "がっこう", "1〜3"};
    std::vector<std::string> expected;
    for (const auto& t : texts) expected.push_back(g2p.phonemize(t));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (size_t i = 0; i < texts.size(); ++i) mismatches[t] += g2p.phonemize(texts[i]) != expected[i];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
