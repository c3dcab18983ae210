// The speech processor over a models root holding the synthetic Parakeet and Sortformer models: preparation and its
// events, a whole meeting through the rolling buffers, the per-window rules, and the Frontier road over the scripted
// Canary models with scripted language answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "CorvaneRecorder/speech/Speech.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "tests/support/app/SpeechFixtures.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::desktop::LanguageHypothesis;
using testsupport::SpokenWord;

// Each read of the time moves it on by one second.
class SteppingClock final : public platform::Clock {
public:
    // Mutable state lets a const read advance the clock. Each call returns one second more than
    // the last: 1, 2, 3 and so on.
    double monotonicSeconds() const override { return now_ += 1.0; }
    double wallSeconds() const override { return 0; }

private:
    mutable double now_ = 0;
};

// Passes only when the call throws CorvaneError of kind unavailable. A normal return is recorded
// as a failure, and any other exception propagates and fails the test.
template <class F>
void expectUnavailable(F&& call) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown";
    } catch (const CorvaneError& error) {
        EXPECT_EQ(error.kind(), CorvaneError::Kind::unavailable);
    }
}

// Each test gets its own temporary storage folder. Both model-related environment variables are
// held unset, so the processor uses its default root under that storage.
class SpeechProcessorTest : public ::testing::Test {
protected:
    platform::fs::TemporaryDirectory storage{"corvane-speech"};
    platform::env::ScopedEnv models{"CORVANE_MODELS", std::nullopt};
    platform::env::ScopedEnv compute{"CORVANE_CANARY_COMPUTE", std::nullopt};
    testsupport::EventCapture events;
    // The processor is given only the raw pointer from `get()`. The fixture's shared_ptr is what
    // keeps the recognizer alive while the processor uses it.
    std::shared_ptr<testsupport::ScriptedLanguageRecognizer> recognizer =
        std::make_shared<testsupport::ScriptedLanguageRecognizer>();

    // The default recognizer answer is English at 0.99, so Canary windows are asked unless a test
    // changes the fallback.
    SpeechProcessorTest() {
        testsupport::registerSpeechKernels();
        recognizer->fallback = LanguageHypothesis{"en", 0.99};
    }
    // Resets ModelHub's offline mode, which is process-wide and is found switched on after
    // prepare, so that the flag does not carry into the next test.
    ~SpeechProcessorTest() override { sonavex::ModelHub::setOfflineMode(false); }

    fs::path modelsRoot() const { return storage.path() / "models"; }

    std::unique_ptr<SpeechProcessor> makeProcessor(std::shared_ptr<const platform::Clock> clock = platform::systemClockPtr()) {
        SpeechProcessor::Options options;
        options.recognizer = recognizer.get();
        options.clock = std::move(clock);
        return std::make_unique<SpeechProcessor>(storage.path(), options);
    }

    // Writes a complete models root, prepares it without download and starts a meeting. It then
    // drains the captured events, so a test sees only the events it causes.
    std::unique_ptr<SpeechProcessor> prepared() {
        testsupport::writeModelsRoot(modelsRoot());
        auto processor = makeProcessor();
        processor->prepare(false);
        processor->reset();
        events.take();
        return processor;
    }
};

// Assumes 16 kHz. Example: 8000 samples at 5.0 s give a start of sample 80000, a lower bound of
// 5.0 and an upper bound of 5.5. Every window is marked final.
AudioWindow windowOf(std::vector<float> samples, double startSeconds) {
    AudioWindow window;
    window.start = std::llround(startSeconds * 16000);
    window.lower = startSeconds;
    window.upper = startSeconds + static_cast<double>(samples.size()) / 16000.0;
    window.samples = std::move(samples);
    window.final = true;
    return window;
}

std::vector<std::string> wordTexts(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

// ---- Preparation ----------------------------------------------------------------------------------------------------

TEST_F(SpeechProcessorTest, PrepareWithoutDownloadNeedsEveryLocalPiece) {
    struct Case {
        const char* name;
        testsupport::ModelsRootOptions root;
        std::vector<std::string> stages;
        bool ready;
    };
    // The stage list stops at the load where preparation fails. A missing marker fails after the
    // Sortformer load, and a missing Parakeet folder fails right after its own load stage.
    const Case cases[] = {
        {"everything present", {}, {"loading-parakeet-v3", "loading-sortformer", "models-ready"}, true},
        {"no readiness marker", {.marker = false}, {"loading-parakeet-v3", "loading-sortformer"}, false},
        {"no Parakeet folder", {.parakeet = false}, {"loading-parakeet-v3"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty root, so an earlier case's files cannot satisfy a later
        // one.
        platform::fs::removeAll(modelsRoot());
        testsupport::writeModelsRoot(modelsRoot(), c.root);
        auto processor = makeProcessor();
        if (c.ready) {
            processor->prepare(false);
        } else {
            expectUnavailable([&] { processor->prepare(false); });
        }
        EXPECT_EQ(testsupport::EventCapture::stages(events.take()), c.stages);
        // Preparing without download leaves ModelHub in offline mode, whether it succeeds or
        // fails.
        EXPECT_TRUE(sonavex::ModelHub::offlineMode());
        // The marker is only ever written after a download.
        EXPECT_EQ(platform::fs::exists(modelsRoot() / "sortformer-ready"), c.root.marker);
    }
}

// CORVANE_MODELS moves the Parakeet and Sortformer root, but the Canary root stays under storage.
// Preparing from the moved root must not create storage/models.
TEST_F(SpeechProcessorTest, ModelsRootFollowsTheEnvironment) {
    const fs::path elsewhere = storage.path() / "elsewhere";
    testsupport::writeModelsRoot(elsewhere);
    platform::env::ScopedEnv moved{"CORVANE_MODELS", elsewhere.string()};
    auto processor = makeProcessor();
    EXPECT_EQ(processor->modelsRoot(), elsewhere);
    EXPECT_EQ(processor->frontierRoot(), storage.path() / "models");  // Canary never moves
    processor->prepare(false);
    EXPECT_FALSE(platform::fs::exists(storage.path() / "models"));
}

TEST_F(SpeechProcessorTest, UnpreparedOrUnknownStreamsAreUnavailable) {
    // The stepping clock makes the measured processing time exact and independent of real speed.
    auto clock = std::make_shared<SteppingClock>();
    auto processor = makeProcessor(clock);
    const auto window = windowOf(std::vector<float>(16000, 0.1f), 0);
    expectUnavailable([&] { processor->process(window, "mic"); });
    expectUnavailable([&] { processor->finish(); });
    // The time of a failing call still counts.
    EXPECT_DOUBLE_EQ(processor->processingSeconds(), 1.0);

    // Even when prepared, the processor accepts only the stream names it knows. "screen" is
    // refused here, while "mic" and "remote" are used elsewhere.
    auto ready = prepared();
    expectUnavailable([&] { ready->process(window, "screen"); });
}

// ---- One meeting ------------------------------------------------------------------------------------------------------

TEST_F(SpeechProcessorTest, AMeetingThroughTheBuffersGivesTimedWordsAndTwoRemoteSpeakers) {
    auto processor = prepared();
    // Model pieces as the synthetic vocabulary spells them. The expected texts below are the same
    // words without the leading marker.
    const std::string hello = "\xE2\x96\x81hello", world = "\xE2\x96\x81world", this_ = "\xE2\x96\x81this",
                      is = "\xE2\x96\x81is", go = "\xE2\x96\x81go", saw = "\xE2\x96\x81saw", we = "\xE2\x96\x81we",
                      the = "\xE2\x96\x81the", cat = "\xE2\x96\x81" "cat", sat = "\xE2\x96\x81sat";
    // Remote: a low voice and a high voice taking turns; microphone: a few words of the user.
    const std::vector<SpokenWord> remoteWords{{hello, 1.04}, {world, 1.6}, {this_, 2.24}, {go, 5.04},
                                              {saw, 5.6},    {we, 6.24},   {is, 14.0},    {hello, 14.64},
                                              {we, 22.0},    {go, 22.64}};
    // The microphone speaks at 9 to 10 seconds, while the remote is silent between its turns, and
    // once more at 25 seconds.
    const std::vector<SpokenWord> micWords{{the, 9.04}, {cat, 9.6}, {sat, 10.24}, {hello, 25.04}};
    const double seconds = 30.0;
    const auto remoteAudio = testsupport::speak(remoteWords, seconds);
    const auto micAudio = testsupport::speak(micWords, seconds);

    RollingAudio remote(true), mic(true);
    // 1600 samples at 16 kHz are 100 ms. Both streams get the same block at the same time stamp.
    constexpr std::size_t block = 1600;  // 100 ms callbacks
    for (std::size_t at = 0; at < remoteAudio.size(); at += block) {
        const double time = static_cast<double>(at) / 16000.0;
        remote.append(remoteAudio.data() + at, block, time);
        mic.append(micAudio.data() + at, block, time);
        // Once per whole second (every 16000 samples), the ready windows of both streams are
        // drained without forcing partial ones.
        if (at % 16000 == 0) {
            while (auto window = remote.take(false)) processor->process(*window, "remote");
            while (auto window = mic.take(false)) processor->process(*window, "mic");
        }
    }
    // Sealing marks the end of audio. take(true) then hands over whatever remains, including a
    // shorter last window.
    remote.seal();
    mic.seal();
    while (auto window = remote.take(true)) processor->process(*window, "remote");
    while (auto window = mic.take(true)) processor->process(*window, "mic");
    EXPECT_FALSE(remote.failure());
    EXPECT_GT(processor->processingSeconds(), 0.0);

    const auto words = processor->finish();
    std::vector<TranscriptWord> remoteResult, micResult;
    // Words are split by stream tag. Anything not tagged "remote" is counted as microphone.
    for (const auto& w : words) (w.stream == "remote" ? remoteResult : micResult).push_back(w);
    // Order and count must match what was spoken, so no word is lost or duplicated across window
    // overlaps.
    EXPECT_EQ(wordTexts(remoteResult),
              (std::vector<std::string>{"hello", "world", "this", "go", "saw", "we", "is", "hello", "we", "go"}));
    EXPECT_EQ(wordTexts(micResult), (std::vector<std::string>{"the", "cat", "sat", "hello"}));
    ASSERT_EQ(remoteResult.size(), remoteWords.size());
    for (std::size_t i = 0; i < remoteWords.size(); ++i) EXPECT_NEAR(remoteResult[i].start, remoteWords[i].at, 0.1) << i;
    ASSERT_EQ(micResult.size(), micWords.size());
    for (std::size_t i = 0; i < micWords.size(); ++i) {
        EXPECT_NEAR(micResult[i].start, micWords[i].at, 0.1) << i;
        EXPECT_EQ(micResult[i].speaker, "You");  // remote speech exists: the microphone stays the user
    }
    // Low-band words share one numbered speaker, high-band words another.
    const std::set<std::string> low(testsupport::lowPieces().begin(), testsupport::lowPieces().end());
    // Each remote word is classed by the synthetic band of its piece. Exactly one label per band
    // is allowed, and the two labels must differ.
    std::set<std::string> lowLabels, highLabels;
    for (std::size_t i = 0; i < remoteWords.size(); ++i) {
        (low.count(remoteWords[i].piece) ? lowLabels : highLabels).insert(remoteResult[i].speaker);
        EXPECT_FALSE(remoteResult[i].uncertain) << i;
    }
    ASSERT_EQ(lowLabels.size(), 1u);
    ASSERT_EQ(highLabels.size(), 1u);
    EXPECT_NE(*lowLabels.begin(), *highLabels.begin());
    // rfind at position 0 tests a "Speaker " prefix, which means a numbered label rather than
    // "Remote unknown".
    EXPECT_EQ(lowLabels.begin()->rfind("Speaker ", 0), 0u);
    EXPECT_EQ(highLabels.begin()->rfind("Speaker ", 0), 0u);
    EXPECT_TRUE(processor->warnings().empty());
}

TEST_F(SpeechProcessorTest, WindowRules) {
    auto processor = prepared();
    // Silence: fed to the diarizer only.
    processor->process(windowOf(std::vector<float>(192000, 0.00009f), 0), "remote");
    // Twelve seconds at an amplitude of 0.00009 count as silence, so no words and no warnings come
    // out.
    EXPECT_TRUE(processor->words().empty());
    EXPECT_TRUE(processor->warnings().empty());

    // Half a second of speech is padded to a second; times stay relative to the window's start.
    auto half = testsupport::speak({{"\xE2\x96\x81hello", 0.08}}, 0.5);
    // A word 0.08 s into a window that starts at 5.0 s must land near 5.08 s.
    processor->process(windowOf(half, 5.0), "mic");
    auto words = processor->words();
    ASSERT_EQ(wordTexts(words), (std::vector<std::string>{"hello"}));
    EXPECT_NEAR(words[0].start, 5.08, 0.09);  // within one 80 ms frame
    EXPECT_EQ(words[0].speaker, "You");
    EXPECT_FALSE(words[0].uncertain);
    EXPECT_EQ(words[0].stream, "mic");
    EXPECT_FALSE(words[0].approximateTiming.has_value());

    // The same word from the other stream is another word; remote words start uncertain.
    processor->process(windowOf(half, 5.0), "remote");
    // Remote words first get the "Remote unknown" label and are marked uncertain, unlike the
    // microphone's "You".
    words = processor->words();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].speaker, "Remote unknown");
    EXPECT_TRUE(words[1].uncertain);

    // A new meeting starts empty.
    processor->reset();
    EXPECT_TRUE(processor->words().empty());
    EXPECT_EQ(processor->processingSeconds(), 0.0);
}

// ---- Mode switching and the Frontier road -------------------------------------------------------------------------

class FrontierProcessorTest : public SpeechProcessorTest {
protected:
    fs::path canaryFolder() const { return modelsRoot() / "canary-1b-v2"; }
    // "hello" at amplitude 0.3 and "world" at 0.2: Canary reads "Hello, World!".
    std::vector<float> helloWorld() const {
        // Two words at 0.24 s and 0.8 s inside a two-second clip, with the given amplitudes.
        return testsupport::speak({{"\xE2\x96\x81hello", 0.24, 4, 0.3f}, {"\xE2\x96\x81world", 0.8, 4, 0.2f}}, 2.0);
    }
    // Counts only diagnostics whose code marks a fall-back from Canary to Parakeet.
    std::size_t diagnostics(const std::vector<nlohmann::json>& list) const {
        return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const nlohmann::json& e) {
            return e.value("event", "") == "capture-diagnostic" && e.value("code", "") == "frontier-fell-back-to-parakeet";
        }));
    }
};

// Switching to frontier without download emits only the Canary loading stage. The frontier warning
// appears once the meeting is reset.
TEST_F(FrontierProcessorTest, CanarysWordsReplaceParakeetsWhereTheyAlign) {
    testsupport::writeCanarySet(canaryFolder());
    auto processor = prepared();
    processor->setMode(TranscriptionMode::frontier, false);
    EXPECT_EQ(testsupport::EventCapture::stages(events.take()), (std::vector<std::string>{"loading-canary-v2"}));
    EXPECT_EQ(processor->mode(), TranscriptionMode::frontier);
    EXPECT_TRUE(sonavex::ModelHub::offlineMode());
    processor->reset();
    EXPECT_EQ(processor->warnings(), (std::vector<std::string>{SpeechProcessor::frontierWarning}));

    // A window at 3.0 s gives Canary's punctuated words, timed from Parakeet's alignment: 3.0 +
    // 0.24.
    processor->process(windowOf(helloWorld(), 3.0), "remote");
    const auto words = processor->words();
    ASSERT_EQ(wordTexts(words), (std::vector<std::string>{"Hello,", "World!"}));
    EXPECT_NEAR(words[0].start, 3.24, 0.09);
    EXPECT_EQ(processor->frontierWindows(), 1);
    EXPECT_EQ(processor->warnings().size(), 1u);

    // The words now block a switch; the standard mode drops the engine.
    expectUnavailable([&] { processor->setMode(TranscriptionMode::standard, false); });
    // A switch is refused while words exist, so the test resets first. Back in standard mode the
    // Canary engine is unloaded, and the next reset clears the frontier warning.
    processor->reset();
    processor->setMode(TranscriptionMode::standard, false);
    EXPECT_FALSE(processor->frontierLoaded());
    processor->reset();
    EXPECT_TRUE(processor->warnings().empty());
}

TEST_F(FrontierProcessorTest, ParakeetKeepsWindowsCanaryMustNotOrCannotTake) {
    testsupport::writeCanarySet(canaryFolder());
    auto processor = prepared();
    processor->setMode(TranscriptionMode::frontier, false);
    processor->reset();
    const std::vector<std::string> parakeetText{"hello", "world"};

    // Mixed or uncertain language: Canary is not asked; the warning appears once.
    recognizer->fallback = std::nullopt;
    // With no language answer, both windows keep Parakeet's words, and the mixed-language warning
    // is added once, after the frontier warning.
    processor->process(windowOf(helloWorld(), 0.0), "remote");
    processor->process(windowOf(helloWorld(), 10.0), "remote");
    EXPECT_EQ(wordTexts(processor->words()),
              (std::vector<std::string>{"hello", "world", "hello", "world"}));
    EXPECT_EQ(processor->warnings(), (std::vector<std::string>{SpeechProcessor::frontierWarning,
                                                               SpeechProcessor::mixedLanguageWarning}));

    // A language Canary has no token for: Parakeet's words, the alignment warning once.
    recognizer->fallback = LanguageHypothesis{"fr", 0.99};
    // Four more Parakeet words make 8. The not-aligned warning is counted once across both French
    // windows, and no window went through Canary.
    processor->process(windowOf(helloWorld(), 20.0), "remote");
    processor->process(windowOf(helloWorld(), 30.0), "remote");
    const auto warnings = processor->warnings();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), SpeechProcessor::notAlignedWarning), 1);
    EXPECT_EQ(processor->words().size(), 8u);
    EXPECT_EQ(processor->words().back().text, "world");
    EXPECT_EQ(processor->frontierWindows(), 0);
}

TEST_F(FrontierProcessorTest, ACanaryFailureFallsBackOncePerMeeting) {
    testsupport::CanarySetOptions broken;
    broken.brokenDecoder = true;
    // The decoder fails, so every Canary attempt throws and falls back.
    testsupport::writeCanarySet(canaryFolder(), broken);
    auto processor = prepared();
    processor->setMode(TranscriptionMode::frontier, false);
    for (int meeting = 0; meeting < 2; ++meeting) {
        SCOPED_TRACE(meeting);
        // Each pass is a new meeting. The recognizer must be asked again after reset, which shows
        // the fall-back lasts for one meeting only.
        processor->reset();
        events.take();
        const auto askedBefore = recognizer->asked().size();
        processor->process(windowOf(helloWorld(), 0.0), "remote");
        const auto askedAfterFirst = recognizer->asked().size();
        EXPECT_GT(askedAfterFirst, askedBefore);
        processor->process(windowOf(helloWorld(), 10.0), "mic");
        processor->process(windowOf(helloWorld(), 20.0), "remote");
        // The later mic and remote windows skip the language question. Three windows of two
        // Parakeet words each make 6.
        EXPECT_EQ(recognizer->asked().size(), askedAfterFirst);  // Canary is not tried again this meeting
        EXPECT_EQ(diagnostics(events.take()), 1u);
        const auto warnings = processor->warnings();
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), SpeechProcessor::canaryFailedWarning), 1);
        EXPECT_EQ(processor->words().size(), 6u);  // every window kept Parakeet's words
        EXPECT_EQ(processor->words().front().text, "hello");
        // The failed meeting's words are cleared before the next one.
        processor->finish();
    }
}

TEST_F(FrontierProcessorTest, FailedSwitchesKeepTheModeAndEmitNothingWhileWordsExist) {
    // No Canary set has been written, so a switch without download fails after emitting its
    // loading stage, and the mode stays standard.
    auto processor = prepared();
    // Absent set without download.
    expectUnavailable([&] { processor->setMode(TranscriptionMode::frontier, false); });
    EXPECT_EQ(testsupport::EventCapture::stages(events.take()), (std::vector<std::string>{"loading-canary-v2"}));
    EXPECT_EQ(processor->mode(), TranscriptionMode::standard);
    EXPECT_TRUE(sonavex::ModelHub::offlineMode());

    // A vocabulary that does not parse: the tokenizer's error, the old mode stays.
    testsupport::CanarySetOptions unreadable;
    // A vocabulary that cannot be parsed throws platform::Error rather than an unavailable
    // CorvaneError. Nothing stays loaded.
    unreadable.rawVocabulary = "{ not json";
    testsupport::writeCanarySet(canaryFolder(), unreadable);
    EXPECT_THROW(processor->setMode(TranscriptionMode::frontier, false), platform::Error);
    EXPECT_EQ(processor->mode(), TranscriptionMode::standard);
    EXPECT_FALSE(processor->frontierLoaded());

    // Words present: refused before anything happens.
    processor->process(windowOf(helloWorld(), 0.0), "mic");
    // Preparation events are drained, so an empty capture afterwards proves the refused switch
    // started no loading.
    events.take();
    expectUnavailable([&] { processor->setMode(TranscriptionMode::frontier, false); });
    EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace corvane
