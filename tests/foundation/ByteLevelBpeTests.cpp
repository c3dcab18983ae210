// The toolkit's BPE merge rules and merge loop, and the byte-level core of the Chatterbox, Nano and NeuTTS tokenizers.
#include "Sonavex/foundation/ByteLevelBpe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "Platform/system/Error.hpp"

namespace sonavex {
namespace {

TEST(ByteLevelBpeTest, ByteTableAndMergesFile) {
    const auto& t = ByteLevelBpe::byteChars();
    EXPECT_EQ(t['A'], "A");
    EXPECT_EQ(t['!'], "!");
    EXPECT_EQ(t[0], "\u0100");
    EXPECT_EQ(t[' '], "\u0120");
    EXPECT_EQ(t[127], "\u0121");
    EXPECT_EQ(t[160], "\u0142");
    EXPECT_EQ(t[173], "\u0143");
    EXPECT_EQ(t[174], "\u00AE");
    EXPECT_EQ(t[255], "\u00FF");
    EXPECT_EQ(std::set<std::string>(t.begin(), t.end()).size(), 256u);

    // Comments and blank lines take no rank; one trailing carriage return per line is dropped; a repeated line keeps
    // its first rank.
    const auto ranks = ByteLevelBpe::parseMerges("#version: 0.2\na b\n\nc d\r\na b\ne f\r\r\n#x y\ng h");
    EXPECT_EQ(ranks.size(), 4u);
    EXPECT_EQ(ranks.at("a b"), 0);
    EXPECT_EQ(ranks.at("c d"), 1);
    EXPECT_EQ(ranks.at("e f\r"), 3);
    EXPECT_EQ(ranks.at("g h"), 4);
    EXPECT_FALSE(ranks.contains("#x y"));

    // Lowest rank first, the leftmost of equal ranks, one occurrence per pass.
    const ByteLevelBpe bpe(ByteLevelBpe::parseMerges("a a\nb b\naa aa"), ByteLevelBpe::gpt2Pattern);
    EXPECT_EQ(bpe.merge({"a", "a", "a", "b", "b"}), (std::vector<std::string>{"aa", "a", "bb"}));
    EXPECT_EQ(bpe.merge({"a", "a", "a", "a"}), (std::vector<std::string>{"aaaa"}));
    EXPECT_EQ(bpe.symbols("Hi you"), (std::vector<std::string>{"H", "i", "\u0120", "y", "o", "u"}));
    EXPECT_THROW(ByteLevelBpe({}, "(unclosed"), platform::Error);
}

// Merging a long word pair by pair, rescanning every pair after each merge, took seconds for one word of 32,000
// letters; ill-formed UTF-8 reads as U+FFFD.
TEST(ByteLevelBpeTest, LongWordsIllFormedTextAndEarlyStop) {
    const ByteLevelBpe bpe(ByteLevelBpe::parseMerges("A A\nAA AA\nAAAA AAAA"), ByteLevelBpe::gpt2Pattern);
    EXPECT_EQ(bpe.symbols(std::string(32000, 'A')), std::vector<std::string>(4000, "AAAAAAAA"));
    EXPECT_EQ(bpe.merge(std::vector<std::string>(7, "A")), (std::vector<std::string>{"AAAA", "AA", "A"}));
    // Equal ranks: the leftmost pair first, and a merged symbol forms new pairs on both sides.
    const ByteLevelBpe mixed(ByteLevelBpe::parseMerges("b c\na b\nab c\nc d\na bc"), ByteLevelBpe::gpt2Pattern);
    EXPECT_EQ(mixed.merge({"a", "b", "c", "d", "a", "b", "c"}), (std::vector<std::string>{"abc", "d", "abc"}));

    EXPECT_EQ(bpe.symbols("A\xFF" "A"), bpe.symbols("A\uFFFD" "A"));
    EXPECT_EQ(bpe.symbols("\xE2\x82"), bpe.symbols("\uFFFD"));

    std::vector<std::string> firstTwo;
    bpe.symbols("AA AAAA AA", [&](std::string&& s) {
        firstTwo.push_back(std::move(s));
        return firstTwo.size() < 2;
    });
    EXPECT_EQ(firstTwo, (std::vector<std::string>{"AA", "\u0120"}));
}

// Both rule files agree on a repeated rule: its first place decides. Moving it to its later place would let the rule
// built on it ("ab c", learned after "a b") run first and leave "a", "b" unmerged.
TEST(ByteLevelBpeTest, RepeatedRulesKeepTheirFirstPlaceInEveryForm) {
    const auto fromText = ByteLevelBpe::parseMerges("a b\nab c\nb c\na b");
    const auto fromJson = ByteLevelBpe::parseMergesJson(nlohmann::json::parse(R"(["a b", ["ab", "c"], "b c", ["a", "b"]])"));
    EXPECT_EQ(fromText, fromJson);
    EXPECT_EQ(fromJson.at("a b"), 0);
    EXPECT_EQ(fromJson.at("ab c"), 1);
    EXPECT_EQ(ByteLevelBpe::mergeByRank({"a", "b", "c"}, fromJson), (std::vector<std::string>{"abc"}));

    // Entries of another shape, and strings without two non-empty parts as written (a leading blank leaves the
    // first part empty), take a place but no rule; a non-list holds no rules.
    const auto mixed = ByteLevelBpe::parseMergesJson(
        nlohmann::json::parse(R"([1, ["x"], "x y", ["y", 2], ["y", "z"], "  p q", "r", "r ", "s t"])"));
    EXPECT_EQ(mixed, (ByteLevelBpe::Ranks{{"x y", 2}, {"y z", 4}, {"s t", 8}}));
    EXPECT_TRUE(ByteLevelBpe::parseMergesJson(nlohmann::json::parse(R"({"a b": 0})")).empty());
}

}  // namespace
}  // namespace sonavex
