// Centroid-linkage dendrograms against scipy's linkage(X, "centroid") and fastcluster's
// linkage_vector(X, "centroid") on random point sets in general position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Platform/system/Files.hpp"
#include "tests/support/clustering/ClusteringFixtures.hpp"

namespace {

namespace ts = sonavex::testsupport;

// A dendrogram as its merges, each keyed by the items of the merged cluster: independent of how a library labels
// clusters or orders rows with equal heights. Two dendrograms with equal keys merged the same pairs.
std::map<std::vector<long>, double> mergesByItems(const std::vector<double>& rows, std::size_t n) {
    // items[c] holds the sorted original indices of cluster c: leaves 0..n-1 start as singletons
    // and row k creates cluster n + k, so 2n - 1 slots cover every label a row can name.
    std::vector<std::vector<long>> items(2 * n - 1);
    for (std::size_t i = 0; i < n; ++i) items[i] = {static_cast<long>(i)};
    std::map<std::vector<long>, double> merges;
    // Each row is four doubles (a, b, height, size); for n = 3, rows 0 and 1 create clusters 3 and
    // 4, and row 1 may name cluster 3.
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const auto a = static_cast<std::size_t>(rows[4 * k]);
        const auto b = static_cast<std::size_t>(rows[4 * k + 1]);
        std::vector<long> merged = items[a];
        merged.insert(merged.end(), items[b].begin(), items[b].end());
        std::sort(merged.begin(), merged.end());
        // The fourth column must equal the item count of the new cluster, e.g. 2 when two leaves
        // merge.
        EXPECT_EQ(static_cast<double>(merged.size()), rows[4 * k + 3]) << "row " << k;
        items[n + k] = merged;
        // Keying by the sorted members gives a swapped (a, b) pair or a different cluster
        // numbering the same entry.
        merges[merged] = rows[4 * k + 2];
    }
    return merges;
}

void expectSameDendrogram(const std::vector<double>& ours, const std::vector<double>& peer, std::size_t n,
                          const std::string& what) {
    ASSERT_EQ(peer.size(), ours.size()) << what;
    const auto mine = mergesByItems(ours, n);
    const auto theirs = mergesByItems(peer, n);
    // Every merge in a valid dendrogram yields a distinct member set, so fewer than n - 1 keys
    // means two rows built the same cluster.
    ASSERT_EQ(mine.size(), n - 1) << what;
    ASSERT_EQ(theirs.size(), n - 1) << what;
    for (const auto& [members, height] : mine) {
        const auto found = theirs.find(members);
        ASSERT_NE(found, theirs.end()) << what << ": a merge of " << members.size() << " items differs";
        // Heights must agree to a relative 1e-9; the 1e-300 floor keeps the bound above zero when
        // the peer's height is 0.
        EXPECT_LE(std::fabs(height - found->second), 1e-9 * std::max(std::fabs(found->second), 1e-300))
            << what << ": height " << height << " vs " << found->second;
    }
}

TEST(CentroidLinkagePeers, MatchesScipyAndFastcluster) {
    // Holds the point files and each peer's output files for the whole test.
    platform::fs::TemporaryDirectory folder("linkage-peers");
    struct Job {
        std::size_t n, d;
        std::vector<double> ours;
        std::filesystem::path points;
    };
    std::vector<Job> jobs;
    // Each (d, n) pair is one job, seeded with 1000 * n + d; for example, n = 17 and d = 8 give
    // seed 17008. The output buffer is exactly 4 (n - 1) doubles.
    for (const std::size_t d : {std::size_t{8}, std::size_t{256}}) {
        for (const std::size_t n : {std::size_t{2}, std::size_t{3}, std::size_t{17}, std::size_t{120}, std::size_t{400}}) {
            Job job{n, d, std::vector<double>(4 * (n - 1)), folder.path() / ("points-" + std::to_string(n) + "-" +
                                                                                std::to_string(d) + ".f64")};
            const auto points = ts::randomPoints(n, d, 1000 * n + d);
            ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, d, job.ours.data(), job.ours.size()), 0u);
            ts::writeRawDoubles(job.points, points);
            jobs.push_back(std::move(job));
        }
    }
    std::vector<std::string> missing;
    // One script run per peer handles all jobs: the peer name, then a quadruple of points file, n,
    // d and output path per job.
    for (const std::string peer : {"scipy", "fastcluster"}) {
        std::vector<std::string> arguments{peer};
        for (const Job& job : jobs) {
            arguments.insert(arguments.end(), {job.points.string(), std::to_string(job.n), std::to_string(job.d),
                                               job.points.string() + "." + peer});
        }
        const auto run = ts::runPeer("centroid_linkage.py", arguments);
        // Exit code 3 marks the peer as unavailable; it is recorded and the other peer is still
        // compared.
        if (run.exitCode == 3) {
            missing.push_back(peer + " (" + run.output + ")");
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.output;
        for (const Job& job : jobs) {
            expectSameDendrogram(job.ours, ts::readRawDoubles(job.points.string() + "." + peer), job.n,
                                 peer + " n=" + std::to_string(job.n) + " d=" + std::to_string(job.d));
        }
    }
    // The skip comes after every available peer was compared, so one missing peer does not hide
    // the other's checks.
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += " " + name;
        GTEST_SKIP() << "peer not installed for /usr/bin/python3 (Debian python3-scipy, python3-fastcluster):"
                     << names;
    }
}

}  // namespace
