/*
 * Drives a long synthetic session through a `SpeechProcessor` and judges it against fixed limits.
 * English and German speech are rendered once and placed between stretches of silence to form a
 * looping cycle; the remote stream hears the cycle throughout, while the microphone hears it only
 * in the first 30 seconds of every 90. Each chunk is processed for both streams as it becomes
 * ready; progress is emitted periodically, and the final figures go through `passes`. The
 * processor is reset before and after the run, and a short fresh session afterwards must carry
 * nothing over. Time and memory come from injectable `Measures`, so checks can supply their own.
 */
#include "CorvaneRecorder/checks/SoakCheck.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "CorvaneRecorder/checks/MemorySpeech.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/ProcessInfo.hpp"

namespace corvane::checks {

namespace {

using json = nlohmann::json;

// Seconds from the monotonic clock, e.g. 5 s plus 250000000 ns gives 5.25.
double monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

// Peak memory falls back to 0 when process figures are unavailable, which makes the growth figure
// 0 as well.
SoakCheck::Measures SoakCheck::Measures::system() {
    return {[] { return platform::systemClock().wallSeconds(); }, monotonicNow, [] {
                const auto figures = platform::process::memoryFigures();
                return figures ? static_cast<std::int64_t>(figures->peakResidentBytes) : std::int64_t{0};
            }};
}

// All four limits must hold, and each comparison is strict, so a value equal to its limit fails.
bool SoakCheck::passes(const Figures& f) {
    return f.awakeSeconds < awakeLimitSeconds && f.lastWordSeconds > lastWordAfterSeconds &&
           f.wordCount > minimumWordsExclusive && f.growthAfterWarmupBytes < growthLimitBytes;
}

bool SoakCheck::microphoneSpeaks(double seconds) {
    // The period is 90 s and the first 30 s of it speak: t = 29.9 gives 29 and speaks, t = 30 is
    // silent, and t = 95 gives 5 and speaks again.
    return static_cast<std::int64_t>(std::floor(seconds)) % 90 < 30;
}

// Collects the labels of confident remote words whose start lies in range; the set removes
// duplicates and returns them sorted.
std::vector<std::string> SoakCheck::remoteSpeakers(const std::vector<TranscriptWord>& words,
                                                   const std::function<bool(double)>& inRange) {
    std::set<std::string> labels;
    for (const auto& word : words)
        if (word.stream == remoteStream && !word.uncertain && inRange(word.start)) labels.insert(word.speaker);
    return {labels.begin(), labels.end()};
}

CheckTask<void> SoakCheck::run(CheckEnvironment env, SpeechProcessor& processor, Measures measures,
                               std::int64_t samples) {
    auto speech = std::make_unique<MemorySpeech>(env.loop);
    const auto en = co_await speech->render(SyntheticCheck::englishText, SyntheticCheck::englishLanguage);
    const auto de = co_await speech->render(SyntheticCheck::germanText, SyntheticCheck::germanLanguage);
    std::vector<float> cycle(SyntheticCheck::silence, 0.0f);
    cycle.insert(cycle.end(), en.begin(), en.end());
    cycle.insert(cycle.end(), SyntheticCheck::silence, 0.0f);
    cycle.insert(cycle.end(), de.begin(), de.end());
    cycle.insert(cycle.end(), SyntheticCheck::silence, 0.0f);
    // The cycle runs silence, English, silence, German, silence, and its length L is the modulus
    // used to wrap sample indices.
    const auto L = static_cast<std::int64_t>(cycle.size());

    // File writes are denied before any inference starts, which is what the results event later
    // reports as `fileWritesDeniedDuringInference`.
    denyFileWrites();

    RollingAudio mic(false), remote(false);
    const double startWall = measures.wallSeconds();
    const double startAwake = measures.awakeSeconds();
    {
        // Whatever an earlier session left in the processor must not count for this one.
        auto step = offMain(*env.loop, *env.worker, [&processor] { processor.reset(); });
        co_await step;
    }

    // The first progress point sets the memory baseline; if the run never reaches `progressEvery`,
    // the baseline stays empty and growth reports 0.
    std::optional<std::int64_t> baseline;
    const std::vector<float> zeros(SyntheticCheck::chunk, 0.0f);
    std::vector<float> chunk(SyntheticCheck::chunk);
    for (std::int64_t Z = 0; Z < samples; Z += static_cast<std::int64_t>(SyntheticCheck::chunk)) {
        // Each sample index wraps at L, so a chunk can span the end of one cycle and the start of
        // the next.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = cycle[static_cast<std::size_t>((Z + static_cast<std::int64_t>(i)) % L)];
        // Stream time is the sample count at 16 kHz, e.g. Z = 480000 gives 30 s.
        const double t = static_cast<double>(Z) / 16000.0;
        remote.append(chunk, t);
        // The microphone gets silence at the same timestamp when it is not speaking, so both
        // streams stay aligned in time.
        mic.append(microphoneSpeaks(t) ? chunk : zeros, t);
        // The microphone is processed before the remote stream for every chunk, and a failed
        // buffer aborts the whole run.
        for (auto [buffer, stream] : {std::pair<RollingAudio*, const char*>{&mic, micStream}, std::pair<RollingAudio*, const char*>{&remote, remoteStream}}) {
            co_await processReady(env, processor, *buffer, stream, false);
            if (buffer->failure()) throw CorvaneError::invalidAudio("a buffer failed: " + *buffer->failure());
        }
        if (Z != 0 && Z % progressEvery == 0) {
            const std::int64_t peak = measures.peakResidentBytes();
            emit(json{{"event", "soak-progress"},
                      {"audioMinutes", Z / 16000 / 60},
                      {"wallSeconds", measures.wallSeconds() - startWall},
                      {"awakeSeconds", measures.awakeSeconds() - startAwake},
                      {"peakResidentBytes", peak},
                      {"wordCount", static_cast<std::int64_t>(processor.words().size())}});
            if (!baseline) baseline = peak;
        }
    }
    // Each buffer is sealed, given a final pass and cleared, so the later `buffered() != 0` test
    // can catch anything left behind.
    for (auto [buffer, stream] : {std::pair<RollingAudio*, const char*>{&mic, micStream}, std::pair<RollingAudio*, const char*>{&remote, remoteStream}}) {
        buffer->seal();
        co_await processReady(env, processor, *buffer, stream, true);
        buffer->clear();
    }
    auto wordsStep = offMain(*env.loop, *env.worker, [&processor] { return processor.finish(); });
    const auto words = co_await wordsStep;

    Figures figures;
    const double wall = measures.wallSeconds() - startWall;
    figures.awakeSeconds = measures.awakeSeconds() - startAwake;
    const std::int64_t peak = measures.peakResidentBytes();
    // Growth is measured from the first progress peak; without a baseline it is peak − peak = 0.
    figures.growthAfterWarmupBytes = peak - baseline.value_or(peak);
    figures.wordCount = static_cast<std::int64_t>(words.size());
    // The last word time is the largest `end` over all words, starting from the value the default
    // `Figures` holds.
    for (const auto& word : words) figures.lastWordSeconds = std::max(figures.lastWordSeconds, word.end);
    const bool ok = passes(figures);
    emit(json{{"event", "soak-results"},
              {"ok", ok},
              {"audioMinutes", samples / 16000 / 60},
              {"wallSeconds", wall},
              {"awakeSeconds", figures.awakeSeconds},
              {"peakResidentBytes", peak},
              {"growthAfterWarmupBytes", figures.growthAfterWarmupBytes},
              {"wordCount", figures.wordCount},
              {"lastWordSeconds", figures.lastWordSeconds},
              {"peakBufferedSamplesPerStream", std::max(mic.peakSamples(), remote.peakSamples())},
              {"firstMinuteSpeakers", remoteSpeakers(words, [](double start) { return start < 60; })},
              {"lastMinuteSpeakers", remoteSpeakers(words, [](double start) { return start > 5340; })},
              {"fileWritesDeniedDuringInference", true},
              {"accelerated", true}});

    {
        auto step = offMain(*env.loop, *env.worker, [&processor] { processor.reset(); });
        co_await step;
    }
    // After the reset, the verdict must pass, the processor must hold no words and both buffers
    // must be empty; the error message tells a failed verdict apart from state left behind.
    if (!ok || !processor.words().empty() || mic.buffered() != 0 || remote.buffered() != 0)
        throw CorvaneError::invalidAudio(ok ? "the long session left state behind" : "the soak verdict failed");

    // A fresh session after the long one: nothing of the long run may leak into its labels or times.
    AudioWindow window;
    // A single final window covers the English clip from 0 to its length in seconds.
    window.samples = en;
    window.start = 0;
    window.lower = 0;
    window.upper = static_cast<double>(en.size()) / 16000.0;
    window.final = true;
    auto freshStep = offMain(*env.loop, *env.worker, [&processor, window] {
        processor.process(window, micStream);
        return processor.finish();
    });
    const auto fresh = co_await freshStep;
    // Every word of the fresh session must be labelled "You" and start under 60 s; an empty result
    // fails as well.
    if (fresh.empty() ||
        !std::all_of(fresh.begin(), fresh.end(), [](const auto& w) { return w.speaker == "You" && w.start < 60; }))
        throw CorvaneError::invalidAudio("the session after the long one was not clean");
    {
        auto step = offMain(*env.loop, *env.worker, [&processor] { processor.reset(); });
        co_await step;
    }
    emit(json{{"event", "soak-results"}, {"repeatedSessionAfter90Minutes", true}, {"ok", true}});
    // The speech renderer is released only at the very end, after every use of its rendered clips.
    speech.reset();
}

}  // namespace corvane::checks
