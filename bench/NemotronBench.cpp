// The multilingual Nemotron engine on 10 minutes of designed audio that is silent 80 % of the time, with the
// synthetic models: speculative blank decoding against the per-frame loop (decode time as a ratio, measured in the
// same run), and the engine's own overhead per audio minute (wall time minus the time spent inside the kernels).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/support/nemotron/SyntheticNemotron.hpp"

namespace {

using sonavex::StreamingNemotronMultilingualAsrManager;
using sonavex::testsupport::NemotronBurst;
using sonavex::testsupport::NemotronModel;
using sonavex::testsupport::NemotronMultilingualFolderOptions;
using sonavex::testsupport::SyntheticNemotron;

struct Fixture {
    std::filesystem::path folder = platform::fs::makeTemporaryDirectory("nemotron-bench");
    std::vector<float> audio;

    explicit Fixture(int64_t minutes) {
        NemotronMultilingualFolderOptions options;
        options.models = {NemotronModel::encoder, NemotronModel::decoder, NemotronModel::joint,
                          NemotronModel::decoderJointNoEncProj, NemotronModel::jointBatched};
        SyntheticNemotron::writeMultilingualFolder(folder / "variant", options);
        const std::string B = "\xE2\x96\x81";
        const std::vector<std::string> words{B + "hello", B + "world", B + "this", B + "is", B + "a", B + "test"};
        std::vector<NemotronBurst> bursts;
        const int64_t frames = minutes * 750;  // 12.5 encoder frames per second
        size_t k = 0;
        // 10 frames of speech (five words) in every 50: silent 80 % of the time.
        for (int64_t at = 20; at + 10 < frames; at += 50)
            for (int64_t w = 0; w < 5; ++w) bursts.push_back({words[k++ % words.size()], at + 2 * w, 2});
        audio = SyntheticNemotron::audio(bursts, minutes * 60 * 16000);
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

void BM_SpeculativeOverPerFrameDecode(benchmark::State& state) {
    Fixture fixture(state.range(0));
    double ratio = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        uint64_t decode[2] = {0, 0};
        for (int speculative = 0; speculative < 2; ++speculative) {
            platform::env::ScopedEnv mode("SONAVEX_ENABLE_SMART_SPECULATIVE", speculative ? "1" : "0");
            StreamingNemotronMultilingualAsrManager engine;
            engine.loadModels(fixture.folder / "variant");
            engine.process(fixture.audio);
            benchmark::DoNotOptimize(engine.finish());
            decode[speculative] = engine.decNanos();
        }
        ratio += static_cast<double>(decode[1]) / static_cast<double>(std::max<uint64_t>(decode[0], 1));
        ++runs;
    }
    state.counters["speculative_over_per_frame_decode"] = ratio / static_cast<double>(runs);
}
BENCHMARK(BM_SpeculativeOverPerFrameDecode)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EngineOverheadPerAudioMinute(benchmark::State& state) {
    const int64_t minutes = state.range(0);
    Fixture fixture(minutes);
    // One thread for encoder and decoder, so wall time minus kernel time is the engine's own time.
    platform::env::ScopedEnv singleStage("SONAVEX_DISABLE_TRIPLE_STAGE", "1");
    StreamingNemotronMultilingualAsrManager engine;
    engine.loadModels(fixture.folder / "variant");
    double overhead = 0, total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        engine.reset();
        SyntheticNemotron::resetCounters();
        const auto start = std::chrono::steady_clock::now();
        engine.process(fixture.audio);
        benchmark::DoNotOptimize(engine.finish());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        overhead += std::max(0.0, wall - static_cast<double>(SyntheticNemotron::kernelNanoseconds()) * 1e-9);
        total += wall;
        ++runs;
    }
    const double perMinute = overhead / static_cast<double>(runs) / static_cast<double>(minutes);
    state.counters["overhead_ms_per_audio_min"] = perMinute * 1e3;
    state.counters["total_ms_per_audio_min"] = total / static_cast<double>(runs) / static_cast<double>(minutes) * 1e3;
}
BENCHMARK(BM_EngineOverheadPerAudioMinute)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
