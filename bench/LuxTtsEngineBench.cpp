// LuxTTS prompt mel features of 5 s (the longest prompt the engine uses) against the numpy recipe in the same run.
// The ratio printed at the end is numpy time / our time: above 1 means we are faster.
#include <benchmark/benchmark.h>

#include "bench/PeerProcess.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsMelExtractor.hpp"

namespace {

using sonavex::bench::runSeconds;

// Shared state for both benchmarks: the 5 s prompt, its raw copy on disk for the Python peer, and
// the best (minimum) seconds each side took. Both times start at infinity, so main can tell
// whether a side ever ran.
struct Shared {
    std::vector<float> prompt;
    platform::fs::TemporaryDirectory temp{"luxtts-bench"};
    std::filesystem::path raw;
    double ours = std::numeric_limits<double>::infinity();
    double peer = std::numeric_limits<double>::infinity();
};

// The prompt is built on the first call, whichever benchmark runs first; keeping the lambda's
// result in a function-local static makes the setup run exactly once.
Shared& shared() {
    static Shared s;
    static const bool ready = [] {
        Shared& out = s;
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        // 120000 samples at the 24000 Hz rate used below is 5 s: a 180 Hz sine of amplitude 0.3
        // plus Gaussian noise (stddev 0.05), seeded with 3 so every run sees the same samples.
        out.prompt.resize(120000);
        for (size_t i = 0; i < out.prompt.size(); ++i)
            out.prompt[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * static_cast<double>(i) / 24000.0)) + noise(rng);
        out.raw = out.temp.path() / "prompt.f32";
        // Raw float32 bytes in native byte order with no header; the peer reads this path.
        platform::fs::writeFile(out.raw, std::string_view(reinterpret_cast<const char*>(out.prompt.data()),
                                                          out.prompt.size() * sizeof(float)));
        return true;
    }();
    (void)ready;
    return s;
}

void BM_LuxTtsPromptMel5s_Ours(benchmark::State& state) {
    Shared& s = shared();
    sonavex::luxtts::LuxTtsMelExtractor mel;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto frames = mel.extract(s.prompt);
        benchmark::DoNotOptimize(frames.data());
        // Only extract is timed, by hand, because the benchmark uses manual time.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Keeps the fastest of the 20 iterations, not the mean.
        s.ours = std::min(s.ours, seconds);
    }
}
BENCHMARK(BM_LuxTtsPromptMel5s_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LuxTtsPromptMel5s_Numpy(benchmark::State& state) {
    Shared& s = shared();
    const std::string script = std::string(SONAVEX_LUXTTS_MEL_PEER);
    for (auto _ : state) {
        // A negative return means the peer process failed, and the loop stops at the first
        // failure.
        const double seconds = runSeconds("/usr/bin/python3 '" + script + "' timed '" + s.raw.string() + "' 20");
        if (seconds < 0) {
            state.SkipWithError("the numpy peer did not run (is python3-numpy installed?)");
            return;
        }
        state.SetIterationTime(seconds);
        s.peer = std::min(s.peer, seconds);
    }
}
BENCHMARK(BM_LuxTtsPromptMel5s_Numpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Shared& s = shared();
    // Both must be finite: a benchmark filtered out or skipped leaves infinity, and then no ratio
    // is printed.
    if (std::isfinite(s.ours) && std::isfinite(s.peer))
        std::printf("LuxTTS prompt mel, 5 s: ours %.4f s, numpy %.4f s, numpy/ours %.2f (goal above 1)\n", s.ours,
                    s.peer, s.peer / s.ours);
    return 0;
}
