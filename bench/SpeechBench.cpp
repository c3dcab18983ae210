// The recorder's speech path.
// - RollingAudio fed 90 minutes of audio in 100 ms callbacks and windowed as the meeting's worker does, against the
//   least any buffer must do: copy the same blocks into a plain vector and copy each 12 s window out of it. The
//   "ratio" counter is ours / plain copies.
// - The speech processor over synthetic models (both streams, 12 s windows), reporting its own cost per audio minute:
//   wall time minus the time spent inside the model kernels.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/host/HostPipe.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"

namespace {

constexpr std::size_t kBlock = 1600;  // 100 ms at 16 kHz
constexpr std::size_t kWindow = 192000;
constexpr std::size_t kStride = 160000;

// 60 s of speech-like audio: 6.5 s of tone, 0.5 s of silence, repeated, so windows are cut at pauses.
std::vector<float> speechPattern() {
    std::vector<float> out(60 * 16000);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t inCycle = i % (7 * 16000);
        out[i] = inCycle < 104000 ? 0.3f * static_cast<float>(std::sin(0.17 * static_cast<double>(i))) : 0.0f;
    }
    return out;
}

void BM_RollingAudioAgainstPlainCopies(benchmark::State& state) {
    const std::size_t minutes = static_cast<std::size_t>(state.range(0));
    const auto pattern = speechPattern();
    const std::size_t total = minutes * 60 * 16000;
    double oursSeconds = 0, plainSeconds = 0;
    std::int64_t windows = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        corvane::RollingAudio buffer(true);
        for (std::size_t at = 0; at < total; at += kBlock) {
            buffer.append(pattern.data() + at % pattern.size(), kBlock, static_cast<double>(at) / 16000.0);
            if (at % 16000 == 0)
                while (auto window = buffer.take(false)) {
                    benchmark::DoNotOptimize(window->samples.data());
                    ++windows;
                }
        }
        while (auto window = buffer.take(true)) benchmark::DoNotOptimize(window->samples.data());
        oursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The floor: every block copied into a vector once, every 12 s window copied out once per 10 s.
        start = std::chrono::steady_clock::now();
        std::vector<float> held;
        held.reserve(kWindow + kBlock);
        std::vector<float> window(kWindow);
        for (std::size_t at = 0; at < total; at += kBlock) {
            const float* block = pattern.data() + at % pattern.size();
            held.insert(held.end(), block, block + kBlock);
            if (held.size() >= kWindow) {
                std::copy(held.begin(), held.begin() + kWindow, window.begin());
                benchmark::DoNotOptimize(window.data());
                held.erase(held.begin(), held.begin() + kStride);
            }
        }
        plainSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = oursSeconds / runs * 1e3;
    state.counters["plain_copies_ms"] = plainSeconds / runs * 1e3;
    state.counters["ratio"] = oursSeconds / plainSeconds;
    state.counters["windows"] = static_cast<double>(windows) / runs;
}
BENCHMARK(BM_RollingAudioAgainstPlainCopies)->Arg(90)->Unit(benchmark::kMillisecond)->Iterations(2);

// Events of the processor go nowhere while the benchmark prints its table.
struct QuietEvents {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int previous = corvane::EventWriter::standardOutput().redirect(null);
    ~QuietEvents() {
        corvane::EventWriter::standardOutput().redirect(previous);
        ::close(null);
    }
};

void BM_SpeechProcessorCostPerAudioMinute(benchmark::State& state) {
    const auto minutes = static_cast<std::int64_t>(state.range(0));
    QuietEvents quiet;
    const auto storage = platform::fs::makeTemporaryDirectory("speech-bench");
    corvane::testsupport::writeModelsRoot(storage / "models");
    corvane::SpeechProcessor processor(storage);
    processor.prepare(false);

    // Designed words every 0.56 s on both streams, low and high pieces taking turns on the remote side.
    std::vector<corvane::testsupport::SpokenWord> remoteWords, micWords;
    const auto& low = corvane::testsupport::lowPieces();
    const auto& high = corvane::testsupport::highPieces();
    const double seconds = static_cast<double>(minutes) * 60.0;
    std::size_t k = 0;
    for (double at = 0.4; at + 1.0 < seconds; at += 0.56, ++k) {
        const bool lowTurn = static_cast<std::int64_t>(at / 6.0) % 2 == 0;
        remoteWords.push_back({lowTurn ? low[k % low.size()] : high[k % high.size()], at});
        if (k % 3 == 0) micWords.push_back({low[k % low.size()], at});
    }
    const auto remoteAudio = corvane::testsupport::speak(remoteWords, seconds);
    const auto micAudio = corvane::testsupport::speak(micWords, seconds);

    double ownSeconds = 0;
    for (auto _ : state) {
        processor.reset();
        sonavex::testsupport::SyntheticParakeet::resetKernelCounters();
        const auto sortformerBefore = sonavex::testsupport::sortformerKernelStats().nanoseconds;
        const auto start = std::chrono::steady_clock::now();
        corvane::RollingAudio remote(true), mic(true);
        for (std::size_t at = 0; at < remoteAudio.size(); at += kBlock) {
            const double time = static_cast<double>(at) / 16000.0;
            const std::size_t count = std::min(kBlock, remoteAudio.size() - at);
            remote.append(remoteAudio.data() + at, count, time);
            mic.append(micAudio.data() + at, count, time);
            if (at % 16000 == 0) {
                while (auto window = remote.take(false)) processor.process(*window, "remote");
                while (auto window = mic.take(false)) processor.process(*window, "mic");
            }
        }
        while (auto window = remote.take(true)) processor.process(*window, "remote");
        while (auto window = mic.take(true)) processor.process(*window, "mic");
        benchmark::DoNotOptimize(processor.finish());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double kernels =
            static_cast<double>(sonavex::testsupport::SyntheticParakeet::kernelNanoseconds() +
                                (sonavex::testsupport::sortformerKernelStats().nanoseconds - sortformerBefore)) *
            1e-9;
        ownSeconds += std::max(0.0, wall - kernels);
    }
    const double perMinute = ownSeconds / static_cast<double>(state.iterations()) / static_cast<double>(minutes);
    state.counters["own_ms_per_audio_min"] = perMinute * 1e3;
    state.counters["own_share_of_real_time_pct"] = perMinute / 60.0 * 100.0;
    std::filesystem::remove_all(storage);
}
BENCHMARK(BM_SpeechProcessorCostPerAudioMinute)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
