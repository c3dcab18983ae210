// VBx refinement against a numpy transcription of its updates, its edge cases, the speaker-count constraints and
// the resolver of the limits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/diarization/clustering/offline/VBxClustering.hpp"
#include "tests/support/clustering/ClusteringFixtures.hpp"

namespace sonavex {
namespace {

// Builds a transform with no model and only psi, which is all these VBx tests give it.
PLDATransform transformWithPsi(std::vector<double> psi) { return PLDATransform(nullptr, std::move(psi)); }

// Uses the default config, except that `maxIterations` is overridden (20 unless given).
VBxClustering clustering(std::vector<double> psi, int64_t iterations = 20) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = iterations;
    return VBxClustering(config, transformWithPsi(std::move(psi)));
}

// Rho rows around `centres` distinct points, with labels of a rough warm start (every seventh label wrong).
struct RhoSet {
    std::vector<std::vector<double>> rows;
    std::vector<int64_t> labels;
    std::vector<double> psi;
};
// Means are drawn at three times the unit noise so the groups sit apart. Row j belongs to centre j
// % centres. Rows with j % 7 == 0 get the next centre's label instead, e.g. with 3 centres row 0
// is labelled 1 and row 7 is labelled 2. The fixed seed makes every set repeatable.
RhoSet randomRhoSet(size_t n, size_t d, int centres, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.1, 3.0);
    std::vector<std::vector<double>> means(static_cast<size_t>(centres), std::vector<double>(d));
    for (auto& mean : means) {
        for (auto& v : mean) v = 3.0 * noise(rng);
    }
    RhoSet set;
    for (size_t j = 0; j < n; ++j) {
        const auto c = static_cast<int64_t>(j % static_cast<size_t>(centres));
        std::vector<double> row(d);
        for (size_t k = 0; k < d; ++k) row[k] = means[static_cast<size_t>(c)][k] + noise(rng);
        set.rows.push_back(row);
        set.labels.push_back(j % 7 == 0 ? (c + 1) % centres : c);
    }
    for (size_t k = 0; k < d; ++k) set.psi.push_back(uniform(rng));
    return set;
}

TEST(OfflineVBx, MatchesTheNumpyTranscription) {
    // Skips the test rather than failing it when numpy is missing, since the peer script needs it.
    if (!testsupport::havePythonModule("numpy")) GTEST_SKIP() << "numpy is not installed";
    platform::fs::TemporaryDirectory folder("offline-vbx-peer");
    struct Case {
        size_t n, d;
        int centres;
        int64_t iterations;
        uint64_t seed;
    };
    // The seed-3 case runs a single iteration, and the seed-4 case runs 50 iterations with five
    // centres.
    for (const Case& c : {Case{60, 16, 3, 20, 1}, Case{200, 128, 4, 20, 2}, Case{37, 8, 2, 1, 3}, Case{90, 32, 5, 50, 4}}) {
        SCOPED_TRACE(c.seed);
        const auto set = randomRhoSet(c.n, c.d, c.centres, c.seed);
        auto vbx = clustering(set.psi, c.iterations);
        const auto output = vbx.refine(set.rows, set.labels);
        const auto s = static_cast<size_t>(output.numClusters);
        // With n at least the number of centres, every centre appears among the labels, so the
        // cluster count equals `centres`.
        ASSERT_EQ(output.numClusters, c.centres);

        // The same initial responsibilities (one-hot of the dense labels) go to the peer.
        std::vector<double> features, gamma(c.n * s, 0.0);
        for (const auto& row : set.rows) features.insert(features.end(), row.begin(), row.end());
        for (size_t j = 0; j < c.n; ++j) gamma[j * s + static_cast<size_t>(set.labels[j])] = 1.0;
        const auto dir = folder.path();
        testsupport::writeRawDoubles(dir / "x.f64", features);
        testsupport::writeRawDoubles(dir / "phi.f64", set.psi);
        testsupport::writeRawDoubles(dir / "gamma.f64", gamma);
        // The four constants passed to the peer are the same four that
        // `IterationSizesMustFit32Bits` passes to `runVBx`.
        const auto run = testsupport::runPeer(
            "vbx.py", {(dir / "x.f64").string(), std::to_string(c.n), std::to_string(c.d), (dir / "phi.f64").string(),
                       (dir / "gamma.f64").string(), std::to_string(s), std::to_string(c.iterations), "0.0001", "0.07",
                       "0.8", "7.0", (dir / "out.f64").string()});
        // Exit code 3 skips the whole remaining test, with the peer's output as the reason.
        if (run.exitCode == 3) GTEST_SKIP() << run.output;
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto peer = testsupport::readRawDoubles(dir / "out.f64");
        // The peer writes n·s gamma values, then s pi values, then the iteration count, then one
        // ELBO per iteration. For example, with n = 60 and s = 3 the count sits at index 183 and
        // the ELBOs start at 184.
        ASSERT_GE(peer.size(), c.n * s + s + 1);
        const auto iterations = static_cast<size_t>(peer[c.n * s + s]);
        ASSERT_EQ(output.elbos.size(), iterations);
        // The tolerance is relative, 1e-9 of |b|, with a floor of 1, so values near zero are
        // compared absolutely.
        auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };
        for (size_t j = 0; j < c.n; ++j) {
            for (size_t k = 0; k < s; ++k) {
                ASSERT_TRUE(near(output.gamma[j][k], peer[j * s + k])) << j << "," << k << ": " << output.gamma[j][k]
                                                                       << " vs " << peer[j * s + k];
            }
        }
        for (size_t k = 0; k < s; ++k) EXPECT_TRUE(near(output.pi[k], peer[c.n * s + k]));
        for (size_t i = 0; i < iterations; ++i) {
            EXPECT_TRUE(near(output.elbos[i], peer[c.n * s + s + 1 + i])) << output.elbos[i] << " vs " << peer[c.n * s + s + 1 + i];
        }
    }
}

TEST(OfflineVBx, EdgeCases) {
    const auto set = randomRhoSet(12, 4, 2, 7);
    const std::vector<double> ones(4, 1.0);
    {
        SCOPED_TRACE("one distinct label: one cluster");
        // Every label is 5, yet the output has one cluster at index 0, so labels are compacted to
        // dense columns before use.
        auto out = clustering(ones).refine(set.rows, std::vector<int64_t>(12, 5));
        EXPECT_EQ(out.numClusters, 1);
        EXPECT_EQ(out.pi, std::vector<double>{1.0});
        for (const auto& row : out.gamma) EXPECT_EQ(row, std::vector<double>{1.0});
        EXPECT_EQ(out.hardClusters, std::vector<std::vector<int64_t>>{std::vector<int64_t>(12, 0)});
    }
    {
        SCOPED_TRACE("labels 3 and 4 stay two clusters, like 0 and 1");
        std::vector<int64_t> shifted, plain;
        for (auto label : set.labels) {
            plain.push_back(label);
            shifted.push_back(label + 3);
        }
        auto a = clustering(ones).refine(set.rows, plain);
        auto b = clustering(ones).refine(set.rows, shifted);
        EXPECT_EQ(b.numClusters, 2);
        // The results must match exactly, not within a tolerance: the shift changes only the label
        // values and leaves the computation the same.
        EXPECT_EQ(a.gamma, b.gamma);
        EXPECT_EQ(a.elbos, b.elbos);
    }
    {
        SCOPED_TRACE("[0, 0, 2]: label 2 is column 1");
        std::vector<std::vector<double>> rows = {set.rows[0], set.rows[2], set.rows[1]};
        // With zero iterations, the test expects each row's label column at exp(7)/(exp(7)+1),
        // about 0.99909 (1096.63 / 1097.63).
        auto out = clustering(ones, 0).refine(rows, {0, 0, 2});
        EXPECT_EQ(out.numClusters, 2);
        const double e7 = std::exp(7.0);
        EXPECT_NEAR(out.gamma[2][1], e7 / (e7 + 1.0), 1e-12);
        EXPECT_NEAR(out.gamma[0][0], e7 / (e7 + 1.0), 1e-12);
    }
    {
        SCOPED_TRACE("no labels: uniform start, one cluster");
        auto out = clustering(ones).refine(set.rows, {});
        EXPECT_EQ(out.numClusters, 1);
    }
    {
        SCOPED_TRACE("psi of another length means unit phi");
        // These three values don't match the four dimensions, and the test expects exactly the
        // results of an all-ones psi.
        auto wrong = clustering(std::vector<double>(3, 5.0)).refine(set.rows, set.labels);
        auto unit = clustering(ones).refine(set.rows, set.labels);
        EXPECT_EQ(wrong.gamma, unit.gamma);
        EXPECT_EQ(wrong.elbos, unit.elbos);
    }
    {
        SCOPED_TRACE("one iteration, one ELBO; none without iterations");
        EXPECT_EQ(clustering(ones, 1).refine(set.rows, set.labels).elbos.size(), 1u);
        auto none = clustering(ones, 0).refine(set.rows, set.labels);
        EXPECT_TRUE(none.elbos.empty());
        // The 12 warm labels split 6/6: row 0 moves from cluster 0 to 1 and row 7 from 1 to 0.
        // Without iterations, pi is expected as 0.5 each.
        EXPECT_EQ(none.pi, (std::vector<double>{0.5, 0.5}));
    }
    {
        SCOPED_TRACE("labels past the rows are ignored");
        auto labels = set.labels;
        // Label 9 has no row. The test expects it to add no third cluster and no thirteenth hard
        // label.
        labels.push_back(9);
        auto out = clustering(ones).refine(set.rows, labels);
        EXPECT_EQ(out.numClusters, 2);
        EXPECT_EQ(out.hardClusters[0].size(), 12u);
    }
    {
        SCOPED_TRACE("empty input");
        // Labels without rows give zero clusters, empty outputs and no original cluster count.
        auto out = clustering(ones).refine({}, {0, 1});
        EXPECT_EQ(out.numClusters, 0);
        EXPECT_TRUE(out.gamma.empty() && out.hardClusters.empty() && !out.originalClusterCount);
    }
    {
        SCOPED_TRACE("ragged rows are refused");
        auto rows = set.rows;
        rows[3].pop_back();
        EXPECT_THROW(clustering(ones).refine(rows, set.labels), std::invalid_argument);
    }
}

TEST(OfflineVBx, IterationSizesMustFit32Bits) {
    const std::vector<double> none;
    try {
        // 2^31 is one past the largest int32 value, so it is the smallest speaker count that must
        // be refused.
        VBxClustering::runVBx({none, 0, 4, none, none, int64_t{1} << 31, 1, 1e-4, 0.07, 0.8, 7.0});
        FAIL() << "expected a throw";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.detail(), "VBx speaker count exceeds supported range");
    }
}

TEST(OfflineVBx, ConstraintsReclusterOutsideTheLimits) {
    // Training embeddings in five tight groups.
    std::vector<std::vector<double>> embeddings;
    // There are five groups of four 8-value embeddings. Group g has 1.0 in dimension g, and member
    // i has 0.01·i in every other dimension, so members of a group lie close together.
    for (int g = 0; g < 5; ++g) {
        for (int i = 0; i < 4; ++i) {
            std::vector<double> e(8, 0.01 * i);
            e[static_cast<size_t>(g)] = 1.0;
            embeddings.push_back(e);
        }
    }
    // Builds a VBx output with one one-hot gamma row per winner, the given pi, a cluster count
    // equal to pi's length, and a single row of hard labels.
    auto withGamma = [](std::vector<int> winners, std::vector<double> pi) {
        VBxOutput out;
        for (int w : winners) {
            std::vector<double> row(pi.size(), 0.0);
            row[static_cast<size_t>(w)] = 1.0;
            out.gamma.push_back(row);
        }
        out.pi = std::move(pi);
        out.numClusters = static_cast<int64_t>(out.pi.size());
        out.hardClusters = {std::vector<int64_t>(winners.begin(), winners.end())};
        return out;
    };
    // No fixed count is set, and between 2 and 4 speakers are allowed.
    SpeakerCountConstraints limits{std::nullopt, 2, 4};
    {
        SCOPED_TRACE("assigned 5 above max 4");
        auto in = withGamma({0, 1, 2, 3, 4}, {0.2, 0.2, 0.2, 0.2, 0.2});
        auto out = VBxClustering::applyConstraints(in, embeddings, limits);
        EXPECT_TRUE(out.wasAdjusted);
        EXPECT_EQ(out.numClusters, 4);
        EXPECT_EQ(out.originalClusterCount, 5);
        EXPECT_EQ(out.centroids.size(), 4u);
        // The hard labels cover all 20 training embeddings, even though gamma has only five rows.
        EXPECT_EQ(out.hardClusters[0].size(), embeddings.size());
        EXPECT_EQ(out.gamma, in.gamma);
    }
    {
        SCOPED_TRACE("assigned 3 inside, active 1 below min 2");
        // Three clusters are assigned, but pi gives all the weight to one, so one active cluster
        // is below the minimum of 2. The reported original count is that active 1, not the 3
        // assigned.
        auto in = withGamma({0, 1, 2}, {1.0, 0.0, 0.0});
        auto out = VBxClustering::applyConstraints(in, embeddings, limits);
        EXPECT_EQ(out.numClusters, 2);
        EXPECT_EQ(out.originalClusterCount, 1);
    }
    {
        SCOPED_TRACE("inside the limits, or no limits: unchanged");
        auto in = withGamma({0, 1, 2}, {0.3, 0.3, 0.4});
        EXPECT_FALSE(VBxClustering::applyConstraints(in, embeddings, limits).wasAdjusted);
        // With no limits at all, five clusters pass through unadjusted.
        EXPECT_FALSE(VBxClustering::applyConstraints(withGamma({0, 1, 2, 3, 4}, std::vector<double>(5, 0.2)), embeddings,
                                                     std::nullopt)
                         .wasAdjusted);
    }
}

TEST(SpeakerCountConstraints, ResolveLimits) {
    struct Case {
        int64_t n;
        std::optional<int64_t> num, min, max;
        SpeakerCountConstraints expected;
    };
    // These cases show the rules: a fixed count is capped at n (5 with n = 3 gives 3), and min
    // above max collapses all three to max. A count of 0, or n = 0, becomes 1. An unset min
    // becomes 1 and an unset max becomes n.
    const std::vector<Case> cases = {
        {3, 5, std::nullopt, std::nullopt, {3, 3, 3}},
        {10, std::nullopt, 4, 2, {2, 2, 2}},
        {0, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1}},
        {10, std::nullopt, 2, 5, {std::nullopt, 2, 5}},
        {10, std::nullopt, std::nullopt, std::nullopt, {std::nullopt, 1, 10}},
        {10, 0, std::nullopt, std::nullopt, {1, 1, 1}},
        {10, std::nullopt, std::nullopt, 3, {std::nullopt, 1, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.num, c.min, c.max), c.expected)
            << "n=" << c.n << " num=" << c.num.value_or(-1) << " min=" << c.min.value_or(-1) << " max=" << c.max.value_or(-1);
    }
}

}  // namespace
}  // namespace sonavex
