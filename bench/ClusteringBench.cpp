// The clustering core against its peers in the same run: centroid linkage of 2000 random points in 256 dimensions
// (ours, scipy's linkage, fastcluster's linkage_vector) and 256 x 256 and 500 x 500 assignment problems (ours,
// scipy's linear_sum_assignment). The peers time themselves inside Python, so interpreter start-up is not counted. Ratios
// are printed at the end (ours / peer: below 1 means we are faster).
#include <benchmark/benchmark.h>

#include "bench/PeerProcess.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/HungarianAssignment.hpp"
#include "tests/support/clustering/ClusteringFixtures.hpp"

namespace {

namespace ts = sonavex::testsupport;
// 2000 points in 256 dimensions.
constexpr std::size_t kPoints = 2000, kDimension = 256;
// Marks "not measured"; printRatio checks for it with isfinite.
constexpr double kUnset = std::numeric_limits<double>::infinity();

struct Shared {
    std::unique_ptr<platform::fs::TemporaryDirectory> dir;
    std::vector<double> points;
    std::filesystem::path pointsFile;
    double oursLinkage = kUnset, scipyLinkage = kUnset, fastclusterLinkage = kUnset;
};

// Points come from seed 7 and are written as raw doubles for the Python peers. The same folder
// also holds the cost files written by assignment().
Shared& shared() {
    static Shared s;
    if (!s.dir) {
        s.dir = std::make_unique<platform::fs::TemporaryDirectory>("clustering-bench");
        s.points = ts::randomPoints(kPoints, kDimension, 7);
        s.pointsFile = s.dir->path() / "points.f64";
        ts::writeRawDoubles(s.pointsFile, s.points);
    }
    return s;
}

std::string script() {
    return std::string(SONAVEX_BENCH_PEERS_DIR) + "/clustering_timed.py";
}

// The peer's standard error is discarded. Arguments are added without quoting, so callers quote
// paths themselves.
double runSeconds(const std::string& arguments) {
    return sonavex::bench::runSeconds("/usr/bin/python3 '" + script() + "' " + arguments + " 2>/dev/null");
}

// Times each call to work and keeps the fastest in best.
template <typename Work>
void timeOurs(benchmark::State& state, double& best, Work work) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        best = std::min(best, seconds);
    }
}

// A negative time means the peer failed. The benchmark is then skipped and best keeps its earlier
// value.
void timePeer(benchmark::State& state, double& best, const std::string& arguments, const char* peer) {
    for (auto _ : state) {
        const double seconds = runSeconds(arguments);
        if (seconds < 0) {
            state.SkipWithError((std::string(peer) + " did not run (is it installed for /usr/bin/python3?)").c_str());
            return;
        }
        state.SetIterationTime(seconds);
        best = std::min(best, seconds);
    }
}

void BM_CentroidLinkage2000x256_Ours(benchmark::State& state) {
    Shared& s = shared();
    // Four values per merge and n − 1 merges: 4 × 1999 = 7,996 doubles.
    std::vector<double> out(4 * (kPoints - 1));
    timeOurs(state, s.oursLinkage, [&] {
        // A non-zero return means the linkage failed.
        if (fastcluster_compute_centroid_linkage(s.points.data(), kPoints, kDimension, out.data(), out.size()) != 0)
            state.SkipWithError("linkage failed");
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_CentroidLinkage2000x256_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CentroidLinkage2000x256_Scipy(benchmark::State& state) {
    Shared& s = shared();
    // Arguments: the method name, the points file, the point count, the dimension, and 1.
    timePeer(state, s.scipyLinkage,
             "linkage scipy '" + s.pointsFile.string() + "' " + std::to_string(kPoints) + " " +
                 std::to_string(kDimension) + " 1",
             "scipy");
}
BENCHMARK(BM_CentroidLinkage2000x256_Scipy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CentroidLinkage2000x256_Fastcluster(benchmark::State& state) {
    Shared& s = shared();
    timePeer(state, s.fastclusterLinkage,
             "linkage fastcluster '" + s.pointsFile.string() + "' " + std::to_string(kPoints) + " " +
                 std::to_string(kDimension) + " 1",
             "fastcluster");
}
BENCHMARK(BM_CentroidLinkage2000x256_Fastcluster)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Each timed run of an assignment is the best of three solves on both sides (the peer script does the same), and
// the ratio is between the medians of the runs.
struct Assignment {
    std::vector<int64_t> costs;
    std::filesystem::path costsFile;
    sonavex::bench::RunTimes ours, scipy;
};

// Each size is built once and cached in a static map. operator[] inserts an empty entry, and empty
// costs mark a size not built yet.
Assignment& assignment(std::size_t side) {
    static std::map<std::size_t, Assignment> problems;
    Assignment& a = problems[side];
    if (a.costs.empty()) {
        a.costs = ts::randomCosts(side, 1'000'000, 7);
        // For example, costs256.i64. Calling shared() makes sure the temporary folder exists.
        a.costsFile = shared().dir->path() / ("costs" + std::to_string(side) + ".i64");
        ts::writeRawInt64s(a.costsFile, a.costs);
    }
    return a;
}

void BM_Hungarian_Ours(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    Assignment& a = assignment(side);
    for (auto _ : state) {
        double best = kUnset;
        // Three solves per iteration. Only the fastest becomes the iteration time and is added to
        // the runs.
        for (int repeat = 0; repeat < 3; ++repeat) {
            const auto start = std::chrono::steady_clock::now();
            auto result = sonavex::HungarianAssignment::solve(a.costs, static_cast<int>(side));
            benchmark::DoNotOptimize(result.data());
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        state.SetIterationTime(best);
        a.ours.add(best);
    }
}
// Runs for sides 256 and 500, with five iterations each.
BENCHMARK(BM_Hungarian_Ours)->Arg(256)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Hungarian_Scipy(benchmark::State& state) {
    const auto side = static_cast<std::size_t>(state.range(0));
    Assignment& a = assignment(side);
    for (auto _ : state) {
        // The trailing 3 asks the peer for three repeats, matching our three solves.
        const double seconds = runSeconds("assignment '" + a.costsFile.string() + "' " + std::to_string(side) + " 3");
        if (seconds < 0) {
            state.SkipWithError("scipy did not run (is it installed for /usr/bin/python3?)");
            return;
        }
        state.SetIterationTime(seconds);
        a.scipy.add(seconds);
    }
}
BENCHMARK(BM_Hungarian_Scipy)->Arg(256)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// If either time is non-finite, it prints "not measured" instead of a ratio.
void printRatio(const char* what, double ours, double peer, const char* peerName) {
    if (std::isfinite(ours) && std::isfinite(peer))
        std::printf("%s: ours %.4f s, %s %.4f s, ours/%s %.2f\n", what, ours, peerName, peer, peerName, ours / peer);
    else
        std::printf("%s: ours/%s not measured\n", what, peerName);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Shared& s = shared();
    printRatio("centroid linkage 2000 x 256", s.oursLinkage, s.scipyLinkage, "scipy");
    printRatio("centroid linkage 2000 x 256", s.oursLinkage, s.fastclusterLinkage, "fastcluster");
    // Calling assignment here builds and writes the cost files even for sizes that never ran.
    // Their empty run lists then lead to "not measured".
    for (const std::size_t side : {std::size_t{256}, std::size_t{500}}) {
        const Assignment& a = assignment(side);
        const std::string what = "Hungarian " + std::to_string(side) + " x " + std::to_string(side) + " (medians)";
        if (a.ours.empty() || a.scipy.empty())
            printRatio(what.c_str(), kUnset, kUnset, "scipy");
        else
            printRatio(what.c_str(), a.ours.median(), a.scipy.median(), "scipy");
    }
    return 0;
}
