/*
 * Checks how ChunkProcessor joins the token lists of neighbouring chunks: the splice-safe and
 * case-variant id sets built from a vocabulary, mergeChunks on disjoint, overlapping and
 * mismatched lists, timestamp clamping, and the collapse of duplicated words at seams. Tokens come
 * from tok with a frame timestamp and a fixed confidence. The small vocabulary marks word starts
 * with a leading ▁, so each merge result can be read directly as ids.
 */
#include <gtest/gtest.h>

#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"

using namespace sonavex;

namespace {
// The frame goes into the timestamp field that enforceMonotonicTimestamps rewrites; confidence is
// 0.9 and the last field 1 for every token.
ChunkToken tok(int64_t id, int64_t frame) { return ChunkToken{id, frame, 0.9f, 1}; }
std::vector<int64_t> ids(const std::vector<ChunkToken>& t) {
    std::vector<int64_t> out;
    for (auto& x : t) out.push_back(x.token);
    return out;
}
// Sixteen silent samples: the merging calls here take only token lists and vocabularies.
ChunkProcessor processor() { return ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(16))); }

// Ids 1.. are pieces; a leading "▁" starts a word.
TokenVocabulary vocab() {
    return {{1, "\u2581The"}, {2, "\u2581the"}, {3, "\u2581cat"}, {4, "s"}, {5, ","}, {6, ""}, {7, "\u2581sat"},
            {8, "."}, {9, "\u2581on"}, {10, "ma"}, {11, "t"}, {12, "\u2581mat"}};
}
}  // namespace

TEST(ChunkMerging, VocabularySets) {
    // Here ▁a and the comma are splice-safe; the continuation b and the empty piece are not.
    auto safe = ChunkProcessor::spliceSafeTokenIds({{0, "\u2581a"}, {1, "b"}, {2, ","}, {3, ""}});
    ASSERT_TRUE(safe);
    EXPECT_EQ(*safe, (SpliceSafeTokenIds{0, 2}));
    // An empty vocabulary yields no set at all rather than an empty one.
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));
    auto cv = ChunkProcessor::caseVariantCanonicalIds(vocab());
    ASSERT_TRUE(cv);
    // ▁The and ▁the both map to the lower-case id 2, while ▁cat, which has no case variant, is
    // absent.
    EXPECT_EQ(cv->at(1), 2);
    EXPECT_EQ(cv->at(2), 2);
    EXPECT_FALSE(cv->count(3));
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}, {2, "b"}}));
    auto noLower = ChunkProcessor::caseVariantCanonicalIds({{9, "AB"}, {4, "Ab"}});
    EXPECT_EQ(noLower->at(9), 4);  // no lower-case piece: the smallest id
}

TEST(ChunkMerging, DisjointListsConcatenate) {
    auto p = processor();
    // Left ends at frame 10 and right starts at 12, so nothing overlaps and the lists join as they
    // are.
    std::vector<ChunkToken> left{tok(1, 8), tok(2, 10)}, right{tok(3, 12), tok(4, 13)};
    EXPECT_EQ(ids(p.mergeChunks(left, right, std::nullopt, std::nullopt)), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(ids(p.mergeChunks({}, right, std::nullopt, std::nullopt)), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(ids(p.mergeChunks(left, {}, std::nullopt, std::nullopt)), (std::vector<int64_t>{1, 2}));
}

TEST(ChunkMerging, OverlapDeduplicatesTheSharedRun) {
    auto p = processor();
    // Left decodes frames 0..29 as ids 100+f; right re-decodes 20..49.
    std::vector<ChunkToken> left, right;
    for (int64_t f = 0; f < 30; ++f) left.push_back(tok(100 + f, f));
    for (int64_t f = 20; f < 50; ++f) right.push_back(tok(100 + f, f));
    // Frames 20 to 29 appear in both lists but only once in the result, in frame order.
    auto merged = p.mergeChunks(left, right, std::nullopt, std::nullopt);
    ASSERT_EQ(merged.size(), 50u);
    for (int64_t f = 0; f < 50; ++f) EXPECT_EQ(merged[static_cast<size_t>(f)].token, 100 + f);
}

TEST(ChunkMerging, MatchToleranceIsHalfTheOverlap) {
    auto p = processor();
    // Same id 12 frames apart (0.96 s) matches, 13 frames (1.04 s) does not.
    std::vector<ChunkToken> left{tok(1, 0), tok(7, 10), tok(8, 20)};
    std::vector<ChunkToken> right12{tok(1, 12), tok(9, 30)};
    std::vector<ChunkToken> right13{tok(1, 13), tok(9, 30)};
    auto m12 = p.mergeChunks(left, right12, std::nullopt, std::nullopt);
    auto m13 = p.mergeChunks(left, right13, std::nullopt, std::nullopt);
    EXPECT_EQ(ids(m12), (std::vector<int64_t>{1, 9}));     // a one-pair run splices at the matched token
    EXPECT_EQ(ids(m13), (std::vector<int64_t>{1, 7, 9}));  // no match: cut at the midpoint
}

TEST(ChunkMerging, CaseVariantsMatchAndLeftCopyWins) {
    auto p = processor();
    auto cv = ChunkProcessor::caseVariantCanonicalIds(vocab());
    std::vector<ChunkToken> left{tok(3, 0), tok(1, 10), tok(7, 11)};
    std::vector<ChunkToken> right{tok(2, 10), tok(7, 11), tok(9, 20)};
    // Left ▁The at frame 10 pairs with right ▁the at frame 10 through the canonical map, and the
    // merged list keeps the left id 1.
    auto merged = p.mergeChunks(left, right, std::nullopt, cv);
    EXPECT_EQ(ids(merged), (std::vector<int64_t>{3, 1, 7, 9}));
}

TEST(ChunkMerging, GapChoiceKeepsTheLongerGapLeftOnTies) {
    auto p = processor();
    std::vector<ChunkToken> left{tok(1, 10), tok(50, 11), tok(51, 12), tok(2, 13)};
    std::vector<ChunkToken> right{tok(1, 10), tok(60, 11), tok(61, 12), tok(2, 13), tok(3, 20)};
    // Both lists agree on 1 and 2, with two tokens between the anchors on each side; with equal
    // lengths, left's 50, 51 are kept.
    EXPECT_EQ(ids(p.mergeChunks(left, right, std::nullopt, std::nullopt)), (std::vector<int64_t>{1, 50, 51, 2, 3}));
    std::vector<ChunkToken> left1{tok(1, 10), tok(50, 11), tok(2, 14)};
    std::vector<ChunkToken> right3{tok(1, 10), tok(60, 11), tok(61, 12), tok(62, 13), tok(2, 14), tok(3, 20)};
    // Here right has three tokens between the anchors against left's one, so the longer right run
    // 60, 61, 62 is kept.
    EXPECT_EQ(ids(p.mergeChunks(left1, right3, std::nullopt, std::nullopt)), (std::vector<int64_t>{1, 60, 61, 62, 2, 3}));
}

TEST(ChunkMerging, SpliceEndingInsideAWordTakesTheWordFromTheRight) {
    auto p = processor();
    auto safe = ChunkProcessor::spliceSafeTokenIds(vocab());
    // "▁on ma t": the run ends on "ma", whose word starts in the right list; the left's last word is dropped.
    std::vector<ChunkToken> left{tok(7, 0), tok(9, 10), tok(10, 11)};
    std::vector<ChunkToken> right{tok(9, 10), tok(10, 11), tok(11, 12), tok(8, 13)};
    auto merged = p.mergeChunks(left, right, safe, std::nullopt);
    // Left keeps only ▁sat, and the whole word ▁on ma t, plus the period, comes from the right.
    EXPECT_EQ(ids(merged), (std::vector<int64_t>{7, 9, 10, 11, 8}));
}

TEST(ChunkMerging, MidpointMergeWithEmptySafeSetKeepsLeft) {
    auto p = processor();
    // One-token overlaps force the midpoint merge.
    std::vector<ChunkToken> left{tok(1, 0), tok(2, 20)};
    std::vector<ChunkToken> right{tok(3, 15), tok(4, 60)};
    // By default the cut drops left's 2 at frame 20 and right's 3 at frame 15, both inside the
    // stretch the lists share.
    EXPECT_EQ(ids(p.mergeChunks(left, right, std::nullopt, std::nullopt)), (std::vector<int64_t>{1, 4}));
    // An empty set moves the left cut to the end of the left list; the right cut stays.
    EXPECT_EQ(ids(p.mergeChunks(left, right, SpliceSafeTokenIds{}, std::nullopt)), (std::vector<int64_t>{1, 2, 4}));
}

TEST(ChunkMerging, MonotonicTimestamps) {
    std::vector<ChunkToken> t{tok(1, 5), tok(2, 3), tok(3, 4), tok(4, 9)};
    // Each timestamp is raised to at least the one before it: 5, 3, 4, 9 becomes 5, 5, 5, 9.
    auto m = ChunkProcessor::enforceMonotonicTimestamps(t);
    std::vector<int64_t> frames;
    for (auto& x : m) frames.push_back(x.timestamp);
    EXPECT_EQ(frames, (std::vector<int64_t>{5, 5, 5, 9}));
}

TEST(ChunkMerging, CollapseSeamWordDuplicates) {
    auto p = processor();
    const auto v = vocab();
    struct Case { std::vector<ChunkToken> in; std::vector<int64_t> out; };
    // The same word in two cases within 25 frames collapses to the lower-case form; a sentence end
    // between them or wider spacing keeps both.
    const Case cases[] = {
        {{tok(1, 100), tok(2, 110)}, {2}},                 // The, the -> the
        {{tok(2, 100), tok(1, 110)}, {2}},                 // the, The -> the
        {{tok(2, 100), tok(2, 110)}, {2, 2}},              // equal cores stay
        {{tok(1, 100), tok(8, 101), tok(2, 110)}, {1, 8, 2}},  // sentence end
        {{tok(2, 100), tok(1, 130)}, {2, 1}},              // 30 > 25 frames
    };
    for (const auto& c : cases) EXPECT_EQ(ids(p.collapseSeamWordDuplicates(c.in, v)), c.out);
    // With an empty vocabulary no piece can be compared, so the list comes back unchanged.
    EXPECT_EQ(ids(p.collapseSeamWordDuplicates({tok(1, 1), tok(2, 2)}, {})), (std::vector<int64_t>{1, 2}));
}
