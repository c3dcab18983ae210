// Audio front end against peers in the same run: log-mel of 10 minutes of audio (ours vs numpy), and conversion of
// 10 minutes of 48 kHz stereo to 16 kHz mono (ours vs sox at the same very high quality). Ratios are printed at the
// end: numpy / ours for log-mel (above 1 means we are faster), ours / sox between the medians of the runs for the
// conversion (below 1 means we are faster). The cost alone: what a log-mel of an hour leaves the process holding
// once its input and result are freed.
#include <benchmark/benchmark.h>

#include "bench/PeerProcess.hpp"

#include "Platform/audio/AudioFile.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace {

using sonavex::bench::runSeconds;

// Samples in ten minutes at 16 kHz: 16000 × 600 = 9,600,000.
constexpr std::size_t kTenMinutes16k = 16000 * 600;
// Frames in ten minutes at 48 kHz: 28,800,000. A third of it, 9,600,000, is the length the 16 kHz
// conversion should give.
constexpr std::size_t kTenMinutes48k = 48000 * 600;

// Built once and kept for the whole process. The benchmarks read their inputs from it and record
// their times in it, and main prints the ratios from it. The log-mel bests start at infinity, so a
// side that never ran leaves its value non-finite and main skips that ratio.
struct Shared {
    std::unique_ptr<platform::fs::TemporaryDirectory> dir;
    std::vector<float> speechLike;  // 16 kHz
    std::filesystem::path speechRaw;
    std::filesystem::path stereoWav;
    double oursMel = std::numeric_limits<double>::infinity(), peerMel = std::numeric_limits<double>::infinity();
    sonavex::bench::RunTimes oursConvert, peerConvert;
};

// The first call creates the temporary folder and writes both inputs; later calls only return
// them. main also calls it, so the inputs are built even when every benchmark is filtered out.
Shared& shared() {
    static Shared s;
    if (!s.dir) {
        s.dir = std::make_unique<platform::fs::TemporaryDirectory>("audio-bench");
        // Speech-like: harmonic voiced segments with a moving pitch, separated by pauses, with a little noise.
        std::mt19937 random(1);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        s.speechLike.resize(kTenMinutes16k);
        double phase = 0;
        for (std::size_t i = 0; i < kTenMinutes16k; ++i) {
            const double t = static_cast<double>(i) / 16000.0;
            // Pitch swings between 80 and 160 Hz in a 0.7 Hz cycle. Phase is accumulated step by
            // step rather than computed from t, so the pitch changes do not cause jumps in the
            // waveform.
            const double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
            phase += 2 * M_PI * pitch / 16000.0;
            // Voiced for the first 0.9 s of every 1.3 s. For example, t = 1.0 gives 1.0 (a pause)
            // and t = 1.4 gives 0.1 (voiced).
            const bool voiced = std::fmod(t, 1.3) < 0.9;
            float v = noise(random);
            // Twelve harmonics at 0.3/h add up to at most about 0.93 in magnitude, before the
            // noise is added.
            if (voiced)
                for (int h = 1; h <= 12; ++h) v += static_cast<float>(0.3 / h * std::sin(h * phase));
            s.speechLike[i] = v;
        }
        s.speechRaw = s.dir->path() / "speech.f32";
        // Raw float32 samples for the numpy peer. The byte count, samples × 4, relies on float
        // being 4 bytes.
        std::ofstream(s.speechRaw, std::ios::binary)
            .write(reinterpret_cast<const char*>(s.speechLike.data()), static_cast<std::streamsize>(kTenMinutes16k * 4));

        using namespace platform::audio;
        s.stereoWav = s.dir->path() / "stereo48k.wav";
        // A 16-bit PCM stereo WAV at 48 kHz, written one second (48,000 frames) at a time over 600
        // blocks.
        auto file = AudioFile::createForWriting(s.stereoWav, AudioFileType::wav,
                                                *AudioFormat::make(CommonFormat::pcmInt16, 48000, 2, true));
        auto block = AudioPcmBuffer::make(file->processingFormat(), 48000);
        for (std::size_t second = 0; second < 600; ++second) {
            for (std::size_t i = 0; i < 48000; ++i) {
                // t counts from the start of the file, not of the block, so the tones run on
                // without a break across block boundaries.
                const double t = static_cast<double>(second * 48000 + i) / 48000.0;
                // The left channel is 440 Hz at 0.4 and the right is 660 Hz at 0.3.
                block->floatChannelData()[0][i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t));
                block->floatChannelData()[1][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 660 * t));
            }
            block->setFrameLength(48000);
            file->write(*block);
        }
        // The file is closed so the WAV is complete before the converter and sox read it.
        file->close();
    }
    return s;
}

// Only computeFlatTransposed is timed. The one AudioMelSpectrogram instance is reused across
// iterations, and the fastest run is kept.
void BM_LogMel10Minutes_Ours(benchmark::State& state) {
    Shared& s = shared();
    sonavex::AudioMelSpectrogram mel;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = mel.computeFlatTransposed(s.speechLike);
        benchmark::DoNotOptimize(result.mel.data());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        s.oursMel = std::min(s.oursMel, seconds);
    }
}
BENCHMARK(BM_LogMel10Minutes_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LogMel10Minutes_Numpy(benchmark::State& state) {
    Shared& s = shared();
    const std::string script = std::string(SONAVEX_BENCH_PEERS_DIR) + "/log_mel_timed.py";
    for (auto _ : state) {
        // Paths are wrapped in single quotes for the shell. The trailing 1 is passed to the peer
        // script as its last argument.
        const double seconds = runSeconds("/usr/bin/python3 '" + script + "' '" + s.speechRaw.string() + "' 1");
        // A negative time means the peer failed. Returning here leaves peerMel at infinity, so
        // main prints no log-mel ratio.
        if (seconds < 0) {
            state.SkipWithError("the numpy peer did not run (is python3-numpy installed?)");
            return;
        }
        state.SetIterationTime(seconds);
        s.peerMel = std::min(s.peerMel, seconds);
    }
}
BENCHMARK(BM_LogMel10Minutes_Numpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Bytes the allocator has handed out and not had back.
double bytesInUse() {
    // uordblks counts bytes in use from the heap and hblkhd counts bytes in mmapped blocks, so
    // large allocations are included too.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// An hour through one instance, as the offline diarizers run a whole recording; "retained MB" is what the process
// still holds once the input and the result are freed, beyond what it held before (the instance's scratch).
void BM_LogMel60MinutesRetained_Ours(benchmark::State& state) {
    Shared& s = shared();
    sonavex::AudioMelSpectrogram mel;
    double retained = 0;
    for (auto _ : state) {
        const double before = bytesInUse();
        double seconds = 0;
        {
            std::vector<float> hour;
            // Six copies of the ten minutes make an hour: 57,600,000 floats. Building them is done
            // before the clock starts.
            hour.reserve(6 * kTenMinutes16k);
            for (int k = 0; k < 6; ++k) hour.insert(hour.end(), s.speechLike.begin(), s.speechLike.end());
            const auto start = std::chrono::steady_clock::now();
            auto result = mel.computeFlatTransposed(hour);
            benchmark::DoNotOptimize(result.mel.data());
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        // Bytes are converted to decimal megabytes. The value can be negative if the allocator
        // gives back more than the run added.
        retained = (bytesInUse() - before) / 1e6;
        state.SetIterationTime(seconds);
    }
    state.counters["retained MB"] = retained;
}
BENCHMARK(BM_LogMel60MinutesRetained_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Convert48kStereoTo16kMono10Minutes_Ours(benchmark::State& state) {
    Shared& s = shared();
    sonavex::AudioConverter converter;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto samples = converter.resampleAudioFile(s.stereoWav);
        benchmark::DoNotOptimize(samples.data());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Every run is recorded, not only the best, because main compares medians.
        s.oursConvert.add(seconds);
        // Allows two samples short of 9,600,000: 9,599,998 passes and 9,599,997 is flagged.
        if (samples.size() + 2 < kTenMinutes48k / 3) state.SkipWithError("short conversion");
    }
}
BENCHMARK(BM_Convert48kStereoTo16kMono10Minutes_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Convert48kStereoTo16kMono10Minutes_Sox(benchmark::State& state) {
    Shared& s = shared();
    const auto out = s.dir->path() / "sox.f32";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Raw float32 output, 16 kHz, one channel, with sox's very high quality rate setting. The
        // measured time includes starting the sox process.
        const int status = std::system(("sox '" + s.stereoWav.string() + "' -t f32 -r 16000 -c 1 '" + out.string() +
                                        "' rate -v").c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0) {
            state.SkipWithError("sox did not run");
            return;
        }
        state.SetIterationTime(seconds);
        s.peerConvert.add(seconds);
    }
}
BENCHMARK(BM_Convert48kStereoTo16kMono10Minutes_Sox)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown arguments end the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Shared& s = shared();
    if (std::isfinite(s.oursMel) && std::isfinite(s.peerMel))
        std::printf("log-mel, 10 min: ours %.3f s, numpy %.3f s, numpy/ours %.2f (goal above 1)\n", s.oursMel,
                    s.peerMel, s.peerMel / s.oursMel);
    // Both sides compare medians of their runs, so a single lucky run does not decide the ratio.
    if (!s.oursConvert.empty() && !s.peerConvert.empty())
        std::printf("48k stereo -> 16k mono, 10 min: ours %.3f s, sox %.3f s (medians), ours/sox %.2f (goal at most 1)\n",
                    s.oursConvert.median(), s.peerConvert.median(), s.oursConvert.median() / s.peerConvert.median());
    return 0;
}
