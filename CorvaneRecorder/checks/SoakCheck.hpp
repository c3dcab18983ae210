#pragma once
// The soak check (`--soak-test`): 90 minutes of synthetic two-stream speech pushed through the recorder's rolling
// buffers and speech processor as fast as they take it, with file writes denied. It reports progress every 5 minutes
// of audio and a result at the end (time, memory growth, transcript coverage, speakers), then checks that a fresh
// session after the long one starts clean.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRecorder/checks/SyntheticCheck.hpp"

namespace corvane::checks {

struct SoakCheck {
    static constexpr std::int64_t totalSamples = 86'400'000;    // 90 minutes
    static constexpr std::int64_t progressEvery = 4'800'000;    // 5 minutes
    static constexpr double awakeLimitSeconds = 5400;
    static constexpr double lastWordAfterSeconds = 5385;
    static constexpr std::int64_t minimumWordsExclusive = 10'000;
    static constexpr std::int64_t growthLimitBytes = 536'870'912;  // 512 MiB

    /// Where the check reads its measurements; production uses the wall clock, CLOCK_MONOTONIC (the awake time:
    /// it stops while the system sleeps) and the process's peak resident size (VmHWM) in bytes.
    struct Measures {
        std::function<double()> wallSeconds;
        std::function<double()> awakeSeconds;
        std::function<std::int64_t()> peakResidentBytes;
        static Measures system();
    };

    /// `samples`: how much audio per stream is pushed through; the check mode always runs the 90 minutes (tests
    /// use less).
    static CheckTask<void> run(CheckEnvironment environment, SpeechProcessor& processor,
                               Measures measures = Measures::system(), std::int64_t samples = totalSamples);

    struct Figures {
        double awakeSeconds = 0;
        double lastWordSeconds = 0;
        std::int64_t wordCount = 0;
        std::int64_t growthAfterWarmupBytes = 0;
    };
    /// The pass verdict: the run took less awake time than the audio lasts, the transcript reaches the last 15 s,
    /// holds more than 10,000 words, and memory grew by less than 512 MiB after the first 5 minutes.
    static bool passes(const Figures& figures);

    /// Whether the microphone stream speaks at chunk time `seconds`: the first 30 s of every 90 s.
    static bool microphoneSpeaks(double seconds);
    /// The distinct labels of certain remote words whose start satisfies `inRange`, sorted.
    static std::vector<std::string> remoteSpeakers(const std::vector<TranscriptWord>& words,
                                                   const std::function<bool(double)>& inRange);
};

}  // namespace corvane::checks
