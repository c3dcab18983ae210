// The sliding-window recognizer end to end: the real batch recognizer over the synthetic Parakeet folder (designed
// audio decodes to known text), with a hook logging each window's start and length.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Platform/audio/AudioFormat.hpp"
#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/window/SlidingWindowAsrManager.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using sonavex::testing::expectError;
using testsupport::SyntheticParakeet;
using Event = SlidingWindowAsrManager::WindowEvent;

using sonavex::testsupport::B;

// A joint that fails while `gJointFails` is set and otherwise answers as the synthetic joint does.
std::atomic<bool> gJointFails{false};
std::shared_ptr<platform::MLModel> gRealJoint;

void failingJoint(platform::MLKernelInvocation& call) {
    if (gJointFails) throw std::runtime_error("joint unavailable");
    std::map<std::string, platform::MLFeatureValue> inputs;
    for (const char* name : {"encoder_step", "decoder_step"}) {
        inputs.emplace(name, platform::MLFeatureValue::fromMultiArray(call.inputArray(name).clone()));
    }
    const auto out = gRealJoint->prediction(platform::MLDictionaryFeatureProvider(std::move(inputs)));
    for (const char* name : {"token_id", "token_prob", "duration"}) {
        call.output(name).copyFrom(*out->featureValue(name)->multiArrayValue());
    }
}

std::vector<std::shared_ptr<const AudioPcmBuffer>> buffers(const std::vector<float>& samples, size_t size,
                                                           double rate = 16000, uint32_t channels = 1) {
    std::vector<std::shared_ptr<const AudioPcmBuffer>> out;
    const size_t frames = samples.size() / channels;
    for (size_t at = 0; at < frames; at += size) {
        const size_t n = std::min(size, frames - at);
        auto buffer = AudioPcmBuffer::make(*AudioFormat::standard(rate, channels), static_cast<uint32_t>(n));
        buffer->setFrameLength(static_cast<uint32_t>(n));
        for (uint32_t c = 0; c < channels; ++c) {
            for (size_t i = 0; i < n; ++i) buffer->floatChannelData()[c][i] = samples[(at + i) * channels + c];
        }
        out.push_back(std::move(buffer));
    }
    return out;
}

class SlidingWindowRecognizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new fs::path(platform::fs::makeTemporaryDirectory("sliding-window"));
        synth = new SyntheticParakeet(AsrModelVersion::v3);
        synth->writeFolder(*folder);
        models = new AsrModels(AsrModels::loadLocal(*folder, AsrModelVersion::v3));
        // The same models with a joint that can be made to fail.
        platform::registerMLKernel("test.window.failing-joint", failingJoint);
        gRealJoint = models->joint;
        using testsupport::MLFeatureSpec;
        using platform::MLMultiArrayDataType;
        const auto bundle = testsupport::MLBundleWriter("test.window.failing-joint")
                                .input(MLFeatureSpec::array("encoder_step", MLMultiArrayDataType::float32, {1, 1024, 1}))
                                .input(MLFeatureSpec::array("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1}))
                                .output(MLFeatureSpec::array("token_id", MLMultiArrayDataType::int32, {1, 1, 1}))
                                .output(MLFeatureSpec::array("token_prob", MLMultiArrayDataType::float32, {1, 1, 1}))
                                .output(MLFeatureSpec::array("duration", MLMultiArrayDataType::int32, {1, 1, 1}))
                                .writeCompiled(*folder / "failing", "Joint");
        failingModels = new AsrModels(*models);
        failingModels->joint = platform::MLModel::load(bundle);
    }
    static void TearDownTestSuite() {
        delete failingModels;
        gRealJoint.reset();
        delete models;
        delete synth;
        fs::remove_all(*folder);
        delete folder;
    }
    void TearDown() override { gJointFails = false; }

    // A loaded, streaming recognizer whose windows are logged into `events`.
    std::shared_ptr<SlidingWindowAsrManager> start(const SlidingWindowAsrConfig& config = SlidingWindowAsrConfig::defaults(),
                                                   const AsrModels* set = nullptr) {
        auto recognizer = SlidingWindowAsrManager::make(config);
        recognizer->loadModels(set ? *set : *models);
        recognizer->setWindowObserver([this](const Event& e) {
            std::lock_guard lock(eventsMutex);
            events.push_back(e);
        });
        recognizer->startStreaming(AudioSource::microphone);
        return recognizer;
    }
    static void feed(SlidingWindowAsrManager& recognizer, const std::vector<float>& samples, size_t size = 48000) {
        for (auto& b : buffers(samples, size)) recognizer.streamAudio(b);
    }
    std::vector<Event> loggedEvents() {
        std::lock_guard lock(eventsMutex);
        return events;
    }
    // The observer runs once the loop has released the recognizer, shortly after the window's update.
    void waitForEvents(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (loggedEvents().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(loggedEvents().size(), n);
    }

    // 25 s: hello@10 world@40 this@100 is@130 a@160 test@200 the@240 cat@270 sat@290 (80 ms frames).
    static std::vector<float> designedSpeech() {
        return synth->audio({{B + "hello", 10, 2}, {B + "world", 40, 2}, {B + "this", 100, 2}, {B + "is", 130, 2},
                             {B + "a", 160, 2}, {B + "test", 200, 2}, {B + "the", 240, 2}, {B + "cat", 270, 2},
                             {B + "sat", 290, 2}},
                            400000);
    }
    static constexpr const char* designedText = "hello world this is a test the cat sat";

    static fs::path* folder;
    static SyntheticParakeet* synth;
    static AsrModels* models;
    static AsrModels* failingModels;
    std::mutex eventsMutex;
    std::vector<Event> events;
};
fs::path* SlidingWindowRecognizerTest::folder = nullptr;
SyntheticParakeet* SlidingWindowRecognizerTest::synth = nullptr;
AsrModels* SlidingWindowRecognizerTest::models = nullptr;
AsrModels* SlidingWindowRecognizerTest::failingModels = nullptr;

TEST_F(SlidingWindowRecognizerTest, WindowGeometry) {
    struct Case {
        int64_t samples;
        std::vector<Event> windows;
    };
    // Default preset: chunk 176000, contexts 32000; a window is cut once its right context has arrived, the rest is
    // flushed in chunks, the last one reaching back a chunk plus left context.
    const std::vector<Case> cases{
        {100000, {{0, 100000, true}}},
        {207999, {{0, 176000, false}, {0, 207999, true}}},
        {208000, {{0, 208000, false}, {0, 208000, true}}},
        {400000, {{0, 208000, false}, {144000, 240000, false}, {192000, 208000, true}}},
        {559999, {{0, 208000, false}, {144000, 240000, false}, {320000, 208000, false}, {351999, 208000, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        {
            std::lock_guard lock(eventsMutex);
            events.clear();
        }
        auto recognizer = start();
        auto updates = recognizer->transcriptionUpdates();
        feed(*recognizer, std::vector<float>(static_cast<size_t>(c.samples), 0.0f), 40000);
        if (c.samples >= 208000) {
            ASSERT_TRUE(updates->next());  // the first window is cut while streaming
        }
        recognizer->finish();
        EXPECT_EQ(loggedEvents(), c.windows);
        EXPECT_EQ(recognizer->processedChunks(), static_cast<int64_t>(c.windows.size()));
    }
}

TEST_F(SlidingWindowRecognizerTest, DesignedAudioEndsAsDesignedText) {
    auto recognizer = start();
    auto stale = recognizer->transcriptionUpdates();
    auto updates = recognizer->transcriptionUpdates();
    // A consumer stopping the stream handed out before leaves the current one alone.
    auto older = recognizer->transcriptionUpdates();
    updates = recognizer->transcriptionUpdates();
    older->cancel();
    feed(*recognizer, designedSpeech());
    EXPECT_EQ(recognizer->finish(), designedText);
    // Three windows, the first two confirmed as soon as 10 s had arrived, the last (at 25 s) too.
    std::vector<SlidingWindowTranscriptionUpdate> received;
    while (auto u = updates->tryNext()) received.push_back(*u);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].text, "hello world this is a");
    EXPECT_TRUE(received[0].isConfirmed);
    EXPECT_FLOAT_EQ(received[0].confidence, 0.95f);
    EXPECT_FALSE(received[0].ctcDetectedTerms);
    EXPECT_FALSE(received[0].ctcAppliedTerms);
    ASSERT_EQ(received[0].tokenTimings.size(), received[0].tokenIds.size());
    std::vector<int64_t> all;
    for (const auto& u : received) {
        all.insert(all.end(), u.tokenIds.begin(), u.tokenIds.end());
        for (const auto& t : u.tokenTimings) EXPECT_GT(t.endTime, t.startTime);
    }
    // Stream times: "test" at frame 200 lies 16 s in, whichever window carried it.
    for (const auto& u : received) {
        for (const auto& t : u.tokenTimings) {
            if (t.tokenId == synth->tokenId(B + "test")) {
                EXPECT_NEAR(t.startTime, 199 * 0.08, 0.081);
            }
        }
    }
    EXPECT_EQ(recognizer->accumulatedTokens().size(), 9u);
    // Later windows start at 144000 and 192000 samples: their offsets of 112.5 and 150 frames count as 112 and 150.
    EXPECT_EQ(recognizer->accumulatedTokenTimestamps(),
              (std::vector<int64_t>{10, 40, 100, 130, 160, 199, 239, 269, 289}));
    EXPECT_EQ(recognizer->confirmedTranscript() + " " + recognizer->volatileTranscript(), designedText);
    // Older streams received nothing and were not ended.
    EXPECT_FALSE(stale->tryNext());
    EXPECT_FALSE(stale->isFinished());
}

TEST_F(SlidingWindowRecognizerTest, OtherFormatsAreConverted) {
    // 48 kHz stereo goes through the converter and still reads as the designed text.
    const auto speech = designedSpeech();
    const auto at48k = AudioConverter(48000.0).resample(speech, 16000);
    std::vector<float> stereo;
    stereo.reserve(at48k.size() * 2);
    for (float v : at48k) {
        stereo.push_back(v);
        stereo.push_back(v);
    }
    auto recognizer = start();
    for (auto& b : buffers(stereo, 96000, 48000, 2)) recognizer->streamAudio(b);
    EXPECT_EQ(recognizer->finish(), designedText);
}

TEST_F(SlidingWindowRecognizerTest, FailedWindows) {
    {
        SCOPED_TRACE("every window fails");
        gJointFails = true;
        auto recognizer = start(SlidingWindowAsrConfig::defaults(), failingModels);
        feed(*recognizer, designedSpeech());
        expectError<SlidingWindowAsrError>([&] { recognizer->finish(); },
                                           SlidingWindowAsrError::Kind::modelProcessingFailed,
                                           "Model processing failed: Model \"Joint\" failed: joint unavailable");
        EXPECT_EQ(recognizer->failedWindowCount(), 3);
        EXPECT_EQ(recognizer->processedChunks(), 0);
    }
    {
        SCOPED_TRACE("one good window, then failures");
        gJointFails = false;
        auto recognizer = start(SlidingWindowAsrConfig::defaults(), failingModels);
        auto updates = recognizer->transcriptionUpdates();
        const auto speech = designedSpeech();
        feed(*recognizer, std::vector<float>(speech.begin(), speech.begin() + 208000));
        ASSERT_TRUE(updates->next());
        gJointFails = true;
        feed(*recognizer, std::vector<float>(speech.begin() + 208000, speech.end()));
        EXPECT_EQ(recognizer->finish(), "hello world this is a");
        EXPECT_EQ(recognizer->failedWindowCount(), 2);
        ASSERT_TRUE(recognizer->lastWindowError());
        EXPECT_EQ(recognizer->lastWindowError()->kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    }
}

TEST_F(SlidingWindowRecognizerTest, StartRefusalsAndLifeCycle) {
    // Configuration first, then models.
    auto tooWide = SlidingWindowAsrManager::make(SlidingWindowAsrConfig(11, 1, 3, 2, 10, 0.8, {}, {}));
    tooWide->loadModels(*models);
    expectError<SlidingWindowAsrError>([&] { tooWide->startStreaming(AudioSource::system); },
                                       SlidingWindowAsrError::Kind::invalidConfiguration);
    auto stalled = SlidingWindowAsrManager::make(SlidingWindowAsrConfig(0, 1, 2, 2, 10, 0.8, {}, {}));
    stalled->loadModels(*models);
    expectError<SlidingWindowAsrError>([&] { stalled->startStreaming(AudioSource::system); },
                                       SlidingWindowAsrError::Kind::invalidConfiguration);
    auto unloaded = SlidingWindowAsrManager::make();
    expectError<ASRError>([&] { unloaded->startStreaming(AudioSource::system); }, ASRError::Kind::notInitialized);
    EXPECT_EQ(unloaded->finish(), "");  // never started: nothing to wait for

    auto recognizer = SlidingWindowAsrManager::make();
    recognizer->loadModels(*models);
    recognizer->startStreaming(AudioSource::system);
    EXPECT_EQ(recognizer->source(), AudioSource::system);
    expectError<SlidingWindowAsrError>([&] { recognizer->startStreaming(AudioSource::system); },
                                       SlidingWindowAsrError::Kind::streamAlreadyExists,
                                       "A stream already exists for source: system");
    const auto speech = designedSpeech();
    feed(*recognizer, std::vector<float>(speech.begin(), speech.begin() + 100000));
    EXPECT_EQ(recognizer->finish(), "hello world");
    // The input stays ended: audio after finish() changes nothing, and a new loop only flushes.
    feed(*recognizer, speech);
    recognizer->startStreaming(AudioSource::microphone);
    // The new start cleared the token history but not the transcripts, which finish() then returns.
    EXPECT_EQ(recognizer->finish(), "hello world");
    EXPECT_TRUE(recognizer->accumulatedTokens().empty());
}

TEST_F(SlidingWindowRecognizerTest, ResetRestartsWindowingAtZero) {
    auto recognizer = start();
    auto updates = recognizer->transcriptionUpdates();
    const auto speech = designedSpeech();
    // Exactly the first window's audio, so the loop has nothing left to append once the window is done.
    feed(*recognizer, std::vector<float>(speech.begin(), speech.begin() + 208000), 52000);
    ASSERT_TRUE(updates->next());
    waitForEvents(1);
    recognizer->reset();
    EXPECT_EQ(recognizer->volatileTranscript(), "");
    EXPECT_EQ(recognizer->confirmedTranscript(), "");
    EXPECT_EQ(recognizer->processedChunks(), 0);
    {
        std::lock_guard lock(eventsMutex);
        events.clear();
    }
    feed(*recognizer, std::vector<float>(speech.begin(), speech.begin() + 100000));
    EXPECT_EQ(recognizer->finish(), "hello world");
    EXPECT_EQ(loggedEvents(), (std::vector<Event>{{0, 100000, true}}));
}

TEST_F(SlidingWindowRecognizerTest, CancelEndsTheUpdateStream) {
    auto recognizer = start();
    auto updates = recognizer->transcriptionUpdates();
    recognizer->cancel();
    EXPECT_FALSE(updates->next());  // the consumer sees the end
    feed(*recognizer, designedSpeech());
    EXPECT_EQ(recognizer->finish(), "");
    EXPECT_EQ(recognizer->processedChunks(), 0);
    recognizer->cleanup();
    expectError<ASRError>([&] { recognizer->startStreaming(AudioSource::microphone); }, ASRError::Kind::notInitialized);
}

// The loop holds the recognizer until it ends, so the caller may let go first: the recognizer then goes away on the
// loop's own thread, which must neither wait for itself nor leave anything behind.
TEST_F(SlidingWindowRecognizerTest, LastOwnerMayLeaveBeforeTheLoopEnds) {
    auto recognizer = start();
    // Shared with the observer, which may outlive this test body when the recognizer never goes away.
    struct Gate {
        std::promise<void> entered, released;
        std::atomic<bool> first{true};
    };
    auto gate = std::make_shared<Gate>();
    std::shared_future<void> mayGoOn = gate->released.get_future().share();
    auto inside = gate->entered.get_future();
    recognizer->setWindowObserver([gate, mayGoOn](const Event&) {
        if (!gate->first.exchange(false)) return;
        gate->entered.set_value();
        mayGoOn.wait();
    });
    feed(*recognizer, designedSpeech());
    inside.wait();  // the loop is inside its first window's notification
    std::weak_ptr<SlidingWindowAsrManager> watch = recognizer;
    recognizer->cancel();
    recognizer.reset();
    EXPECT_FALSE(watch.expired());  // the loop still holds it
    gate->released.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace sonavex
