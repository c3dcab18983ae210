// Seeded k-means: the generator and its bounded draw, degenerate inputs, determinism, convergence on separated
// groups, reseeding of an empty cluster from the run's own generator, and the multi-start choice.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonavex/diarization/clustering/KMeansClustering.hpp"

namespace {

using sonavex::KMeansClustering;
using Rows = std::vector<std::vector<double>>;

Rows normalized(const Rows& rows) {
    Rows out;
    for (const auto& row : rows) {
        double sum = 0;
        for (double v : row) sum += v * v;
        const double norm = std::sqrt(sum);
        std::vector<double> unit;
        for (double v : row) unit.push_back(norm > 1e-10 ? v / norm : v);
        out.push_back(unit);
    }
    return out;
}

// Embeddings around the given angles (degrees) on the unit circle, scaled differently so that normalisation
// matters, with a small deterministic spread.
Rows around(const std::vector<double>& angles, int perGroup) {
    Rows rows;
    for (int i = 0; i < perGroup; ++i) {
        for (double angle : angles) {
            const double a = (angle + 3.0 * std::sin(7.0 * i + angle)) * M_PI / 180.0;
            const double scale = 1.0 + 0.5 * i;
            rows.push_back({scale * std::cos(a), scale * std::sin(a)});
        }
    }
    return rows;
}

double inertia(const Rows& embeddings, const KMeansClustering::Result& result) {
    const Rows unit = normalized(embeddings);
    double total = 0;
    for (std::size_t e = 0; e < unit.size(); ++e) {
        const auto& centroid = result.centroids.at(static_cast<std::size_t>(result.clusters[e]));
        for (std::size_t i = 0; i < centroid.size(); ++i)
            total += (unit[e][i] - centroid[i]) * (unit[e][i] - centroid[i]);
    }
    return total;
}

TEST(KMeansRng, LinearCongruentialStepsAndBoundedDraws) {
    KMeansClustering::SeededRNG rng{0};
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    EXPECT_EQ(rng.next(), 1876011003808476466ULL);
    EXPECT_EQ(rng.next(), 11166244414315200793ULL);

    KMeansClustering::SeededRNG bounded{42};
    const uint64_t expected[] = {0, 0, 1, 6, 680, 200707984759032023ULL, 2812299150962093585ULL};
    const uint64_t bounds[] = {1, 2, 3, 10, 1000, (1ULL << 63) + 1, ~0ULL};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(bounded.next(bounds[i]), expected[i]) << "bound " << bounds[i];

    // Seed 2's first draw falls in the rejected zone of this bound: the result comes from the second draw.
    KMeansClustering::SeededRNG rejecting{2};
    EXPECT_EQ(rejecting.next((1ULL << 63) + 12345), 8458903226214584507ULL);
}

TEST(KMeans, DegenerateInputs) {
    const Rows three{{3, 4}, {0, 2}, {-1, 0}};
    struct Case {
        const char* name;
        Rows embeddings;
        int numClusters, maxIterations;
        KMeansClustering::Result expected;
    };
    const Case cases[] = {
        {"no embeddings", {}, 2, 10, {{}, {}}},
        {"empty first embedding", {{}, {1.0}}, 1, 10, {{0, 0}, {}}},
        {"no clusters", three, 0, 10, {{0, 0, 0}, {}}},
        {"negative clusters", three, -3, 10, {{0, 0, 0}, {}}},
        {"as many clusters as embeddings: raw embeddings", three, 3, 10, {{0, 1, 2}, three}},
        {"more clusters than embeddings", three, 9, 10, {{0, 1, 2}, three}},
        {"negative iterations", three, 2, -1, {{0, 0, 0}, {}}},
        // No direction: refused like the other unusable arguments, not folded into one cluster.
        {"a NaN value", {{3, 4}, {std::nan(""), 0}, {-1, 0}}, 2, 10, {{0, 0, 0}, {}}},
        {"an infinite value", {{3, 4}, {0, 2}, {-1, -std::numeric_limits<double>::infinity()}}, 2, 10,
         {{0, 0, 0}, {}}},
        {"a NaN value with as many clusters as embeddings", {{3, 4}, {std::nan(""), 0}}, 2, 10, {{0, 0}, {}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KMeansClustering::clusterWithCentroids(c.embeddings, c.numClusters, c.maxIterations, 5),
                  c.expected)
            << c.name;
}

TEST(KMeans, ZeroIterationsReturnTheShuffledInitialCentroids) {
    const Rows rows = around({0, 90, 200}, 3);
    const Rows unit = normalized(rows);
    const auto result = KMeansClustering::clusterWithCentroids(rows, 3, 0, 11);
    EXPECT_EQ(result.clusters, std::vector<int>(rows.size(), 0));
    ASSERT_EQ(result.centroids.size(), 3u);
    // Each centroid is a distinct normalised embedding.
    std::vector<std::size_t> picked;
    for (const auto& centroid : result.centroids) {
        std::size_t found = unit.size();
        for (std::size_t e = 0; e < unit.size(); ++e)
            if (std::fabs(unit[e][0] - centroid[0]) < 1e-15 && std::fabs(unit[e][1] - centroid[1]) < 1e-15) found = e;
        ASSERT_LT(found, unit.size());
        for (std::size_t other : picked) EXPECT_NE(other, found);
        picked.push_back(found);
    }
}

TEST(KMeans, TheSeededShuffleIsPinned) {
    // Seven scaled axes: the initial centroids name the shuffled order. Seed 11 shuffles 0..6 (draw j in [0, n - i),
    // swap positions i and i + j) into 6, 4, 2, 3, 0, 1, 5.
    Rows rows;
    for (std::size_t i = 0; i < 7; ++i) {
        rows.emplace_back(7, 0.0);
        rows.back()[i] = 2.0 + static_cast<double>(i);
    }
    const auto result = KMeansClustering::clusterWithCentroids(rows, 4, 0, 11);
    const Rows unit = normalized(rows);
    EXPECT_EQ(result.centroids, (Rows{unit[6], unit[4], unit[2], unit[3]}));
}

TEST(KMeans, HugeFiniteEmbeddingsKeepTheirDirection) {
    // The squared norm of (1e200, 1e200) overflows; the embedding still normalises to (1, 1) / sqrt(2).
    const Rows rows{{1e200, 1e200}, {1, 1}, {-1, 0}};
    for (uint64_t seed = 0; seed < 5; ++seed) {
        const auto result = KMeansClustering::clusterWithCentroids(rows, 2, 10, seed);
        ASSERT_EQ(result.centroids.size(), 2u);
        EXPECT_EQ(result.clusters[0], result.clusters[1]) << "seed " << seed;
        const auto& centroid = result.centroids[static_cast<std::size_t>(result.clusters[0])];
        EXPECT_NEAR(centroid[0], M_SQRT1_2, 1e-15) << "seed " << seed;
        EXPECT_NEAR(centroid[1], M_SQRT1_2, 1e-15) << "seed " << seed;
    }
}

TEST(KMeans, EqualSeedsGiveEqualResultsAndAnAbsentSeedIsZero) {
    const Rows rows = around({10, 100, 170, 260, 300}, 6);
    for (uint64_t seed : {0ULL, 1ULL, 77ULL, ~0ULL}) {
        EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 3, 50, seed),
                  KMeansClustering::clusterWithCentroids(rows, 3, 50, seed));
    }
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 3, 50, std::nullopt),
              KMeansClustering::clusterWithCentroids(rows, 3, 50, 0));
    bool someSeedDiffers = false;
    for (uint64_t seed = 1; seed < 20; ++seed)
        someSeedDiffers |= KMeansClustering::clusterWithCentroids(rows, 3, 50, seed) !=
                           KMeansClustering::clusterWithCentroids(rows, 3, 50, 0);
    EXPECT_TRUE(someSeedDiffers) << "the seed should steer the initialisation";
}

TEST(KMeans, FindsSeparatedGroupsWithMeanCentroids) {
    const Rows rows = around({0, 120, 240}, 5);
    const Rows unit = normalized(rows);
    for (uint64_t seed = 0; seed < 10; ++seed) {
        const auto result = KMeansClustering::clusterWithCentroids(rows, 3, 100, seed);
        ASSERT_EQ(result.clusters.size(), rows.size());
        // Embedding e belongs to group e % 3: equal groups get equal labels, different groups different ones.
        for (std::size_t e = 0; e < rows.size(); ++e)
            for (std::size_t f = 0; f < rows.size(); ++f)
                EXPECT_EQ(result.clusters[e] == result.clusters[f], e % 3 == f % 3) << "seed " << seed;
        // Centroids are the plain means of the members' unit vectors (not renormalised).
        for (std::size_t group = 0; group < 3; ++group) {
            double x = 0, y = 0;
            for (std::size_t e = group; e < rows.size(); e += 3) {
                x += unit[e][0];
                y += unit[e][1];
            }
            const auto& centroid = result.centroids[static_cast<std::size_t>(result.clusters[group])];
            EXPECT_NEAR(centroid[0], x / 5, 1e-12);
            EXPECT_NEAR(centroid[1], y / 5, 1e-12);
            EXPECT_LT(std::hypot(centroid[0], centroid[1]), 1.0);
        }
    }
}

TEST(KMeans, AnEmptyClusterIsReseededFromTheSameGenerator) {
    // Three copies of one direction: when two of them seed centroids 0 and 1, the first assignment leaves
    // cluster 1 empty (ties go to the first centroid) and it takes a random embedding.
    const Rows rows{{2, 0}, {1, 0}, {3, 0}, {0, 1}, {0.2, -1}};
    const Rows unit = normalized(rows);
    int reseeded = 0;
    for (uint64_t seed = 0; seed < 200 && reseeded < 3; ++seed) {
        const auto initial = KMeansClustering::clusterWithCentroids(rows, 3, 0, seed);
        if (initial.centroids[0] != initial.centroids[1] || initial.centroids[2] == initial.centroids[0]) continue;
        ++reseeded;
        // The generator after the shuffle (n - 1 draws) draws the replacement.
        KMeansClustering::SeededRNG rng{seed};
        for (uint64_t i = 0; i + 1 < rows.size(); ++i) rng.next(rows.size() - i);
        const auto replacement = static_cast<std::size_t>(rng.next(rows.size()));
        const auto result = KMeansClustering::clusterWithCentroids(rows, 3, 1, seed);
        EXPECT_EQ(result.centroids[1], unit[replacement]) << "seed " << seed;
        EXPECT_EQ(result.centroids[1], KMeansClustering::clusterWithCentroids(rows, 3, 1, seed).centroids[1]);
    }
    EXPECT_EQ(reseeded, 3) << "no seed produced an empty cluster";
}

TEST(KMeans, EmbeddingsOfAnotherLengthStayInRange) {
    const Rows rows{{1, 0}, {0.9, 0.1}, {1}, {0, 1}, {0.1, 0.9, 0.3}};
    for (uint64_t seed = 0; seed < 10; ++seed) {
        const auto result = KMeansClustering::clusterWithCentroids(rows, 2, 20, seed);
        ASSERT_EQ(result.clusters.size(), rows.size());
        for (int c : result.clusters) {
            EXPECT_GE(c, 0);
            EXPECT_LT(c, 2);
        }
    }
}

TEST(KMeansNInit, SingleStartsEqualThePlainRun) {
    const Rows rows = around({0, 60, 150, 250}, 4);
    for (int nInit : {-1, 0, 1})
        EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 3, 30, nInit, 9),
                  KMeansClustering::clusterWithCentroids(rows, 3, 30, 9));
    // All singletons: one run whatever nInit says.
    EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 99, 30, 5, 9),
              KMeansClustering::clusterWithCentroids(rows, 99, 30, 9));
}

TEST(KMeansNInit, KeepsTheEarliestRunOfSmallestInertia) {
    // Five groups into three clusters: runs end in different local minima, and runs that agree tie exactly.
    const Rows rows = around({0, 50, 130, 200, 290}, 4);
    constexpr int nInit = 4;
    bool sawLaterWinner = false, sawTie = false;
    for (uint64_t base = 0; base < 40; ++base) {
        std::vector<KMeansClustering::Result> runs;
        std::vector<double> inertias;
        for (int i = 0; i < nInit; ++i) {
            runs.push_back(KMeansClustering::clusterWithCentroids(rows, 3, 100, base + static_cast<uint64_t>(i)));
            inertias.push_back(inertia(rows, runs.back()));
        }
        std::size_t best = 0;
        for (std::size_t i = 1; i < runs.size(); ++i)
            if (inertias[i] < inertias[best]) best = i;
        for (std::size_t i = best + 1; i < runs.size(); ++i)
            if (inertias[i] == inertias[best] && runs[i] != runs[best]) sawTie = true;
        sawLaterWinner |= best > 0;
        EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 3, 100, nInit, base), runs[best]) << base;
    }
    EXPECT_TRUE(sawLaterWinner);
    EXPECT_TRUE(sawTie) << "no two runs tied with different numbering";
}

}  // namespace
