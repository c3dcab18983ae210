// VBx refinement (2000 rho features of 128 dimensions, 10 clusters, 20 iterations) against the numpy transcription
// of its updates in the same run. The peer times itself inside Python (start-up and file reading not counted).
// Prints ours / numpy at the end: the goal is 1 or below.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/offline/VBxClustering.hpp"
#include "tests/support/clustering/ClusteringFixtures.hpp"

namespace {

namespace ts = sonavex::testsupport;
constexpr int64_t kFrames = 2000, kDimension = 128, kClusters = 10, kIterations = 20;
constexpr double kUnset = std::numeric_limits<double>::infinity();

struct Shared {
    std::unique_ptr<platform::fs::TemporaryDirectory> dir;
    std::vector<double> features, phi, gamma;
    double ours = kUnset, numpy = kUnset;
};

Shared& shared() {
    static Shared s;
    if (!s.dir) {
        s.dir = std::make_unique<platform::fs::TemporaryDirectory>("vbx-bench");
        std::mt19937_64 rng(11);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::vector<std::vector<double>> means(kClusters, std::vector<double>(kDimension));
        for (auto& m : means) {
            for (auto& v : m) v = 2.0 * noise(rng);
        }
        s.gamma.assign(kFrames * kClusters, 0.0);
        for (int64_t j = 0; j < kFrames; ++j) {
            const int64_t c = j % kClusters;
            for (int64_t d = 0; d < kDimension; ++d) s.features.push_back(means[c][d] + noise(rng));
            s.gamma[j * kClusters + (j % 7 == 0 ? (c + 1) % kClusters : c)] = 1.0;
        }
        std::uniform_real_distribution<double> uniform(0.1, 3.0);
        for (int64_t d = 0; d < kDimension; ++d) s.phi.push_back(uniform(rng));
        ts::writeRawDoubles(s.dir->path() / "x.f64", s.features);
        ts::writeRawDoubles(s.dir->path() / "phi.f64", s.phi);
        ts::writeRawDoubles(s.dir->path() / "gamma.f64", s.gamma);
    }
    return s;
}

// Epsilon 0 never converges, so both sides run all 20 iterations.
sonavex::VBxClustering::Arguments arguments(const Shared& s) {
    return {s.features, kFrames, kDimension, s.phi, s.gamma, kClusters, kIterations, 0.0, 0.07, 0.8, 7.0};
}

void BM_VBx_Ours(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = sonavex::VBxClustering::runVBx(arguments(s));
        benchmark::DoNotOptimize(result);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        s.ours = std::min(s.ours, seconds);
    }
}

void BM_VBx_Numpy(benchmark::State& state) {
    auto& s = shared();
    const auto dir = s.dir->path();
    for (auto _ : state) {
        const auto run = ts::runPeer("vbx.py", {(dir / "x.f64").string(), std::to_string(kFrames),
                                                std::to_string(kDimension), (dir / "phi.f64").string(),
                                                (dir / "gamma.f64").string(), std::to_string(kClusters),
                                                std::to_string(kIterations), "0", "0.07", "0.8", "7.0",
                                                (dir / "out.f64").string(), "5"});
        if (run.exitCode != 0) {
            state.SkipWithError(("numpy peer did not run (installed? SONAVEX_SOURCE_DIR set?): " + run.output).c_str());
            return;
        }
        const double seconds = std::atof(run.output.c_str());
        state.SetIterationTime(seconds);
        s.numpy = std::min(s.numpy, seconds);
    }
}

BENCHMARK(BM_VBx_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VBx_Numpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& s = shared();
    if (s.ours != kUnset && s.numpy != kUnset && s.numpy > 0) {
        std::printf("VBx 2000 x 128, 10 clusters, 20 iterations: ours / numpy = %.3f (goal <= 1)\n", s.ours / s.numpy);
    }
    return 0;
}
