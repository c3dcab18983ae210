// VBx refinement against the numpy transcription of its updates in the same run, at two sizes: 2000 rho features of
// 128 dimensions with 10 clusters, and 20000 x 128 with 20 clusters, 20 iterations each, both sides with their
// default BLAS threads. The peer times itself inside Python (start-up and file reading not counted). Prints
// ours / numpy (medians of the runs) at the end: the goal is 1 or below. Also VBx alone and beside a thread making
// large products at the process's BLAS thread count back to back, with the ratio of the two (goal: near 1).
#include <benchmark/benchmark.h>

#include "bench/PeerProcess.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/dsp/Blas.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/offline/VBxClustering.hpp"
#include "tests/support/clustering/ClusteringFixtures.hpp"

namespace {

namespace ts = sonavex::testsupport;
using sonavex::bench::RunTimes;
constexpr int64_t kDimension = 128, kIterations = 20;

struct Problem {
    int64_t frames = 0, clusters = 0;
    std::unique_ptr<platform::fs::TemporaryDirectory> dir;
    std::vector<double> features, phi, gamma;
    RunTimes ours, numpy;
    std::map<int64_t, RunTimes> besideProducts;  // by the number of threads making products (0: VBx alone)
};

Problem& problem(int64_t frames, int64_t clusters) {
    static std::map<std::pair<int64_t, int64_t>, Problem> problems;
    Problem& s = problems[{frames, clusters}];
    if (!s.dir) {
        s.frames = frames;
        s.clusters = clusters;
        s.dir = std::make_unique<platform::fs::TemporaryDirectory>("vbx-bench");
        std::mt19937_64 rng(11);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::vector<std::vector<double>> means(clusters, std::vector<double>(kDimension));
        for (auto& m : means) {
            for (auto& v : m) v = 2.0 * noise(rng);
        }
        s.gamma.assign(frames * clusters, 0.0);
        for (int64_t j = 0; j < frames; ++j) {
            const int64_t c = j % clusters;
            for (int64_t d = 0; d < kDimension; ++d) s.features.push_back(means[c][d] + noise(rng));
            s.gamma[j * clusters + (j % 7 == 0 ? (c + 1) % clusters : c)] = 1.0;
        }
        std::uniform_real_distribution<double> uniform(0.1, 3.0);
        for (int64_t d = 0; d < kDimension; ++d) s.phi.push_back(uniform(rng));
        ts::writeRawDoubles(s.dir->path() / "x.f64", s.features);
        ts::writeRawDoubles(s.dir->path() / "phi.f64", s.phi);
        ts::writeRawDoubles(s.dir->path() / "gamma.f64", s.gamma);
    }
    return s;
}

// The problems measured against numpy, and those measured beside the products.
std::vector<Problem*>& measured() {
    static std::vector<Problem*> all;
    return all;
}
std::vector<Problem*>& measuredBeside() {
    static std::vector<Problem*> all;
    return all;
}

// Epsilon 0 never converges, so both sides run all 20 iterations.
sonavex::VBxClustering::Arguments arguments(const Problem& s) {
    return {s.features, s.frames, kDimension, s.phi, s.gamma, s.clusters, kIterations, 0.0, 0.07, 0.8, 7.0};
}

// Runs VBx on `s` once per iteration of `state`, each time into `times`.
void timeVBx(benchmark::State& state, const Problem& s, RunTimes& times) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = sonavex::VBxClustering::runVBx(arguments(s));
        benchmark::DoNotOptimize(result);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        times.add(seconds);
    }
}

void BM_VBx_Ours(benchmark::State& state) {
    auto& s = problem(state.range(0), state.range(1));
    timeVBx(state, s, s.ours);
}

void BM_VBx_Numpy(benchmark::State& state) {
    auto& s = problem(state.range(0), state.range(1));
    const auto dir = s.dir->path();
    for (auto _ : state) {
        const auto run = ts::runPeer("vbx.py", {(dir / "x.f64").string(), std::to_string(s.frames),
                                                std::to_string(kDimension), (dir / "phi.f64").string(),
                                                (dir / "gamma.f64").string(), std::to_string(s.clusters),
                                                std::to_string(kIterations), "0", "0.07", "0.8", "7.0",
                                                (dir / "out.f64").string(), "3"});
        if (run.exitCode != 0) {
            state.SkipWithError(("numpy peer did not run (is python3-numpy installed?): " + run.output).c_str());
            return;
        }
        const double seconds = std::atof(run.output.c_str());
        state.SetIterationTime(seconds);
        s.numpy.add(seconds);
    }
    if (std::find(measured().begin(), measured().end(), &s) == measured().end()) measured().push_back(&s);
}

// Another BLAS user's 1200³ product at the process's thread count (as the speech synthesisers make them).
struct LargeProduct {
    static constexpr int n = 1200;
    static constexpr size_t size = static_cast<size_t>(n) * n;
    std::vector<float> a = std::vector<float>(size, 0.5f), b = std::vector<float>(size, 0.25f), c = std::vector<float>(size);
    void run() {
        namespace blas = platform::dsp::blas;
        blas::sgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::none, n, n, n, 1.0f, a.data(), n,
                    b.data(), n, 0.0f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
};

// Runs `work` over and over on `threads` threads of its own (each with its own copy) while it lives; ready once each
// has done it once.
class Beside {
public:
    template <class Work>
    Beside(int64_t threads, Work work) {
        for (int64_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, work]() mutable {
                work();
                ready_.fetch_add(1);
                while (!stop_.load()) work();
            });
        }
        while (ready_.load() < threads) std::this_thread::yield();
    }
    ~Beside() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> ready_{0};
    std::vector<std::thread> threads_;
};

// The large product alone (0) and while VBx runs over and over on a second thread (1): VBx's one-thread cap must not
// reach it, so the two should cost about the same.
void BM_ProductBesideVBx(benchmark::State& state) {
    LargeProduct product;
    const Beside vbx(state.range(0), [&s = problem(2000, 10)] {
        benchmark::DoNotOptimize(sonavex::VBxClustering::runVBx(arguments(s)));
    });
    for (auto _ : state) product.run();
}

// VBx alone (0) and beside one or two threads making large products back to back: its one-thread products must not
// queue behind theirs.
void BM_VBxBesideProducts(benchmark::State& state) {
    auto& s = problem(state.range(0), state.range(1));
    const Beside products(state.range(2), [product = std::shared_ptr<LargeProduct>()]() mutable {
        if (!product) product = std::make_shared<LargeProduct>();
        product->run();
    });
    timeVBx(state, s, s.besideProducts[state.range(2)]);
    if (std::find(measuredBeside().begin(), measuredBeside().end(), &s) == measuredBeside().end())
        measuredBeside().push_back(&s);
}

BENCHMARK(BM_ProductBesideVBx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VBx_Ours)->Args({2000, 10})->Args({20000, 20})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VBxBesideProducts)
    ->Args({2000, 10, 0})
    ->Args({2000, 10, 1})
    ->Args({2000, 10, 2})
    ->Args({20000, 20, 0})
    ->Args({20000, 20, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_VBx_Numpy)->Args({2000, 10})->Args({20000, 20})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Problem* s : measuredBeside()) {
        const auto alone = s->besideProducts.find(0);
        if (alone == s->besideProducts.end() || alone->second.median() <= 0) continue;
        for (const auto& [threads, times] : s->besideProducts) {
            if (threads == 0) continue;
            std::printf("VBx %lld x %lld, %lld clusters: alone %.4f s, beside %lld threads of %d^3 products %.4f s "
                        "(medians), beside / alone = %.3f (goal near 1)\n",
                        static_cast<long long>(s->frames), static_cast<long long>(kDimension),
                        static_cast<long long>(s->clusters), alone->second.median(), static_cast<long long>(threads),
                        LargeProduct::n, times.median(), times.median() / alone->second.median());
        }
    }
    for (const Problem* s : measured()) {
        if (s->ours.empty() || s->numpy.empty() || s->numpy.median() <= 0) continue;
        std::printf("VBx %lld x %lld, %lld clusters, %lld iterations: ours %.4f s, numpy %.4f s (medians), "
                    "ours / numpy = %.3f (goal <= 1)\n",
                    static_cast<long long>(s->frames), static_cast<long long>(kDimension),
                    static_cast<long long>(s->clusters), static_cast<long long>(kIterations), s->ours.median(),
                    s->numpy.median(), s->ours.median() / s->numpy.median());
    }
    return 0;
}
