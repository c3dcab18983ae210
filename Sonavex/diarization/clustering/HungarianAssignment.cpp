#include "Sonavex/diarization/clustering/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavex::HungarianAssignment {

std::vector<int> solve(const std::vector<int64_t>& costSquare, int n) {
    if (n <= 0) return {};
    const auto size = static_cast<std::size_t>(n);
    const std::vector<int> none(size, -1);
    if (costSquare.size() / size < size) return none;
    const int64_t limit = costLimit(n);
    for (std::size_t i = 0; i < size * size; ++i)
        if (costSquare[i] > limit || costSquare[i] < -limit) return none;

    // 1-based: row 0 and column 0 are the virtual start of every augmenting path. This is the textbook algorithm
    // with two changes that leave every decision (and so the result) as it was, and make each step scan only the
    // columns still open:
    // - potentials are updated once per row, not once per step: `dist` holds each open column's slack plus the sum
    //   of the steps' deltas so far (`reached`), so the per-step "minv -= delta" over every column disappears, and a
    //   column that joined the tree at `reached` = r owes its potential exactly `reached` - r at the end;
    // - the open columns are kept in ascending order in `open`, so the lowest column still wins ties.
    // The row being scanned joined the tree in that very step, so its potential is still the one of the row start.
    std::vector<int64_t> u(size + 1, 0), v(size + 1, 0), dist(size + 1);
    std::vector<std::size_t> p(size + 1, 0), way(size + 1, 0);
    std::vector<uint32_t> open(size);
    std::vector<std::size_t> treeColumns;
    std::vector<int64_t> treeReached;
    treeColumns.reserve(size + 1);
    treeReached.reserve(size + 1);
    for (std::size_t i = 1; i <= size; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        int64_t reached = 0;
        std::fill(dist.begin(), dist.end(), infinity);
        for (std::size_t k = 0; k < size; ++k) open[k] = static_cast<uint32_t>(k + 1);
        std::size_t openCount = size;
        treeColumns.clear();
        treeReached.clear();
        do {
            treeColumns.push_back(j0);
            treeReached.push_back(reached);
            const std::size_t i0 = p[j0];
            const int64_t shift = reached - u[i0];
            const int64_t* row = costSquare.data() + (i0 - 1) * size - 1;
            int64_t best = reached + infinity;
            std::size_t bestAt = 0;
            for (std::size_t k = 0; k < openCount; ++k) {
                const std::size_t j = open[k];
                const int64_t cur = row[j] - v[j] + shift;
                int64_t d = dist[j];
                if (cur < d) {
                    dist[j] = d = cur;
                    way[j] = j0;
                }
                if (d < best) {
                    best = d;
                    bestAt = k;
                }
            }
            const std::size_t j1 = open[bestAt];
            std::copy(open.begin() + static_cast<std::ptrdiff_t>(bestAt + 1),
                      open.begin() + static_cast<std::ptrdiff_t>(openCount),
                      open.begin() + static_cast<std::ptrdiff_t>(bestAt));
            --openCount;
            reached = best;
            j0 = j1;
        } while (p[j0] != 0);
        for (std::size_t t = 0; t < treeColumns.size(); ++t) {
            const std::size_t j = treeColumns[t];
            const int64_t owed = reached - treeReached[t];
            u[p[j]] += owed;
            v[j] -= owed;
        }
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> result = none;
    for (std::size_t j = 1; j <= size; ++j)
        if (p[j] != 0) result[p[j] - 1] = static_cast<int>(j - 1);
    return result;
}

std::vector<int> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t columns = scores.front().size();
    const std::vector<int> none(rows, -1);
    if (columns == 0) return none;
    for (const auto& row : scores)
        if (row.size() != columns) return none;

    bool anyFinite = false;
    double highest = 0.0, lowest = 0.0;
    for (const auto& row : scores) {
        for (double value : row) {
            if (!std::isfinite(value)) continue;
            if (!anyFinite) {
                highest = lowest = value;
                anyFinite = true;
            } else {
                highest = std::max(highest, value);
                lowest = std::min(lowest, value);
            }
        }
    }
    const double best = anyFinite ? highest : 0.0;
    const double belowAll = anyFinite ? lowest - 1.0 : -1.0;

    const std::size_t side = std::max(rows, columns);
    // Costs are capped so that no potential of the solver can overflow; scores within 1e9 or so of the best keep
    // their exact micro-unit costs, farther ones tie at the cap.
    const int64_t limit = costLimit(static_cast<int64_t>(side));
    const auto limitAsDouble = static_cast<double>(limit);
    std::vector<int64_t> cost(side * side, 0);
    for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t k = 0; k < columns; ++k) {
            const double value = std::isfinite(scores[j][k]) ? scores[j][k] : belowAll;
            const double scaled = (best - value) * 1000000.0;
            cost[j * side + k] = scaled >= limitAsDouble ? limit : std::min<int64_t>(std::llround(scaled), limit);
        }
    }
    const std::vector<int> assignment = solve(cost, static_cast<int>(side));
    std::vector<int> result(rows, -1);
    for (std::size_t j = 0; j < rows; ++j) {
        const int column = assignment[j];
        result[j] = column >= 0 && static_cast<std::size_t>(column) < columns ? column : -1;
    }
    return result;
}

}  // namespace sonavex::HungarianAssignment
