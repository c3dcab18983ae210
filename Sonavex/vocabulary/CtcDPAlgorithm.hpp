#pragma once
// Viterbi keyword search over CTC log-probabilities: each keyword token may repeat over frames, blanks are optional
// between tokens, and the keyword may start at any frame. Pure functions.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonavex {

struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    // An unreached cell, and the reachability limit (exactly NEG / 2).
    static constexpr float NEG = -3.4028235e38f;
    static constexpr float HALF = -1.7014117e38f;

    struct Detection {
        float score = 0;
        int64_t startFrame = 0;
        int64_t endFrame = 0;  // exclusive
        bool operator==(const Detection&) const = default;
    };

    // (T + 1) rows by (n + 1) columns, row-major.
    struct Tables {
        int64_t rows = 0;
        int64_t columns = 0;
        std::vector<float> dp;            // best score having emitted the first m tokens, ending after frame t - 1
        std::vector<int64_t> backtrack;   // frame of that alignment's first keyword token
        std::vector<int64_t> lastMatch;   // row after the alignment's last token or wildcard emission
        float score(int64_t t, int64_t m) const { return dp[static_cast<size_t>(t * columns + m)]; }
        int64_t start(int64_t t, int64_t m) const { return backtrack[static_cast<size_t>(t * columns + m)]; }
        int64_t end(int64_t t, int64_t m) const { return lastMatch[static_cast<size_t>(t * columns + m)]; }
    };

    // Throws std::length_error when the tables' size does not fit in memory addresses.
    static Tables fillDPTable(const std::vector<std::vector<float>>& logProbs,
                              const std::vector<int64_t>& keywordTokens, int64_t blankId);

    // Every local peak of the per-token normalised keyword score at or above `minScore` (or the single best row when
    // there is no peak), overlapping detections merged when `mergeOverlap` is set.
    static std::vector<Detection> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                                      const std::vector<int64_t>& keywordTokens, float minScore,
                                                      bool mergeOverlap, int64_t blankId);

    // The ids that are not the wildcard (-1).
    static int64_t nonWildcardCount(const std::vector<int64_t>& tokens);
};

}  // namespace sonavex
