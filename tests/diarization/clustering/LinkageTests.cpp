// The native centroid-linkage core (status codes, dendrogram rows, tie and inversion behaviour) and the
// agglomerative clustering over it (normalisation, threshold clamps, cutting, renumbering, degraded input).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Sonavex/diarization/clustering/AHCClustering.hpp"

namespace {

using sonavex::AHCClustering;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> linkage(const std::vector<double>& points, uint64_t n, uint64_t d) {
    std::vector<double> out(4 * (n - 1), -7.0);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, d, out.data(), out.size()), 0u);
    return out;
}

AHCClustering makeClustering() {
    return AHCClustering(sonavex::AppLogger("OfflineAHC"), platform::Signposter("com.sonavex.diarization", "test"));
}

TEST(CentroidLinkage, StatusCodesFollowTheArgumentOrderAndTouchNothing) {
    const std::vector<double> three{0, 0, 1, 1, 5, 5};  // 3 x 2
    std::vector<double> buffer(16, -7.0);
    constexpr uint64_t huge = uint64_t{1} << 31;
    struct Case {
        const char* name;
        const double* features;
        uint64_t n, d;
        double* output;
        uint64_t capacity;
        uint32_t status;
    };
    const Case cases[] = {
        {"null features", nullptr, 3, 2, buffer.data(), 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"null output", three.data(), 3, 2, nullptr, 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"null output with n = 0", three.data(), 0, 2, nullptr, 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"n = 0", three.data(), 0, 2, buffer.data(), 0, FASTCLUSTER_STATUS_OK},
        {"n = 0 before d = 0", three.data(), 0, 0, buffer.data(), 0, FASTCLUSTER_STATUS_OK},
        {"d = 0", three.data(), 3, 0, buffer.data(), 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        {"d = 0 before size limits", three.data(), huge, 0, buffer.data(), 8, FASTCLUSTER_STATUS_INVALID_ARGUMENT},
        // The sizes are refused before the (far too small) buffers could be read or anything allocated.
        {"n = 2^31", three.data(), huge, 2, buffer.data(), ~uint64_t{0}, FASTCLUSTER_STATUS_TOO_LARGE},
        {"d = 2^31", three.data(), 3, huge, buffer.data(), 8, FASTCLUSTER_STATUS_TOO_LARGE},
        {"size limits before capacity", three.data(), huge, 2, buffer.data(), 0, FASTCLUSTER_STATUS_TOO_LARGE},
        {"capacity 4n - 5", three.data(), 3, 2, buffer.data(), 7, FASTCLUSTER_STATUS_BUFFER_TOO_SMALL},
        {"capacity before n = 1", three.data(), 1, 2, buffer.data(), 0, FASTCLUSTER_STATUS_OK},
        {"n = 1", three.data(), 1, 2, buffer.data(), 0, FASTCLUSTER_STATUS_OK},
        // (n - 1) x d centroids cannot be held: refused without trying to allocate.
        {"working memory", three.data(), huge - 1, huge - 1, buffer.data(), ~uint64_t{0},
         FASTCLUSTER_STATUS_OUT_OF_MEMORY},
    };
    for (const Case& c : cases) {
        std::fill(buffer.begin(), buffer.end(), -7.0);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.features, c.n, c.d, c.output, c.capacity), c.status)
            << c.name;
        if (c.status != FASTCLUSTER_STATUS_OK || c.n < 2) {
            for (double value : buffer) ASSERT_EQ(value, -7.0) << c.name;
        }
    }
    // Exactly 4 (n - 1) is enough.
    EXPECT_EQ(fastcluster_compute_centroid_linkage(three.data(), 3, 2, buffer.data(), 8), FASTCLUSTER_STATUS_OK);
}

TEST(CentroidLinkage, NanDistancesReportStatusFive) {
    std::vector<double> out(12);
    const std::vector<std::vector<double>> inputs{
        {0, 0, nan, 1, 5, 5},  // a NaN coordinate
        {0, 0, 1, 1, std::numeric_limits<double>::infinity(), 0, std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& points : inputs) {
        const uint64_t n = points.size() / 2;
        EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, 2, out.data(), out.size()),
                  FASTCLUSTER_STATUS_NAN_DISTANCE);
    }
}

TEST(CentroidLinkage, TwoPointsGiveOneRow) {
    const auto rows = linkage({0, 0, 0, 3, 4, 0}, 2, 3);
    EXPECT_EQ(rows, (std::vector<double>{0, 1, 5, 2}));
}

TEST(CentroidLinkage, IdenticalPointsMergeAtZeroWithTheSmallestCandidate) {
    const std::vector<double> same(4 * 3, 0.25);
    EXPECT_EQ(linkage(same, 4, 3), (std::vector<double>{0, 1, 0, 2, 2, 4, 0, 3, 3, 5, 0, 4}));
}

TEST(CentroidLinkage, CentroidsAreSizeWeightedAndRowsKeepMergeOrder) {
    // 0 and 1 merge first (distance 1); their centroid (0.5, 0) lies 0.9 from 2, an inversion: the smaller height
    // stays in the second row. Then 3 joins the three-point centroid (0.5, 0.3), weighted by size.
    const auto rows = linkage({0, 0, 1, 0, 0.5, 0.9, 0.5, 10}, 4, 2);
    const std::vector<double> expected{0, 1, 1, 2, 2, 4, 0.9, 3, 3, 5, 9.7, 4};
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i], expected[i], 1e-12) << i;
}

TEST(CentroidLinkage, StaleCandidatesAreRefreshedWhenTheyReachTheTop) {
    // On a line: 0, 10, 10.5, 11.8. Item 3's candidate (2) is merged away first; when 3 reaches the top of the heap
    // its candidate is recomputed (item 0, far away), and the new cluster 4 is what 3 then joins.
    const auto rows = linkage({0, 10, 10.5, 11.8}, 4, 1);
    const std::vector<double> expected{1, 2, 0.5, 2, 3, 4, 1.55, 3, 0, 5, 32.3 / 3.0, 4};
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i], expected[i], 1e-12) << i;
}

// The definition, directly: merge the closest pair of active clusters, cubic time. The larger label's row comes
// first in every distance and centroid, as in the core, so the arithmetic is the same and results agree exactly.
std::vector<double> naiveCentroidLinkage(const std::vector<double>& points, std::size_t n, std::size_t d) {
    std::vector<std::vector<double>> rows;
    std::vector<double> sizes;
    for (std::size_t i = 0; i < n; ++i) {
        rows.emplace_back(points.begin() + static_cast<long>(i * d), points.begin() + static_cast<long>((i + 1) * d));
        sizes.push_back(1);
    }
    std::vector<std::size_t> active(n);
    for (std::size_t i = 0; i < n; ++i) active[i] = i;
    const auto distance = [&](std::size_t high, std::size_t low) {
        double sum = 0;
        for (std::size_t i = 0; i < d; ++i) {
            const double difference = rows[high][i] - rows[low][i];
            sum = std::fma(difference, difference, sum);
        }
        return sum;
    };
    std::vector<double> out;
    while (active.size() > 1) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t bestA = 0, bestB = 0;
        for (std::size_t x = 0; x < active.size(); ++x) {
            for (std::size_t y = 0; y < x; ++y) {
                const double dist = distance(active[x], active[y]);
                if (dist < best) {
                    best = dist;
                    bestA = x;
                    bestB = y;
                }
            }
        }
        const std::size_t a = active[bestA], b = active[bestB];
        std::vector<double> centroid(d);
        for (std::size_t i = 0; i < d; ++i)
            centroid[i] = std::fma(rows[a][i], sizes[a], rows[b][i] * sizes[b]) / (sizes[a] + sizes[b]);
        out.insert(out.end(), {static_cast<double>(b), static_cast<double>(a), std::sqrt(best), sizes[a] + sizes[b]});
        rows.push_back(centroid);
        sizes.push_back(sizes[a] + sizes[b]);
        active.erase(active.begin() + static_cast<long>(bestA));
        active.erase(active.begin() + static_cast<long>(bestB));
        active.push_back(rows.size() - 1);
    }
    return out;
}

TEST(CentroidLinkage, MatchesTheNaiveDefinitionExactly) {
    // Sizes around the core's batch of eight distances, dimensions with and without a remainder.
    for (std::size_t n : {2u, 3u, 8u, 9u, 10u, 17u, 33u, 64u}) {
        for (std::size_t d : {1u, 3u, 8u, 13u}) {
            std::vector<double> points(n * d);
            uint64_t state = n * 131 + d;
            for (double& value : points) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                value = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
            }
            EXPECT_EQ(linkage(points, n, d), naiveCentroidLinkage(points, n, d)) << "n=" << n << " d=" << d;
        }
    }
}

TEST(AHCClustering, ThreeEmbeddingsAcrossThresholds) {
    const std::vector<std::vector<double>> embeddings{{1, 0, 0}, {0, 1, 0.05}, {0, 2, 0.2}};
    // The heights of the two merges, from the same normalised rows.
    std::vector<double> unit;
    for (const auto& e : embeddings) {
        const double norm = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        for (double v : e) unit.push_back(v * (1.0 / norm));
    }
    const auto rows = linkage(unit, 3, 3);
    EXPECT_EQ((std::vector<double>{rows[0], rows[1], rows[4], rows[5]}), (std::vector<double>{1, 2, 0, 3}));
    const double low = rows[2], high = rows[6];
    ASSERT_LT(low, high);

    const auto ahc = makeClustering();
    struct Case {
        double threshold;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {(low + high) / 2, {0, 1, 1}},
        {low, {0, 1, 1}},  // a merge exactly at the threshold joins
        {high + 0.01, {0, 0, 0}},
        {low / 2, {0, 1, 2}},
        {-1.0, {0, 1, 2}},  // clamped to 0
        {nan, {0, 1, 2}},   // read as 0
        {5.0, {0, 0, 0}},   // clamped to 2
        {2.0, {0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(ahc.cluster(embeddings, c.threshold), c.expected) << c.threshold;
}

TEST(AHCClustering, ZeroThresholdJoinsOnlyIdenticalDirections) {
    const auto ahc = makeClustering();
    // 0 and 2 point the same way (distance 0 after normalisation); 1 does not.
    EXPECT_EQ(ahc.cluster({{2, 0}, {0, 1}, {5, 0}}, 0.0), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(ahc.cluster({{2, 0}, {0, 1}, {5, 0}}, -4.0), (std::vector<int>{0, 1, 0}));
}

TEST(AHCClustering, AnInversionBelowACutNodeStaysInItsCluster) {
    // Three orthogonal unit vectors: 0 and 1 merge at sqrt(2), the root at sqrt(1.5) (lower).
    const std::vector<std::vector<double>> embeddings{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const auto ahc = makeClustering();
    EXPECT_EQ(ahc.cluster(embeddings, 1.3), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(ahc.cluster(embeddings, 1.2), (std::vector<int>{0, 1, 2}));
}

TEST(AHCClustering, ZeroEmbeddingStaysAtTheOrigin) {
    // The zero row is at distance 1 from both unit vectors, which are 2 apart.
    const auto ahc = makeClustering();
    EXPECT_EQ(ahc.cluster({{0, 0}, {5, 0}, {-5, 0}}, 1.2), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(ahc.cluster({{0, 0}, {5, 0}, {-5, 0}}, 0.9), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ahc.cluster({{0, 0}, {5, 0}, {-5, 0}}, 1.5), (std::vector<int>{0, 0, 0}));
}

TEST(AHCClustering, HugeFiniteEmbeddingsKeepTheirDirection) {
    // The dot product of (1e200, 1e200) overflows; the row still normalises to the direction of (1, 1), so it joins
    // (1, 1) at distance 0 instead of sitting at the origin, 1 away from both others.
    const auto ahc = makeClustering();
    EXPECT_EQ(ahc.cluster({{1e200, 1e200}, {-1, 0}, {1, 1}}, 0.5), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(ahc.cluster({{1e308, -1e308}, {1, -1}}, 0.0), (std::vector<int>{0, 0}));
}

// Two directions, three rows each, all multiplied by one scale: the squared norms of the tiny scales underflow (to
// zero or to a subnormal), those of the huge ones overflow; every scale must still give the same two clusters.
TEST(AHCClustering, EveryScaleGivesTheSameTwoClusters) {
    const auto ahc = makeClustering();
    const std::vector<std::vector<double>> unit{{1, 0.1}, {1, 0}, {1, -0.1}, {0.1, 1}, {0, 1}, {-0.1, 1}};
    for (double scale : {1.0, 1e-150, 1e-160, 1e-170, 1e-300, 5e-324, 1e150, 1e300}) {
        SCOPED_TRACE(scale);
        auto rows = unit;
        for (auto& row : rows)
            for (double& value : row) value *= scale;
        EXPECT_EQ(ahc.cluster(rows, 0.5), (std::vector<int>{0, 0, 0, 1, 1, 1}));
    }
}

TEST(AHCClustering, IdsAreNumberedByFirstAppearance) {
    // Two tight groups, the second one starting with item 0: item 0 is still cluster 0.
    const auto ahc = makeClustering();
    EXPECT_EQ(ahc.cluster({{0, 1}, {1, 0}, {0.01, 1}, {1, 0.02}, {0.02, 1}}, 0.5),
              (std::vector<int>{0, 1, 0, 1, 0}));
}

TEST(AHCClustering, DegenerateAndFailingInputs) {
    const auto ahc = makeClustering();
    struct Case {
        const char* name;
        std::vector<std::vector<double>> embeddings;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"one", {{3, 4}}, {0}},
        {"empty first embedding", {{}, {1, 2}, {3}}, {0, 0, 0}},
        {"NaN degrades to one cluster each", {{1, 0}, {1, nan}, {1, 0}}, {0, 1, 2}},
        {"infinity degrades to one cluster each", {{1, 0}, {std::numeric_limits<double>::infinity(), 0}}, {0, 1}},
        {"shorter row degrades to one cluster each", {{1, 0, 0}, {1, 0}, {1, 0, 0}}, {0, 1, 2}},
        {"longer row degrades to one cluster each", {{1, 0}, {1, 0, 0}}, {0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(ahc.cluster(c.embeddings, 2.0), c.expected) << c.name;
}

}  // namespace
