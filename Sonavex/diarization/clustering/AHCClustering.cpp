/*
 * Clusters embedding rows. After shape checks it L2-normalises every row into one flat row-major
 * array and hands that to the native centroid-linkage core, which returns a dendrogram of n - 1
 * merges. The tree is then cut top-down at the clamped threshold, and the labels are renumbered by
 * first appearance. A row of a different length, or a non-OK status from the core, yields one
 * cluster per embedding instead of an error.
 */
#include "Sonavex/diarization/clustering/AHCClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Platform/text/NumberFormat.hpp"

namespace sonavex {

namespace {
// Identity labelling, e.g. n = 3 gives {0, 1, 2}; it is the fallback whenever no dendrogram can be
// used.
std::vector<int> oneClusterEach(std::size_t n) {
    std::vector<int> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    return ids;
}
}  // namespace

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                        double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    // Trivial inputs return before the native call. No rows give no labels, rows of length zero
    // (judged by the first row) put everything in cluster 0, and a single row is cluster 0.
    if (n == 0) return {};
    const std::size_t d = embeddingFeatures.front().size();
    if (d == 0) return std::vector<int>(n, 0);
    if (n == 1) return {0};

    platform::SignpostInterval interval(signposter_, "Agglomerative Hierarchical Clustering");

    // Rows of another length cannot form the n x d matrix the core reads; treat them as a failed call.
    for (const auto& row : embeddingFeatures) {
        if (row.size() != d) {
            logger_.error("Embeddings of unequal length (" + std::to_string(row.size()) + " and " +
                          std::to_string(d) + "); one cluster per embedding");
            return oneClusterEach(n);
        }
    }

    const std::vector<double> features = normalizeFeatures(embeddingFeatures, d);
    // Four doubles per merge and n - 1 merges, so 5 embeddings give 16 slots; only the first three
    // of each merge (left child, right child, height) are read later.
    std::vector<double> dendrogram(4 * (n - 1), 0.0);
    const uint32_t status = fastcluster_compute_centroid_linkage(features.data(), n, d, dendrogram.data(),
                                                                 dendrogram.size());
    if (status != FASTCLUSTER_STATUS_OK) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        return oneClusterEach(n);
    }
    const double cut = clampDistanceThreshold(threshold);
    // The cut hands out labels in traversal order, so the remapping is what puts embedding 0 in
    // cluster 0.
    return remapClusterIds(assignmentsFromDendrogram(dendrogram, n, cut));
}

// Each row becomes a unit vector appended to one flat array; an all-zero row stays all zeros
// because its scale is 0.
std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                     std::size_t dimension) {
    std::vector<double> flat;
    flat.reserve(features.size() * dimension);
    for (const auto& row : features) {
        double dot = 0.0;
        for (std::size_t i = 0; i < dimension; ++i) dot += row[i] * row[i];
        double largest = 0.0;
        for (std::size_t i = 0; i < dimension; ++i) largest = std::max(largest, std::fabs(row[i]));
        const bool overflowed = std::isinf(dot) && std::isfinite(largest);
        // The limit is the smallest normal double. With entries of 1e-200 every square underflows
        // to 0, while the scaled path divides by 1e-200 first, so each scaled square is 1.
        const bool underflowed = dot < std::numeric_limits<double>::min() && largest > 0.0;
        if (overflowed || underflowed) {
            // The dot product of large finite values overflows, that of tiny ones underflows to zero or loses its
            // precision (either would zero or bend the row); scaled by the largest magnitude first it cannot.
            double scaledDot = 0.0;
            for (std::size_t i = 0; i < dimension; ++i) scaledDot += (row[i] / largest) * (row[i] / largest);
            const double root = std::sqrt(scaledDot);
            for (std::size_t i = 0; i < dimension; ++i) flat.push_back(row[i] / largest / root);
            continue;
        }
        const double scale = dot > 0.0 ? 1.0 / std::sqrt(dot) : 0.0;
        for (std::size_t i = 0; i < dimension; ++i) flat.push_back(row[i] * scale);
    }
    return flat;
}

double AHCClustering::clampDistanceThreshold(double threshold) const {
    // NaN becomes 0, so only merges at height 0 join.
    if (std::isnan(threshold)) return 0.0;
    if (threshold < 0.0 || threshold > 2.0) {
        logger_.warning("Clustering threshold " + platform::text::formatDouble(threshold) +
                        " outside [0, 2]; clamping");
    }
    // For example 2.5 becomes 2.0 and -1 becomes 0; 2 is the largest distance two unit vectors can
    // have.
    return std::min(std::max(threshold, 0.0), 2.0);
}

std::vector<int> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram, std::size_t count,
                                                          double distanceThreshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    // Leaves are ids 0 ... count - 1 and merge k is node count + k. With count = 3 the merges are
    // nodes 3 and 4, and node 4 is the root.
    const std::size_t nodes = 2 * count - 1;
    std::vector<long> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    for (std::size_t k = 0; k + 1 < count; ++k) {
        left[count + k] = static_cast<long>(dendrogram[4 * k]);
        right[count + k] = static_cast<long>(dendrogram[4 * k + 1]);
        height[count + k] = dendrogram[4 * k + 2];
    }
    const auto leafCount = static_cast<long>(count);
    // Child ids are read from doubles, so any id outside the node range is skipped rather than
    // used as an index.
    const auto isNode = [&](long x) { return x >= 0 && x < static_cast<long>(nodes); };

    std::vector<int> labels(count, -1);
    int next = 0;
    std::vector<long> stack{static_cast<long>(nodes - 1)};
    while (!stack.empty()) {
        const long node = stack.back();
        stack.pop_back();
        if (!isNode(node)) continue;
        if (node < leafCount) {
            if (labels[static_cast<std::size_t>(node)] == -1) labels[static_cast<std::size_t>(node)] = next++;
            continue;
        }
        const auto index = static_cast<std::size_t>(node);
        // A node at or below the cut gives all its leaves one new id without looking at the
        // heights beneath it.
        if (distanceThreshold >= height[index]) {
            // The whole subtree is one cluster, inversions below it included.
            std::vector<long> walk{node};
            while (!walk.empty()) {
                const long x = walk.back();
                walk.pop_back();
                if (!isNode(x)) continue;
                if (x < leafCount) {
                    labels[static_cast<std::size_t>(x)] = next;
                } else {
                    walk.push_back(left[static_cast<std::size_t>(x)]);
                    walk.push_back(right[static_cast<std::size_t>(x)]);
                }
            }
            ++next;
        } else {
            if (left[index] != -1) stack.push_back(left[index]);
            if (right[index] != -1) stack.push_back(right[index]);
        }
    }
    // A leaf that no path reached gets a label of its own.
    for (int& label : labels)
        if (label == -1) label = next++;
    return labels;
}

std::vector<int> AHCClustering::remapClusterIds(const std::vector<int>& ids) {
    std::unordered_map<int, int> numbers;
    std::vector<int> out;
    out.reserve(ids.size());
    for (int id : ids) {
        // The new number is numbers.size() taken before the insert, so {2, 2, 0, 1} becomes {0, 0,
        // 1, 2}.
        auto [it, inserted] = numbers.try_emplace(id, static_cast<int>(numbers.size()));
        out.push_back(it->second);
    }
    return out;
}

}  // namespace sonavex
