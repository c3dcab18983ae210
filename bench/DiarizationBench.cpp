// The streaming Sortformer diarizer's own cost (log-mel front end, chunking, state updates, timeline), fed like the
// recorder feeds it: ten minutes of two-voice audio in 10 s windows, each followed by process(), then
// finalizeSession(). The synthetic model's time is measured separately and taken out, so what is reported is the
// diarizer's overhead per minute of audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/streaming/SortformerDiarizer.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"

namespace {

using namespace sonavex;

constexpr double kAudioSeconds = 600.0;

std::vector<float> tenMinutes() { return testsupport::repeatedDialogue(kAudioSeconds); }

void BM_SortformerStreamingTenMinutes(benchmark::State& state) {
    testsupport::registerSortformerKernel();
    platform::fs::TemporaryDirectory folder("sortformer-bench");
    const auto config = SortformerConfig::defaults();
    const auto bundle = testsupport::SortformerTestBundle{}.writeCompiled(folder.path(), "Sortformer_v2.1");
    const SortformerModels models(config, platform::MLModel::load(bundle), 0);
    const auto audio = tenMinutes();
    auto timelineConfig = DiarizerTimelineConfig::sortformerDefault();
    timelineConfig.maxStoredFrames = 750;
    constexpr size_t window = 160000;

    double totalSeconds = 0;
    double modelSeconds = 0;
    for (auto _ : state) {
        SortformerDiarizer diarizer(config, timelineConfig);
        diarizer.initialize(models);
        const auto before = testsupport::sortformerKernelStats();
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < audio.size(); at += window) {
            diarizer.addAudio(std::span<const float>(audio.data() + at, std::min(window, audio.size() - at)));
            benchmark::DoNotOptimize(diarizer.process());
        }
        benchmark::DoNotOptimize(diarizer.finalizeSession());
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto after = testsupport::sortformerKernelStats();
        totalSeconds += elapsed;
        modelSeconds += static_cast<double>(after.nanoseconds - before.nanoseconds) * 1e-9;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double overheadMsPerMinute = (totalSeconds - modelSeconds) / iterations * 1000.0 / (kAudioSeconds / 60.0);
    state.counters["overhead_ms_per_audio_min"] = overheadMsPerMinute;
    state.counters["model_ms_per_audio_min"] = modelSeconds / iterations * 1000.0 / (kAudioSeconds / 60.0);
    std::printf("Sortformer streaming diarizer overhead: %.2f ms per audio minute (synthetic model excluded)\n",
                overheadMsPerMinute);
}

BENCHMARK(BM_SortformerStreamingTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
