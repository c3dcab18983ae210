// The square Hungarian solver (optimality against brute force and scipy, ties, preconditions), the maximum-score
// wrapper (rectangular shapes, non-finite scores, very wide score ranges) and the per-chunk constrained assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/ConstrainedClusterAssignment.hpp"
#include "Sonavex/diarization/clustering/HungarianAssignment.hpp"
#include "tests/support/clustering/ClusteringFixtures.hpp"

namespace {

namespace ha = sonavex::HungarianAssignment;
namespace ts = sonavex::testsupport;
// Non-finite scores for the table cases below. Both the maximum-score wrapper and the constrained
// assignment must rank them under every finite score.
constexpr double kAssignmentNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kAssignmentInf = std::numeric_limits<double>::infinity();
using Scores = std::vector<std::vector<double>>;

// The total cost of a result, after checking that it is a permutation.
int64_t totalCost(const std::vector<int64_t>& cost, const std::vector<int>& assignment, std::size_t n) {
    EXPECT_EQ(assignment.size(), n);
    std::vector<int> sorted = assignment;
    std::sort(sorted.begin(), sorted.end());
    // Sorting the result and comparing it with 0..n-1 proves that each column is used exactly
    // once. For example, {2, 0, 1} sorts to {0, 1, 2}.
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(sorted[j], static_cast<int>(j)) << "not a permutation";
    int64_t total = 0;
    // The costs are row-major, so row i's chosen cell is cost[i * n + assignment[i]]. For n = 2
    // and {1, 0}, the total is cost[1] + cost[2].
    for (std::size_t i = 0; i < n; ++i) total += cost[i * n + static_cast<std::size_t>(assignment[i])];
    return total;
}

// Exhaustive minimum over all n! column orders. It starts from the identity order so that
// next_permutation visits every permutation once, which is 720 sums for n = 6.
int64_t bruteForceMinimum(const std::vector<int64_t>& cost, std::size_t n) {
    std::vector<std::size_t> columns(n);
    std::iota(columns.begin(), columns.end(), 0);
    int64_t best = std::numeric_limits<int64_t>::max();
    do {
        int64_t total = 0;
        for (std::size_t i = 0; i < n; ++i) total += cost[i * n + columns[i]];
        best = std::min(best, total);
    } while (std::next_permutation(columns.begin(), columns.end()));
    return best;
}

// Only totals are compared here, because ties can make several matchings optimal. Matching the
// exact choice is the next test's job.
TEST(HungarianSolve, OptimalOnSmallMatricesByBruteForce) {
    for (std::size_t n = 1; n <= 6; ++n) {
        for (uint64_t seed = 0; seed < 30; ++seed) {
            // Narrow ranges give many ties, wide ones none.
            const int64_t range = seed % 3 == 0 ? 3 : (seed % 3 == 1 ? 1000 : 1'000'000'000'000);
            // The seed mixes in n so that each size draws different matrices. The 30 seeds cycle
            // through the three ranges, ten seeds per range.
            const auto cost = ts::randomCosts(n, range, 31 * seed + n);
            const auto assignment = ha::solve(cost, static_cast<int>(n));
            EXPECT_EQ(totalCost(cost, assignment, n), bruteForceMinimum(cost, n)) << "n=" << n << " seed=" << seed;
        }
    }
}

// The plain O(n^3) algorithm, potentials updated at every step: the solver must make exactly its choices, so that
// among equal-cost matchings it returns the same one.
std::vector<int> textbookSolve(const std::vector<int64_t>& cost, std::size_t n) {
    // Arrays are 1-based. Column 0 is a dummy whose p[0] holds the row being inserted. u and v are
    // the row and column potentials, and p[j] is the row matched to column j (0 while free).
    std::vector<int64_t> u(n + 1, 0), v(n + 1, 0), minv(n + 1);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    // used marks the columns already reached by the current search tree; way records the previous
    // column on the path to each column.
    std::vector<char> used(n + 1);
    // Rows are added one at a time. Each pass grows a shortest augmenting path from row i to a
    // free column.
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        // minv[j] is the cheapest reduced cost found to column j in this pass. Starting at
        // ha::infinity means any real cost lowers it.
        std::fill(minv.begin(), minv.end(), ha::infinity);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            int64_t delta = ha::infinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                // Reduced cost of cell (i0, j) under the current potentials.
                const int64_t cur = cost[(i0 - 1) * n + j - 1] - u[i0] - v[j];
                // The strict < keeps the earliest j0 in way[j] and the lowest j in j1 among ties.
                // This tie order is exactly what the solver is required to reproduce.
                if (cur < minv[j]) minv[j] = cur, way[j] = j0;
                if (minv[j] < delta) delta = minv[j], j1 = j;
            }
            // Shift by delta: rows and columns in the tree gain and lose it, so their tight edges
            // stay at zero reduced cost, while the other columns' minv drops by delta. Column 0 is
            // always used, so row i's potential rises too.
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta, v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back along way[], moving each matched row one column along the path. This augments
        // the matching by row i and stops at the dummy column 0.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> result(n, -1);
    // Inverts p from column→row (1-based) into row→column (0-based).
    for (std::size_t j = 1; j <= n; ++j) result[p[j] - 1] = static_cast<int>(j - 1);
    return result;
}

TEST(HungarianSolve, SameMatchingAsTheTextbookAlgorithm) {
    // Narrow cost ranges have many optimal matchings, so any change in the order of choices shows.
    for (const std::size_t n : {std::size_t{2}, std::size_t{7}, std::size_t{33}, std::size_t{120}}) {
        for (uint64_t seed = 0; seed < 8; ++seed) {
            // seed % 4 picks the range 2, 10, 1000 or 1000000000; the narrowest gives the most
            // ties.
            const int64_t range = seed % 4 == 0 ? 2 : (seed % 4 == 1 ? 10 : (seed % 4 == 2 ? 1000 : 1'000'000'000));
            auto cost = ts::randomCosts(n, range, 97 * seed + n);
            // Only seed 7 is shifted, and its range is 1000000000, so every cost drops by
            // 500000000.
            if (seed == 7) {
                for (auto& c : cost) c -= range / 2;  // negative costs too
            }
            // Whole assignment vectors are compared. An equally cheap but different matching
            // fails.
            EXPECT_EQ(ha::solve(cost, static_cast<int>(n)), textbookSolve(cost, n)) << "n=" << n << " seed=" << seed;
        }
    }
}

TEST(HungarianSolve, SameTotalCostAsScipy) {
    // Holds the cost and total files exchanged with the Python peer.
    platform::fs::TemporaryDirectory folder("hungarian-peer");
    constexpr std::size_t count = 12;
    for (const std::size_t n : {std::size_t{9}, std::size_t{40}, std::size_t{128}}) {
        // all concatenates the count n×n matrices back to back, so one peer run handles all of
        // them.
        std::vector<int64_t> all;
        std::vector<int64_t> ours;
        for (std::size_t m = 0; m < count; ++m) {
            // Even m draws from range 20 (many ties), odd m from range 5000000.
            const auto cost = ts::randomCosts(n, m % 2 == 0 ? 20 : 5'000'000, 7 * n + m);
            all.insert(all.end(), cost.begin(), cost.end());
            ours.push_back(totalCost(cost, ha::solve(cost, static_cast<int>(n)), n));
        }
        const auto input = folder.path() / "costs.i64", output = folder.path() / "totals.f64";
        ts::writeRawInt64s(input, all);
        const auto run = ts::runPeer("linear_sum_assignment.py",
                                     {input.string(), std::to_string(n), std::to_string(count), output.string()});
        // Exit code 3 from the peer skips the test instead of failing it.
        if (run.exitCode == 3) GTEST_SKIP() << "scipy is not installed for /usr/bin/python3: " << run.output;
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto totals = ts::readRawDoubles(output);
        ASSERT_EQ(totals.size(), count);
        for (std::size_t m = 0; m < count; ++m)
            EXPECT_EQ(static_cast<double>(ours[m]), totals[m]) << "n=" << n << " matrix " << m;
    }
}

TEST(HungarianSolve, TiesAndPreconditions) {
    struct Case {
        const char* name;
        std::vector<int64_t> cost;
        int n;
        std::vector<int> expected;
    };
    // costLimit(2) is the largest magnitude accepted for n = 2. One past it in either direction
    // makes the solver return all -1, as the cases show.
    const int64_t limit = ha::costLimit(2);
    // A zero or negative n gives an empty result, too few entries give n copies of -1, and entries
    // past n×n are ignored. Equal costs resolve to the lowest columns in row order.
    const Case cases[] = {
        {"empty", {}, 0, {}},
        {"negative n", {1, 2, 3, 4}, -2, {}},
        {"all equal: lowest columns", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 3, {0, 1, 2}},
        {"tie broken by the earlier row keeping its column", {1, 1, 1, 1}, 2, {0, 1}},
        {"anti-diagonal", {5, 1, 1, 5}, 2, {1, 0}},
        {"one row", {7}, 1, {0}},
        {"shorter than n x n", {1, 2, 3}, 2, {-1, -1}},
        {"costs at the limit", {limit, 0, 0, limit}, 2, {1, 0}},
        {"a cost beyond the limit", {limit + 1, 0, 0, 0}, 2, {-1, -1}},
        {"a cost beyond the negative limit", {-limit - 1, 0, 0, 0}, 2, {-1, -1}},
        {"extra entries are ignored", {3, 1, 1, 3, 99}, 2, {1, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(ha::solve(c.cost, c.n), c.expected) << c.name;
}

TEST(MaxScoreAssignment, ShapesTiesAndNonFiniteScores) {
    const double big = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        Scores scores;
        std::vector<int> expected;
    };
    // Rows beyond the column count get -1, and ragged rows reject the whole input. In the
    // micro-unit case the identity's 0.000003 + 0.0 beats 0.000001 + 0.000001. In the "1e30 below"
    // case, rows to columns 1 and 0 give 5 + 4 = 9, the best of all choices.
    const Case cases[] = {
        {"no rows", {}, {}},
        {"no columns", {{}, {}}, {-1, -1}},
        {"3 rows x 2 columns", {{1, 0}, {0, 1}, {0.5, 0.5}}, {0, 1, -1}},
        {"2 rows x 3 columns", {{1, 2, 3}, {3, 2, 1}}, {2, 0}},
        {"identical rows", {{1, 1}, {1, 1}}, {0, 1}},
        {"NaN ranks below every finite score", {{kAssignmentNaN, 5}, {0, 0}}, {1, 0}},
        {"NaN cannot beat a lower finite total", {{kAssignmentNaN, 0.5}, {0.2, 0.1}}, {1, 0}},
        {"infinities are non-finite too", {{kAssignmentInf, 1}, {2, -kAssignmentInf}}, {1, 0}},
        {"only NaN", {{kAssignmentNaN, kAssignmentNaN}, {kAssignmentNaN, kAssignmentNaN}}, {0, 1}},
        {"ragged rows", {{1, 2}, {3}}, {-1, -1}},
        {"micro-unit differences count", {{0.000003, 0.000001}, {0.000001, 0.0}}, {0, 1}},
        // Very wide ranges saturate the far costs instead of overflowing; the near ones stay exact.
        {"1e30 below the best", {{-1e30, 5, 3}, {4, 0, 2}}, {1, 0}},
        {"1e30 above the rest", {{1e30, 0}, {2, 1}}, {0, 1}},
        {"1e30 range, several rows", {{1e30, -1e30, 0}, {0, 1e30, -1e30}, {-1e30, 0, 1e30}}, {0, 1, 2}},
        {"largest finite magnitudes", {{big, -big}, {-big, big}}, {0, 1}},
        {"largest magnitude with NaN", {{-big, kAssignmentNaN}, {big, 0}}, {1, 0}},
    };
    // In "NaN cannot beat a lower finite total", 0.5 + 0.2 = 0.7 wins over a total that contains
    // NaN, even though NaN + 0.1 might look larger.
    for (const Case& c : cases) EXPECT_EQ(ha::maxScoreAssignment(c.scores), c.expected) << c.name;
}

TEST(MaxScoreAssignment, MaximisesTheTotalOnRandomScores) {
    // Against brute force over all injective maps of rows into columns (rows may stay unassigned only when there
    // are more rows than columns).
    for (uint64_t seed = 0; seed < 40; ++seed) {
        // rows = 1 + seed % 5 and columns = 1 + (seed / 5) % 5. So 40 seeds cover all 25 shapes
        // from 1×1 to 5×5, and those with 1 to 3 columns appear twice.
        const std::size_t rows = 1 + seed % 5, columns = 1 + (seed / 5) % 5;
        const auto raw = ts::randomPoints(rows, columns, seed);
        Scores scores(rows, std::vector<double>(columns));
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < columns; ++c) scores[r][c] = std::round(raw[r * columns + c] * 1e5) / 1e5;
        const auto result = ha::maxScoreAssignment(scores);
        double ours = 0;
        std::vector<int> used(columns, 0);
        std::size_t assigned = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            if (result[r] < 0) continue;
            ++assigned;
            // Post-increment yields the earlier count, so a column's second use reads 1 and fails.
            ASSERT_EQ(used[static_cast<std::size_t>(result[r])]++, 0) << "column used twice";
            ours += scores[r][static_cast<std::size_t>(result[r])];
        }
        // As many rows as possible must be assigned: min(rows, columns).
        EXPECT_EQ(assigned, std::min(rows, columns));
        // Best over all assignments: permute max(rows, columns) slots, columns beyond the real ones are "none".
        const std::size_t side = std::max(rows, columns);
        // Slots numbered columns or above mean "unassigned". For 3 rows × 2 columns, {0, 1, 2} is
        // permuted and the row given 2 adds nothing.
        std::vector<std::size_t> permutation(side);
        std::iota(permutation.begin(), permutation.end(), 0);
        double best = -std::numeric_limits<double>::infinity();
        do {
            double total = 0;
            for (std::size_t r = 0; r < rows; ++r)
                if (permutation[r] < columns) total += scores[r][permutation[r]];
            best = std::max(best, total);
        } while (std::next_permutation(permutation.begin(), permutation.end()));
        // The tolerance absorbs the different summation orders of the two totals.
        EXPECT_NEAR(ours, best, 1e-9) << "seed " << seed;
    }
}

TEST(ConstrainedAssignment, OneClusterPerEmbeddingWithinAChunk) {
    struct Case {
        const char* name;
        Scores scores;
        std::vector<int> chunks;
        std::vector<int> expected;
    };
    // -2 marks an embedding left without a cluster; clusters are exclusive only within one chunk
    // index. In the one-chunk case, 0.9 + 0.7 = 1.6 beats 0.8 + 0.7, so row 1 gets -2. Mismatched
    // lengths or ragged rows give -2 everywhere.
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"three of one chunk, two clusters", {{0.9, 0.1}, {0.8, 0.2}, {0.1, 0.7}}, {0, 0, 0}, {0, -2, 1}},
        {"different chunks share a cluster", {{0.9, 0.1}, {0.8, 0.2}}, {0, 1}, {0, 0}},
        {"interleaved chunks", {{0.9, 0.1}, {0.8, 0.2}, {0.7, 0.6}, {0.1, 0.3}}, {4, 2, 4, 2}, {0, 0, 1, 1}},
        {"NaN scores rank last", {{kAssignmentNaN, 0.5}, {0.2, 0.1}}, {0, 0}, {1, 0}},
        {"no clusters", {{}, {}}, {0, 0}, {-2, -2}},
        {"more chunk indices than rows", {{1.0}}, {0, 0}, {-2}},
        {"fewer chunk indices than rows", {{1.0}, {1.0}}, {0}, {-2, -2}},
        {"ragged rows", {{1.0, 0.0}, {1.0}}, {0, 1}, {-2, -2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sonavex::ConstrainedClusterAssignment::assign(c.scores, c.chunks), c.expected) << c.name;
}

}  // namespace
