// Word-piece rules, seam reconciliation between overlapping windows, and duplicate-overlap removal.
#include <gtest/gtest.h>

#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

using sonavex::testsupport::B;
using Pieces = std::vector<std::string>;

TEST(WordPiecesTest, TrailingWordStart) {
    // Returns the index of the last piece carrying the word mark, punctuation included. There is
    // no result when only index 0 has the mark or no piece has it.
    EXPECT_EQ(AsrManager::trailingWordStartIndex({B + "the", B + "cat", B + "sa"}), 2u);
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({B + "the", "re"}).has_value());
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({"x", "y"}).has_value());
    EXPECT_EQ(AsrManager::trailingWordStartIndex({B + "a", B + ".", "x"}), 1u);  // punctuation boundary counts
}

TEST(WordPiecesTest, StartsWordAndExtent) {
    // A marked piece starts a word only if it is not punctuation; a marked apostrophe counts only
    // when an unmarked piece follows it.
    EXPECT_TRUE(AsrManager::startsWordPiece({B + "cat"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({B + "."}, 0));
    EXPECT_TRUE(AsrManager::startsWordPiece({B + "'", "s"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({B + "'", B + "s"}, 0));
    EXPECT_FALSE(AsrManager::startsWordPiece({"cat"}, 0));
    // A word runs on through unmarked pieces such as an apostrophe and "t", but an unmarked "."
    // ends it: the extents here are 3 and 1.
    EXPECT_EQ(AsrManager::wordExtent({B + "don", "'", "t", B + "go"}, 0), 3u);
    EXPECT_EQ(AsrManager::wordExtent({B + "end", ".", B + "next"}, 0), 1u);
    EXPECT_TRUE(AsrManager::isPunctuationPiece(B + "?!"));
    EXPECT_FALSE(AsrManager::isPunctuationPiece(B));
    EXPECT_FALSE(AsrManager::isPunctuationPiece("a."));
}

TEST(WordPiecesTest, CoresAndWords) {
    // Lowercased, with the mark and trailing punctuation dropped; the three-byte apostrophe
    // becomes an ASCII one. Pure punctuation gives an empty core.
    EXPECT_EQ(AsrManager::wordCore({B + "Don", "\xE2\x80\x99", "t", "!"}), "don't");
    EXPECT_EQ(AsrManager::wordCore({"."}), "");
    // Pairs each word with its first frame; the "." yields no word, and with 3 the word at the
    // fourth piece (frame 9) is left out.
    auto words = AsrManager::words({B + "the", B + "cat", ".", B + "sat"}, {1, 4, 6, 9}, 3);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (std::pair<std::string, int64_t>{"the", 1}));
    EXPECT_EQ(words[1], (std::pair<std::string, int64_t>{"cat", 4}));
    // Leading pieces before the first marked one are skipped, and the word's unmarked
    // continuations are kept with it.
    EXPECT_EQ(AsrManager::firstWordPieces({"lo", B + "hel", "lo", B + "x"}), (Pieces{B + "hel", "lo"}));
    EXPECT_TRUE(AsrManager::firstWordPieces({".", ","}).empty());
}

// Token ids stand for their pieces: the table maps each piece to one id.
struct SeamCase {
    const char* name;
    Pieces previous;
    std::vector<int64_t> previousFrames;
    Pieces current;
    std::vector<int64_t> currentFrames;
    Pieces suppressed;
    std::vector<int64_t> suppressedFrames;
    // Only droppedPrevious and droppedCurrent are compared.
    SeamReconciliation expected;
};

std::vector<int64_t> idsOf(const Pieces& pieces) {
    // Static, so the same piece keeps the same id across previous, current and every case; ids
    // start at 1 in first-seen order.
    static std::map<std::string, int64_t> table;
    std::vector<int64_t> ids;
    for (const auto& piece : pieces) {
        auto [it, added] = table.emplace(piece, static_cast<int64_t>(table.size()) + 1);
        ids.push_back(it->second);
    }
    return ids;
}

TEST(WindowSeamTest, ReconcilesTheSeamWordByWord) {
    // "cut word replaced": the partial "sa" at frame 20 gives way to "saw" at 19, so one previous
    // piece goes. A repeated "sat" drops the current copy, together with its comma when one
    // follows. A current window that ends no later than frame 20 drops nothing. A suppressed "sat"
    // at frame 19 keeps the late repeat at 28. With "cat" already held, one piece goes from each
    // side.
    const std::vector<SeamCase> cases{
        {"cut word replaced", {B + "the", B + "cat", B + "sa"}, {10, 14, 20}, {B + "saw", B + "the", B + "mat"},
         {19, 25, 30}, {}, {}, {1, 0}},
        {"repeated word skipped", {B + "the", B + "cat", B + "sat"}, {10, 14, 20}, {B + "sat", B + "on"}, {21, 27},
         {}, {}, {0, 1}},
        {"repeated word and comma", {B + "the", B + "cat", B + "sat", "."}, {10, 14, 20, 23},
         {B + "sat", ",", B + "on"}, {21, 22, 27}, {}, {}, {0, 2}},
        {"window not beyond previous end", {B + "the", B + "cat", B + "sa"}, {10, 14, 20}, {B + "saw"}, {19}, {}, {},
         {0, 0}},
        {"late repeat of the trailing word", {B + "the", B + "cat", B + "sat"}, {10, 14, 20},
         {B + "sat", B + "on"}, {28, 33}, {}, {}, {0, 1}},
        {"trailing word confirmed by suppressed tokens", {B + "the", B + "cat", B + "sat"}, {10, 14, 20},
         {B + "sat", B + "on"}, {28, 33}, {B + "sat"}, {19}, {0, 0}},
        {"words already held before the trailing word", {B + "we", B + "the", B + "cat", B + "sa"}, {4, 10, 14, 20},
         {B + "cat", B + "saw", B + "on"}, {14, 19, 30}, {}, {}, {1, 1}},
        {"guard: index 0", {B + "the"}, {10}, {B + "x"}, {30}, {}, {}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto previousIds = idsOf(c.previous);
        auto t = AsrManager::trailingWordStartIndex(c.previous);
        // Without a trailing word start, 0 is passed; the last case covers that guard.
        const int64_t trailing = t ? static_cast<int64_t>(*t) : 0;
        auto result = AsrManager::reconcileFinalWindowSeam(previousIds, c.previousFrames, trailing, idsOf(c.current),
                                                           c.currentFrames, c.current, c.previous, c.suppressed,
                                                           c.suppressedFrames, 5, 10);
        EXPECT_EQ(result.droppedPrevious, c.expected.droppedPrevious);
        EXPECT_EQ(result.droppedCurrent, c.expected.droppedCurrent);
    }
}

TEST(DuplicateRemovalTest, RemovesRepeatedRuns) {
    AsrManager engine;
    struct Case {
        const char* name;
        std::vector<int64_t> previous, current;
        std::optional<std::vector<int64_t>> previousFrames, currentFrames;
        std::optional<std::set<int64_t>> punctuation;
        std::vector<int64_t> deduped;
        int64_t removed;
    };
    // 7 and 8 match at frames 3 and 4 and are removed; at frames 60 to 62 they are too far apart
    // and stay; without frames the ids alone decide. A single shared token is removed only when it
    // is in the punctuation set. In "bounded substring", 3 and 4 match inside the previous run,
    // and the leading 9 is removed with them, leaving {8}.
    const std::vector<Case> cases{
        {"suffix prefix", {5, 6, 7, 8}, {7, 8, 9}, std::vector<int64_t>{1, 2, 3, 4}, std::vector<int64_t>{3, 4, 5},
         std::nullopt, {9}, 2},
        {"frames too far apart", {5, 6, 7, 8}, {7, 8, 9}, std::vector<int64_t>{1, 2, 3, 4},
         std::vector<int64_t>{60, 61, 62}, std::nullopt, {7, 8, 9}, 0},
        {"no frames: ids decide", {5, 6, 7, 8}, {7, 8, 9}, std::nullopt, std::nullopt, std::nullopt, {9}, 2},
        {"punctuation shared at the seam", {5, 6, 99}, {99, 1, 2}, std::nullopt, std::nullopt,
         std::set<int64_t>{99}, {1, 2}, 1},
        {"single shared token stays", {5, 6, 7}, {7, 1, 2}, std::nullopt, std::nullopt, std::nullopt, {7, 1, 2}, 0},
        {"bounded substring", {1, 2, 3, 4, 5}, {9, 3, 4, 8}, std::nullopt, std::nullopt, std::nullopt, {8}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = engine.removeDuplicateTokenSequence(c.previous, c.current, 12, c.previousFrames,
                                                          c.currentFrames, 10, c.punctuation);
        EXPECT_EQ(result.deduped, c.deduped);
        EXPECT_EQ(result.removedCount, c.removed);
    }
}

TEST(DuplicateRemovalTest, PairingNeedsOneFramePerToken) {
    // Two frames for three tokens leave every timestamp at -1; equal lengths pair each token with
    // its frame.
    auto pairs = AsrManager::timedTokens({1, 2, 3}, std::vector<int64_t>{4, 5});
    ASSERT_EQ(pairs.size(), 3u);
    for (const auto& p : pairs) EXPECT_EQ(p.timestamp, -1);
    pairs = AsrManager::timedTokens({1, 2}, std::vector<int64_t>{4, 5});
    EXPECT_EQ(pairs[1], (TimedToken{2, 5}));
}

}  // namespace
}  // namespace sonavex
