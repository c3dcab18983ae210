#pragma once
// Minimum-cost perfect matching on a square integer cost matrix (shortest augmenting paths with potentials), and a
// maximum-total-score one-to-one assignment over a rectangular matrix of real scores.
#include <cstdint>
#include <vector>

namespace sonavex::HungarianAssignment {

// The largest value the solver's arithmetic works with; potentials stay below it.
inline constexpr int64_t infinity = (int64_t{1} << 61) - 1;

// The largest cost magnitude that keeps every potential of an n x n problem below `infinity`.
constexpr int64_t costLimit(int64_t n) { return infinity / (2 * n + 2); }

// `costSquare` is n x n, row-major (row = worker, column = job). Returns row -> column of a minimum-total-cost
// matching; ties go to the lowest column. n <= 0 gives []; a matrix with fewer than n x n entries, or a cost beyond
// costLimit(n) in magnitude, gives n entries of -1.
std::vector<int> solve(const std::vector<int64_t>& costSquare, int n);

// Row -> column of a maximum-total-score matching, -1 for rows left without a column. Non-finite scores rank below
// every finite score; scores are compared with a resolution of 1e-6 (a score range too wide for that saturates).
// Rows of unequal length give -1 for every row.
std::vector<int> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

}  // namespace sonavex::HungarianAssignment
