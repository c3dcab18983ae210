#pragma once
// Searches for repeated runs between two token sequences decoded from overlapping audio. Elements are compared only
// through the caller's predicate, so the same searches serve token ids with frames, timed tokens, and so on.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonavex {

struct SequenceMatch {
    int64_t leftStartIndex = 0;
    int64_t rightStartIndex = 0;
    int64_t length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

namespace SequenceMatcher {

namespace detail {
template <class L, class R, class M>
bool runsMatch(const std::vector<L>& left, int64_t i, const std::vector<R>& right, int64_t j, int64_t n, M& matcher) {
    for (int64_t k = 0; k < n; ++k)
        if (!matcher(left[static_cast<size_t>(i + k)], right[static_cast<size_t>(j + k)])) return false;
    return true;
}
}  // namespace detail

// The longest suffix of `previous` (at least 2, at most maxOverlap elements) equal to a prefix of `current`.
template <class L, class R, class M>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<L>& previous, const std::vector<R>& current,
                                                   int64_t maxOverlap, M matcher) {
    const auto p = static_cast<int64_t>(previous.size()), c = static_cast<int64_t>(current.size());
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    for (int64_t n = std::min({p, c, maxOverlap}); n >= 2; --n) {
        if (detail::runsMatch(previous, p - n, current, 0, n, matcher)) return SequenceMatch{p - n, 0, n};
    }
    return std::nullopt;
}

// The longest run of the last maxSearchLength elements of `previous` that reappears in `current` starting within
// its first boundarySearchFrames positions; ties go to the earliest start in `previous`, then in `current`.
// Outside the callers' limits (maxSearchLength < 2, boundarySearchFrames < 0) there is no match.
template <class L, class R, class M>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<L>& previous, const std::vector<R>& current,
                                                       int64_t maxSearchLength, int64_t boundarySearchFrames,
                                                       M matcher) {
    const auto p = static_cast<int64_t>(previous.size()), c = static_cast<int64_t>(current.size());
    if (p < 2 || c < 2 || maxSearchLength < 2 || boundarySearchFrames < 0) return std::nullopt;
    const int64_t s = std::max<int64_t>(0, p - maxSearchLength);
    for (int64_t n = std::min(c, maxSearchLength); n >= 2; --n) {
        if (s > p - n) continue;
        const int64_t kEnd = std::min(c - n + 1, boundarySearchFrames);
        for (int64_t j = s; j <= p - n; ++j) {
            for (int64_t k = 0; k < kEnd; ++k) {
                if (detail::runsMatch(previous, j, current, k, n, matcher)) return SequenceMatch{j, k, n};
            }
        }
    }
    return std::nullopt;
}

// A longest common subsequence as single-element matches in ascending order. Empty when either side is empty.
template <class L, class R, class M>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<L>& left, const std::vector<R>& right,
                                                        M matcher) {
    const size_t nl = left.size(), nr = right.size();
    std::vector<SequenceMatch> out;
    if (nl == 0 || nr == 0) return out;
    std::vector<int64_t> table((nl + 1) * (nr + 1), 0);
    auto at = [&](size_t i, size_t j) -> int64_t& { return table[i * (nr + 1) + j]; };
    for (size_t i = 1; i <= nl; ++i) {
        for (size_t j = 1; j <= nr; ++j) {
            at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
        }
    }
    size_t i = nl, j = nr;
    while (i > 0 && j > 0) {
        if (matcher(left[i - 1], right[j - 1])) {
            out.push_back(SequenceMatch{static_cast<int64_t>(i - 1), static_cast<int64_t>(j - 1), 1});
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace SequenceMatcher
}  // namespace sonavex
