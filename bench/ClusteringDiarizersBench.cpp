// The chunked diarizer's own cost (chunk buffers, mask building, window filling, speaker database matching and
// segment scanning) over two minutes of two-voice dialogue. The synthetic models' time is measured inside their
// kernels and taken out, so what is reported is the diarizer's overhead per minute of audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/diarizers/DiarizerManager.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/diarizers/SyntheticChunkDiarizer.hpp"

namespace {

using namespace sonavex;

constexpr double kAudioSeconds = 120.0;

void BM_ChunkedDiarizerTwoMinutes(benchmark::State& state) {
    platform::fs::TemporaryDirectory folder("chunked-diarizer-bench");
    testsupport::SyntheticChunkDiarizer kit;
    const auto models = DiarizerModels::load(kit.writeSegmentation(folder.path()), kit.writeEmbedding(folder.path()));
    const auto audio = testsupport::repeatedDialogue(kAudioSeconds);

    double totalSeconds = 0;
    double modelSeconds = 0;
    for (auto _ : state) {
        DiarizerManager manager;
        manager.initialize(models);
        const auto before = testsupport::chunkKernelNanoseconds();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.performCompleteDiarization(audio));
        totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        modelSeconds += static_cast<double>(testsupport::chunkKernelNanoseconds() - before) * 1e-9;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double perMinute = 1000.0 / (kAudioSeconds / 60.0) / iterations;
    const double overheadMsPerMinute = (totalSeconds - modelSeconds) * perMinute;
    state.counters["overhead_ms_per_audio_min"] = overheadMsPerMinute;
    state.counters["model_ms_per_audio_min"] = modelSeconds * perMinute;
    std::printf("Chunked diarizer overhead: %.2f ms per audio minute (synthetic models excluded)\n",
                overheadMsPerMinute);
}

BENCHMARK(BM_ChunkedDiarizerTwoMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
