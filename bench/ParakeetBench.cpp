// The Parakeet engine's own overhead: 10 minutes of designed audio through the long-audio path with the synthetic
// models, reporting wall time minus the time spent inside the model kernels, per audio minute. The goal is an
// overhead under 0.1% of real time (60 ms per audio minute).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"

namespace {

using sonavex::testsupport::SyntheticParakeet;
using sonavex::testsupport::ToneBurst;

struct Fixture {
    std::filesystem::path folder = platform::fs::makeTemporaryDirectory("parakeet-bench");
    SyntheticParakeet synth{sonavex::AsrModelVersion::v3};
    std::optional<sonavex::AsrModels> models;
    std::vector<float> audio;

    explicit Fixture(int64_t minutes) {
        synth.writeFolder(folder);
        models = sonavex::AsrModels::loadLocal(folder, sonavex::AsrModelVersion::v3);
        const auto& pieces = SyntheticParakeet::designedPieces();
        std::vector<ToneBurst> bursts;
        const int64_t frames = minutes * 750;  // 12.5 frames per second
        size_t k = 0;
        for (int64_t at = 4; at + 4 < frames; at += 6) bursts.push_back({pieces[k++ % pieces.size()], at, 3});
        audio = synth.audio(bursts, minutes * 60 * 16000);
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

void BM_EngineOverheadPerAudioMinute(benchmark::State& state) {
    const int64_t minutes = state.range(0);
    Fixture fixture(minutes);
    // One chunk worker: kernels and engine code then share one thread, so wall time minus kernel time is exactly
    // the engine's own time.
    sonavex::ASRConfig config;
    config.parallelChunkConcurrency = 1;
    sonavex::AsrManager engine(config, *fixture.models);
    double overheadSeconds = 0, totalSeconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        SyntheticParakeet::resetKernelCounters();
        sonavex::TdtDecoderState decoderState(2);
        const auto start = std::chrono::steady_clock::now();
        auto result = engine.transcribe(fixture.audio, decoderState);
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(result);
        const double kernel = static_cast<double>(SyntheticParakeet::kernelNanoseconds()) * 1e-9;
        overheadSeconds += std::max(0.0, total - kernel);
        totalSeconds += total;
        ++runs;
    }
    const double perMinute = overheadSeconds / static_cast<double>(runs) / static_cast<double>(minutes);
    state.counters["overhead_ms_per_audio_min"] = perMinute * 1e3;
    state.counters["overhead_share_of_real_time_pct"] = perMinute / 60.0 * 100.0;
    state.counters["total_ms_per_audio_min"] = totalSeconds / static_cast<double>(runs) / minutes * 1e3;
}
BENCHMARK(BM_EngineOverheadPerAudioMinute)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

// The single-window path the recorder takes for every 12 s window.
void BM_SingleWindowOverhead(benchmark::State& state) {
    Fixture fixture(1);
    sonavex::AsrManager engine(sonavex::ASRConfig::defaults(), *fixture.models);
    std::vector<float> window(fixture.audio.begin(), fixture.audio.begin() + 192000);
    double overhead = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        SyntheticParakeet::resetKernelCounters();
        sonavex::TdtDecoderState decoderState(2);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(engine.transcribe(window, decoderState));
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        overhead += total - static_cast<double>(SyntheticParakeet::kernelNanoseconds()) * 1e-9;
        ++runs;
    }
    const double perMinute = overhead / static_cast<double>(runs) * (60.0 / 12.0);
    state.counters["overhead_ms_per_audio_min"] = perMinute * 1e3;
    state.counters["overhead_share_of_real_time_pct"] = perMinute / 60.0 * 100.0;
}
BENCHMARK(BM_SingleWindowOverhead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
