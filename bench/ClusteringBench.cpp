// The clustering core against its peers in the same run: centroid linkage of 2000 random points in 256 dimensions
// (ours, scipy's linkage, fastcluster's linkage_vector) and a 256 x 256 assignment problem (ours, scipy's
// linear_sum_assignment). The peers time themselves inside Python, so interpreter start-up is not counted. Ratios
// are printed at the end (ours / peer: below 1 means we are faster).
#include <benchmark/benchmark.h>

#include "bench/PeerProcess.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/HungarianAssignment.hpp"
#include "tests/support/clustering/ClusteringFixtures.hpp"

namespace {

namespace ts = sonavex::testsupport;
constexpr std::size_t kPoints = 2000, kDimension = 256, kSide = 256;
constexpr double kUnset = std::numeric_limits<double>::infinity();

struct Shared {
    std::unique_ptr<platform::fs::TemporaryDirectory> dir;
    std::vector<double> points;
    std::vector<int64_t> costs;
    std::filesystem::path pointsFile, costsFile;
    double oursLinkage = kUnset, scipyLinkage = kUnset, fastclusterLinkage = kUnset;
    double oursAssignment = kUnset, scipyAssignment = kUnset;
};

Shared& shared() {
    static Shared s;
    if (!s.dir) {
        s.dir = std::make_unique<platform::fs::TemporaryDirectory>("clustering-bench");
        s.points = ts::randomPoints(kPoints, kDimension, 7);
        s.costs = ts::randomCosts(kSide, 1'000'000, 7);
        s.pointsFile = s.dir->path() / "points.f64";
        s.costsFile = s.dir->path() / "costs.i64";
        ts::writeRawDoubles(s.pointsFile, s.points);
        ts::writeRawInt64s(s.costsFile, s.costs);
    }
    return s;
}

std::string script() {
    const char* root = std::getenv("SONAVEX_SOURCE_DIR");
    return std::string(root ? root : ".") + "/bench/peers/clustering_timed.py";
}

double runSeconds(const std::string& arguments) {
    return sonavex::bench::runSeconds("/usr/bin/python3 '" + script() + "' " + arguments + " 2>/dev/null");
}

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

void timePeer(benchmark::State& state, double& best, const std::string& arguments, const char* peer) {
    for (auto _ : state) {
        const double seconds = runSeconds(arguments);
        if (seconds < 0) {
            state.SkipWithError((std::string(peer) + " did not run (installed? SONAVEX_SOURCE_DIR set?)").c_str());
            return;
        }
        state.SetIterationTime(seconds);
        best = std::min(best, seconds);
    }
}

void BM_CentroidLinkage2000x256_Ours(benchmark::State& state) {
    Shared& s = shared();
    std::vector<double> out(4 * (kPoints - 1));
    timeOurs(state, s.oursLinkage, [&] {
        if (fastcluster_compute_centroid_linkage(s.points.data(), kPoints, kDimension, out.data(), out.size()) != 0)
            state.SkipWithError("linkage failed");
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_CentroidLinkage2000x256_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CentroidLinkage2000x256_Scipy(benchmark::State& state) {
    Shared& s = shared();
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

void BM_Hungarian256_Ours(benchmark::State& state) {
    Shared& s = shared();
    timeOurs(state, s.oursAssignment, [&] {
        auto result = sonavex::HungarianAssignment::solve(s.costs, static_cast<int>(kSide));
        benchmark::DoNotOptimize(result.data());
    });
}
BENCHMARK(BM_Hungarian256_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Hungarian256_Scipy(benchmark::State& state) {
    Shared& s = shared();
    timePeer(state, s.scipyAssignment,
             "assignment '" + s.costsFile.string() + "' " + std::to_string(kSide) + " 3", "scipy");
}
BENCHMARK(BM_Hungarian256_Scipy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
    printRatio("Hungarian 256 x 256", s.oursAssignment, s.scipyAssignment, "scipy");
    return 0;
}
