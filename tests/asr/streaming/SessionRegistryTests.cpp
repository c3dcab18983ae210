/*
 * Tests the session that hands out one sliding-window stream and one streaming engine per audio
 * source, over ASR models it loads once and shares. A synthetic Parakeet v3 folder is written once
 * for the whole suite. Each test's session gets a model loader that counts its calls and an engine
 * factory that builds a RecordingEngine. Each engine writes into an EngineRecord that the fixture
 * also keeps in `made`, so the counts can still be read after the session has dropped the engine.
 * Setting `failNextEngine` makes only the next engine's load throw, and TearDown cleans the
 * session up so no stream or engine outlives a test.
 */
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/streaming/catalogue/SlidingWindowAsrSession.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"

namespace sonavex {
namespace {

using testsupport::SyntheticParakeet;

// What the session did with an engine; outlives the engine.
struct EngineRecord {
    // Counters the engine raises; `loads` only counts loads that succeeded.
    int loads = 0, resets = 0, cleanups = 0;
};

// An engine that records what the session does with it; its load can be made to fail.
class RecordingEngine final : public StreamingAsrManager {
public:
    // The record is shared rather than owned, so the test can read it after the session has
    // destroyed the engine.
    RecordingEngine(StreamingModelVariant variant, bool failLoad, std::shared_ptr<EngineRecord> record)
        : variant(variant), failLoad(failLoad), record(std::move(record)) {}
    std::string displayName() const override { return variant.displayName(); }
    void loadModels() override {
        // The throw comes before the count, so a failed engine keeps `loads` at 0.
        if (failLoad) throw std::runtime_error("load failed");
        ++record->loads;
    }
    void appendAudio(const platform::audio::AudioPcmBuffer&) override {}
    void processBufferedAudio() override {}
    std::string finish() override { return ""; }
    void reset() override {
        ++record->resets;
        // The count is raised before the throw, so a test can see that a reset was attempted even
        // though it failed.
        throw std::runtime_error("reset failed");  // ignored by the session's cleanup
    }
    void cleanup() noexcept override { ++record->cleanups; }
    void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
    std::string getPartialTranscript() override { return ""; }

    StreamingModelVariant variant;
    bool failLoad;
    std::shared_ptr<EngineRecord> record;
};

class SessionRegistryTest : public ::testing::Test {
protected:
    // Static, so the synthetic model folder is written once and every test's loader reads the same
    // files.
    static void SetUpTestSuite() {
        folder = new platform::fs::TemporaryDirectory("session-registry");
        SyntheticParakeet synth(AsrModelVersion::v3);
        synth.writeFolder(folder->path());
    }
    static void TearDownTestSuite() { delete folder; }

    // Each call to the loader raises `modelLoads`; tests compare it with 1 or 2 to tell whether
    // the session reused its models or loaded them again.
    SlidingWindowAsrSession session{[this] {
                                        ++modelLoads;
                                        return AsrModels::loadLocal(folder->path(), AsrModelVersion::v3);
                                    },
                                    [this](StreamingModelVariant variant) -> std::unique_ptr<StreamingAsrManager> {
                                        // A record is made for every engine the factory builds,
                                        // including one whose load will later throw.
                                        made.push_back(std::make_shared<EngineRecord>());
                                        auto engine = std::make_unique<RecordingEngine>(variant, failNextEngine, made.back());
                                        // The flag is cleared as soon as it is used, so only the
                                        // one engine built right after it was set fails.
                                        failNextEngine = false;
                                        return engine;
                                    }};
    // Drops every stream and engine between tests; the suite's folder stays for the next test.
    void TearDown() override { session.cleanup(); }

    static platform::fs::TemporaryDirectory* folder;
    int modelLoads = 0;
    bool failNextEngine = false;
    std::vector<std::shared_ptr<EngineRecord>> made;
};

platform::fs::TemporaryDirectory* SessionRegistryTest::folder = nullptr;

TEST_F(SessionRegistryTest, StreamsAreFirstComePerSourceOnSharedModels) {
    auto first = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    auto second = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    // The second request for the same source returns the first stream unchanged: it keeps the
    // defaults' chunk, and the streaming preset passed with it is ignored.
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->config().chunkSeconds, SlidingWindowAsrConfig::defaults().chunkSeconds);
    auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
    EXPECT_NE(system, first);
    EXPECT_EQ(modelLoads, 1);
    EXPECT_EQ(session.activeStreams().size(), 2u);
    // Removing a source that is already gone does nothing and does not throw.
    session.removeStream(AudioSource::system);
    session.removeStream(AudioSource::system);
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
    EXPECT_EQ(session.getStream(AudioSource::microphone), first);
}

TEST_F(SessionRegistryTest, AFailedCreateLeavesTheSourceFreeAndTheModelsLoaded) {
    // The custom preset adds 2 s of context on each side: 2 + 20 + 2 = 24 s, which is 384000
    // samples at 16 kHz.
    const auto tooLong = SlidingWindowAsrConfig::custom(20.0, 0.85);  // over 240000 samples per window
    sonavex::testing::expectError<SlidingWindowAsrError>(
        [&] { (void)session.createStream(AudioSource::microphone, tooLong); },
        SlidingWindowAsrError::Kind::invalidConfiguration);
    // The rejected configuration reserved no stream for the microphone, and the models loaded for
    // it stay loaded, so the next create does not load them again.
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_TRUE(session.modelsLoaded());
    EXPECT_NE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults()), nullptr);
    EXPECT_EQ(modelLoads, 1);

    failNextEngine = true;
    // The engine's load error reaches the caller unchanged, and the system source is still free,
    // so a second engine with another variant can take it.
    EXPECT_THROW((void)session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system),
                 std::runtime_error);
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (160ms)");
}

TEST_F(SessionRegistryTest, EnginesAreFirstComePerSource) {
    auto first = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
    auto second = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    // The second variant is ignored: the first engine is returned, the factory ran once and the
    // name stays the Nemotron one.
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->displayName(), "Nemotron 0.6B (560ms)");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->loads, 1);
    session.removeEngine(AudioSource::system);
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    EXPECT_EQ(made[0]->resets, 0);  // removal neither resets nor cleans up
    EXPECT_EQ(made[0]->cleanups, 0);
}

TEST_F(SessionRegistryTest, ConcurrentCreatesForOneSourceGiveOneObject) {
    // Four threads race for the microphone stream; they must all receive the same object over a
    // single model load.
    std::vector<std::shared_ptr<SlidingWindowAsrManager>> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults()); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(modelLoads, 1);
}

TEST_F(SessionRegistryTest, CleanupForgetsEverythingAndReloadsNextTime) {
    auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    auto engine = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
    (void)session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
    // Cleanup resets each engine and does not call its cleanup. It drops all streams and engines
    // and unloads the models.
    session.cleanup();
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_FALSE(session.modelsLoaded());
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->loads, 1);
    EXPECT_EQ(made[0]->resets, 1);  // its failing reset did not stop the second
    EXPECT_EQ(made[1]->resets, 1);
    EXPECT_EQ(made[0]->cleanups, 0);
    // The cancelled recognizer takes no more audio; a new stream loads the models again.
    EXPECT_NE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults()), stream);
    EXPECT_EQ(modelLoads, 2);
}

}  // namespace
}  // namespace sonavex
