// The offline Sortformer diarizer's own cost (whole-recording log-mel, window transposition, slot stitching and the
// finalized timeline) and the LS-EEND diarizer's (streaming log-mel with running-mean normalisation, chunk windows,
// state hand-over through output backings, timeline), each over ten minutes of generated two-voice audio with a
// synthetic model. Reported per minute of audio; there is no peer implementation to compare with here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/streaming/LSEENDDiarizer.hpp"
#include "Sonavex/diarization/streaming/OfflineSortformer.hpp"
#include "tests/support/diarization/LSEENDFixtures.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/diarization/OfflineSortformerFixtures.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"

namespace {

using namespace sonavex;

// Ten minutes of audio; every result is scaled by this length.
constexpr double kAudioSeconds = 600.0;

std::vector<float> tenMinutes() { return testsupport::repeatedDialogue(kAudioSeconds); }

// Total seconds divided by iterations, in ms, per minute of audio: 3 s over 2 iterations is 1500
// ms per run, and dividing by 10 minutes gives 150.
void reportPerMinute(benchmark::State& state, double seconds) {
    state.counters["ms_per_audio_min"] =
        seconds / static_cast<double>(state.iterations()) * 1000.0 / (kAudioSeconds / 60.0);
}

void BM_OfflineSortformerTenMinutes(benchmark::State& state) {
    platform::fs::TemporaryDirectory folder("offline-sortformer-bench");
    testsupport::ScriptedKernel kernel("bench.offlineSortformer");
    std::vector<float> window;
    // 384 frames with 4 speaker slots each, so 1536 floats. The loud slot swaps every 50 frames
    // (slot 0 for frames 0-49, slot 1 for 50-99, and so on), and slots 2 and 3 stay at zero.
    for (int i = 0; i < 384; ++i) {
        const bool first = (i / 50) % 2 == 0;
        window.insert(window.end(), {first ? 0.9f : 0.1f, first ? 0.1f : 0.9f, 0.0f, 0.0f});
    }
    // The scripted kernel answers with this window as speaker_preds.
    kernel.then({{"speaker_preds", window}});
    const auto bundle = testsupport::writeOfflineSortformerBundle(folder.path(), "SortformerOffline", kernel.id());
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(bundle, platform::MLComputeUnits::cpuOnly);
    const auto audio = tenMinutes();
    double seconds = 0;
    // Bundle writing, initialization and audio generation are done before the loop, so only
    // processComplete is timed.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(diarizer.processComplete(audio));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportPerMinute(state, seconds);
}

void BM_LSEENDStreamingTenMinutes(benchmark::State& state) {
    testsupport::registerLSEENDKernel();
    platform::fs::TemporaryDirectory folder("lseend-bench");
    const auto bundle = testsupport::LSEENDTestBundle{}.writeCompiled(folder.path(), "ls_eend_tiny");
    const auto model = std::make_shared<LSEENDModel>(bundle, platform::MLComputeUnits::cpuOnly);
    const auto audio = tenMinutes();
    // Audio is fed 160000 samples at a time; std::min trims the last block to what remains. For
    // example, 400000 samples would go in as 160000, 160000 and 80000.
    constexpr size_t block = 160000;
    double seconds = 0;
    for (auto _ : state) {
        // A new diarizer for each iteration, so session state starts empty; the loaded model is
        // shared between iterations.
        LSEENDDiarizer diarizer(model);
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < audio.size(); at += block) {
            diarizer.addAudio(std::span<const float>(audio.data() + at, std::min(block, audio.size() - at)),
                              std::nullopt);
            // process runs after every block, as a streaming caller would.
            benchmark::DoNotOptimize(diarizer.process());
        }
        // Finalizing the session is part of the timed cost.
        benchmark::DoNotOptimize(diarizer.finalizeSession());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportPerMinute(state, seconds);
}

// Two iterations each. The reported ms_per_audio_min comes from the code's own timer, not from the
// library's time column.
BENCHMARK(BM_OfflineSortformerTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LSEENDStreamingTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
