// The unified recognizers on 10 minutes of designed audio with the synthetic models: each engine's own overhead
// per audio minute (wall time minus the time spent inside the kernels), for the 2080 ms and 320 ms streaming
// variants and the offline recognizer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/streaming/unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedAsrManager.hpp"
#include "tests/support/unified/SyntheticUnified.hpp"

namespace {

using sonavex::StreamingUnifiedAsrManager;
using sonavex::UnifiedAsrManager;
using sonavex::UnifiedConfig;
using sonavex::testsupport::SyntheticUnified;
using sonavex::testsupport::SyntheticUnifiedOptions;
using sonavex::testsupport::UnifiedBurst;

// Length of the designed audio and the divisor that turns overhead into a per-minute figure.
constexpr int64_t kMinutes = 10;

// The synthetic models are written with the streaming contexts {13, 13} and {2, 2}, matching the
// 13 and 2 arguments of BM_StreamingOverhead.
struct Fixture {
    platform::fs::TemporaryDirectory dir{"unified-bench"};
    std::vector<float> audio;

    Fixture() {
        SyntheticUnifiedOptions options;
        options.streamingContexts = {{13, 13}, {2, 2}};
        SyntheticUnified::writeFolder(dir.path(), options);
        // B is prefixed to each word in the bursts.
        const std::string B = "\xE2\x96\x81";
        const std::vector<std::string> words{B + "hello", B + "world", B + "this", B + "is", B + "a"};
        std::vector<UnifiedBurst> bursts;
        // With 750 frames per minute, 10 minutes is 7500 frames; a word starts every 40 frames
        // from frame 10 while at + 30 stays below 7500, giving 187 bursts that cycle through the
        // five words.
        const int64_t frames = kMinutes * 750;
        size_t k = 0;
        for (int64_t at = 10; at + 30 < frames; at += 40) {
            bursts.push_back({words[k++ % words.size()], at});
        }
        audio = SyntheticUnified::audio(bursts, kMinutes * 60 * 16000);
    }
};

// Built once on first use and shared by all benchmarks, so the audio and model files are made only
// once.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Times run() per iteration with the kernel counters reset first, and subtracts the kernel
// nanoseconds from the wall nanoseconds; anything run() does, model loading included, counts as
// overhead.
template <class Run>
void measure(benchmark::State& state, Run run) {
    double overheadNs = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        SyntheticUnified::resetCounters();
        const auto start = std::chrono::steady_clock::now();
        run();
        const auto wall =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        overheadNs += static_cast<double>(wall - SyntheticUnified::kernelNanoseconds());
        ++runs;
    }
    // Mean over runs (at least one, to avoid dividing by zero) per audio minute; for example 600
    // ms of overhead in one run gives 60 ms per audio minute.
    state.counters["overhead_ms_per_audio_min"] = overheadNs / 1e6 / static_cast<double>(std::max<int64_t>(runs, 1)) /
                                                 static_cast<double>(kMinutes);
}

void BM_StreamingOverhead(benchmark::State& state) {
    auto& f = fixture();
    // The benchmark argument sets both context values, selecting one of the two contexts the
    // fixture wrote.
    const UnifiedConfig config = UnifiedConfig::streaming(state.range(0), state.range(0));
    measure(state, [&] {
        // The engine is built and its models loaded inside the timed closure, so loading counts
        // toward the overhead.
        StreamingUnifiedAsrManager engine(std::nullopt, config);
        engine.loadModels(f.dir.path());
        // Audio is fed in 16000-sample pieces, 1 s each, with each piece processed before the next
        // is appended; std::min cuts the last piece at the end of the audio.
        const size_t piece = 16000;
        for (size_t i = 0; i < f.audio.size(); i += piece) {
            engine.appendSamples(std::vector<float>(f.audio.begin() + static_cast<std::ptrdiff_t>(i),
                                                    f.audio.begin() + static_cast<std::ptrdiff_t>(std::min(i + piece, f.audio.size()))));
            engine.processBufferedAudio();
        }
        benchmark::DoNotOptimize(engine.finish());
    });
}
BENCHMARK(BM_StreamingOverhead)->Arg(13)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OfflineOverhead(benchmark::State& state) {
    auto& f = fixture();
    // The offline recognizer gets the whole audio in one call, with construction and model loading
    // also timed.
    measure(state, [&] {
        UnifiedAsrManager engine;
        engine.loadModels(f.dir.path());
        benchmark::DoNotOptimize(engine.transcribe(f.audio));
    });
}
BENCHMARK(BM_OfflineOverhead)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
