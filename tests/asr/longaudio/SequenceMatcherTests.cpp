/*
 * Checks SequenceMatcher's suffix-prefix, bounded-substring and longest-common-subsequence
 * searches on character sequences compared with plain equality. Each expected SequenceMatch reads
 * as start in the first sequence, start in the second, then length: {2, 0, 2} for "abcd" against
 * "cde" is "cd" at index 2 and index 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "Sonavex/asr/longaudio/SequenceMatcher.hpp"

using namespace sonavex;

namespace {
std::vector<char> seq(const std::string& s) { return {s.begin(), s.end()}; }
auto eq = [](char a, char b) { return a == b; };
}  // namespace

TEST(SequenceMatcher, SuffixPrefix) {
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(seq("abcd"), seq("cde"), 12, eq), (SequenceMatch{2, 0, 2}));
    // A one-element overlap, "c" against "cx", is not reported.
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(seq("abc"), seq("cx"), 12, eq), std::nullopt);
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(seq("abab"), seq("abab"), 1, eq), std::nullopt);
    // The longest overlap wins over a shorter one that also matches.
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(seq("xabab"), seq("ababy"), 12, eq), (SequenceMatch{1, 0, 4}));
    // Capped at 3, the four-element overlap is out of reach, so "ab" at index 3 is the answer.
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(seq("xabab"), seq("ababy"), 3, eq), (SequenceMatch{3, 0, 2}));
}

TEST(SequenceMatcher, BoundedSubstring) {
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("abcdef"), seq("xcdey"), 4, 3, eq), (SequenceMatch{2, 1, 3}));
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("abcdef"), seq("xcdey"), 4, 1, eq), std::nullopt);
    // Of the two "ab" runs in "abcdab", the one at index 0 is returned.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("abcdab"), seq("abz"), 6, 2, eq), (SequenceMatch{0, 0, 2}));
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("abcdab"), seq("abz"), 6, 0, eq), std::nullopt);
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("a"), seq("ab"), 6, 2, eq), std::nullopt);
    // Only the last maxSearchLength elements of previous are searched.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(seq("abxxxx"), seq("ab"), 3, 2, eq), std::nullopt);
}

TEST(SequenceMatcher, LongestCommonSubsequence) {
    // Both "a" and "b" are common subsequences of length one; the one reported is "b", at 1 and 0.
    auto m = SequenceMatcher::findLongestCommonSubsequence(seq("ab"), seq("ba"), eq);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], (SequenceMatch{1, 0, 1}));
    // Unmatched letters split the subsequence into single-element runs for a, b and c.
    auto full = SequenceMatcher::findLongestCommonSubsequence(seq("axbyc"), seq("abzc"), eq);
    ASSERT_EQ(full.size(), 3u);
    EXPECT_EQ(full[0], (SequenceMatch{0, 0, 1}));
    EXPECT_EQ(full[1], (SequenceMatch{2, 1, 1}));
    EXPECT_EQ(full[2], (SequenceMatch{4, 3, 1}));
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(seq(""), seq("a"), eq).empty());
}
