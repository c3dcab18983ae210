// The PocketTTS engine end to end on the loopback hub: manager guards, one-shot WAV output, frame streams and
// sessions on their own threads, the state placement.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/tts/pocket/PocketTtsManager.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/tts/pocket/PocketHubFixture.hpp"

namespace sonavex::testing {
namespace {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;
using testsupport::SyntheticPocketTts;

template <class F>
void expectError(F&& call, PocketTTSError::Kind kind, const std::string& detail) {
    if (auto e = caughtError<PocketTTSError>(std::forward<F>(call))) {
        EXPECT_EQ(e->kind(), kind);
        EXPECT_EQ(e->detail(), detail);
    }
}

class PocketEngineTest : public PocketHubTest {
protected:
    std::unique_ptr<PocketTtsManager> manager(PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        return std::make_unique<PocketTtsManager>("narrator", PocketTtsLanguage::english, caller, PocketTtsPrecision::fp16,
                                                  placement);
    }
    // The step at which the synthetic flow LM sees end of speech for a whole-sentence chunk.
    static int64_t eosStep(PocketTtsManager& m, const std::string& text) {
        return static_cast<int64_t>(m.modelStore().constants()->tokenizer
                                        .encode(S::normalizeText(text, false, PocketTtsLanguage::english).text)
                                        .size());
    }
    struct Drained {
        std::vector<S::AudioFrame> frames;
        std::optional<PocketTTSError> error;
    };
    static Drained drain(PocketTtsFrameStream stream) {
        Drained d;
        try {
            while (auto f = stream.next()) d.frames.push_back(std::move(*f));
        } catch (const PocketTTSError& e) {
            d.error = e;
        }
        return d;
    }
};

TEST_F(PocketEngineTest, SpeaksFromAnEmptyCache) {
    auto m = manager();
    m->initialize();
    const int64_t frames = eosStep(*m, "Hello world.") + 5;
    const std::vector<std::uint8_t> wav = m->synthesize("Hello world.");
    EXPECT_EQ(wav.size(), static_cast<size_t>(44 + 2 * 1920 * frames));
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");

    S::SynthesisRequest request;
    request.seed = 42;
    auto once = [&](uint64_t seed) {
        request.seed = seed;
        return S::withModelStore(m->modelStore(), [&] { return S::synthesize("Hello world.", "narrator", request); });
    };
    const S::SynthesisResult a = once(42), b = once(42), c = once(43);
    EXPECT_EQ(a.audio, b.audio);
    EXPECT_NE(a.audio, c.audio);
    EXPECT_EQ(a.frameCount, frames);
    EXPECT_EQ(a.samples.size(), static_cast<size_t>(frames * 1920));
    EXPECT_FALSE(a.eosStep);

    // Blank text is no chunk at all.
    const S::SynthesisResult blank =
        S::withModelStore(m->modelStore(), [&] { return S::synthesize(" \n\t ", "narrator", request); });
    EXPECT_EQ(blank.frameCount, 0);
    EXPECT_EQ(blank.audio.size(), 44u);
    // Outside a store context the synthesizer refuses.
    expectError([&] { S::synthesize("Hello", "narrator", request); }, PocketTTSError::Kind::processingFailed,
                "PocketTtsSynthesizer requires a model store context.");
}

TEST_F(PocketEngineTest, GuardsAndFileOutput) {
    auto m = manager();
    const fs::path output = temp.path() / "out.wav";
    platform::fs::writeFile(output, "old");
    const std::string guard = "PocketTTS model not initialized";
    using K = PocketTTSError::Kind;
    EXPECT_FALSE(m->isAvailable());
    expectError([&] { m->synthesize("Hi"); }, K::modelNotFound, guard);
    expectError([&] { m->synthesizeStreaming("Hi"); }, K::modelNotFound, guard);
    expectError([&] { m->makeSession(); }, K::modelNotFound, guard);
    expectError([&] { m->synthesizeToFile("Hi", output); }, K::modelNotFound, guard);
    EXPECT_EQ(platform::fs::readFile(output), "old");  // a failed output keeps the old file

    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_THROW(m->synthesizeToFile("Hi", output, "nobody"), AssetDownloader::Error);
    EXPECT_EQ(platform::fs::readFile(output), "old");
    m->synthesizeToFile("Hello world.", output);
    EXPECT_EQ(platform::fs::readFile(output).substr(0, 4), "RIFF");
    for (const auto& entry : fs::directory_iterator(temp.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

    const auto cond = m->modelStore().condStep();
    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    expectError([&] { m->synthesize("Hi"); }, K::modelNotFound, guard);
    hub.clearRequests();
    m->initialize();
    EXPECT_EQ(m->modelStore().condStep(), cond);  // nothing reloaded
    EXPECT_TRUE(hub.requests().empty());

    S::SynthesisRequest cold;
    cold.temperature = -0.5f;
    expectError([&] { S::withModelStore(m->modelStore(), [&] { return S::synthesizeStreaming("Hi", "narrator", cold); }); },
                K::processingFailed, "PocketTTS temperature must be a finite number of 0 or more");
    expectError([&] { m->makeSession(std::nullopt, NAN); }, K::processingFailed,
                "PocketTTS temperature must be a finite number of 0 or more");
    expectError([&] { m->makeSession(std::string("?!")); }, K::processingFailed, "Invalid voice name: ?!");
}

TEST_F(PocketEngineTest, StreamsStopWhenDroppedAndReportExhaustion) {
    auto m = manager();
    m->initialize();
    // Several chunks; the consumer drops the stream after two frames of the first.
    PocketTtsManager::Options small;
    small.maxTokensPerChunk = 12;
    const std::string text = "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore.";
    SyntheticPocketTts::resetKernelCounters();
    // The generation thread is held in its third step, so the drop lands at a known point however fast it runs.
    SyntheticPocketTts::holdFlowLMCall(3);
    {
        PocketTtsFrameStream stream = m->synthesizeStreaming(text, std::nullopt, small);
        auto first = stream.next();
        auto second = stream.next();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(second->frameIndex, 1);
        EXPECT_EQ(first->chunkIndex, 0);
        EXPECT_GT(first->chunkCount, 1);
        EXPECT_FALSE(first->utteranceIndex);
        ASSERT_TRUE(SyntheticPocketTts::waitForHeldFlowLMCall(std::chrono::minutes(1)));
    }  // dropping the last copy stops generation and waits for its thread
    // No step after the held one: the first chunk was cut short and no later chunk was started.
    EXPECT_EQ(SyntheticPocketTts::flowLMCalls(), 3);
    SyntheticPocketTts::holdFlowLMCall(0);

    // Conditioning ends at 490 and the voice never ends: frames, then the exhaustion error. (One word: near the end
    // of the cache a longer text would be cut into words.)
    const std::string hello = "Hello";
    const auto voice = SyntheticPocketTts::voiceAt(6, 490 - eosStep(*m, hello), true);
    const Drained exhausted = drain(m->synthesizeStreaming(hello, voice));
    EXPECT_EQ(exhausted.frames.size(), 22u);
    ASSERT_TRUE(exhausted.error);
    EXPECT_EQ(exhausted.error->detail(),
              "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position "
              "490, capacity 512");

    const Drained blank = drain(m->synthesizeStreaming("   "));
    EXPECT_TRUE(blank.frames.empty());
    EXPECT_FALSE(blank.error);
}

// A session ends speech by the generation path's rule, in both of its step loops (the chunk loop of the gpu placement
// and the state loop of "ane-state"): a logit of exactly -4.0 is not the end (the chunk runs to its estimate), the
// next value above is: the next float, or the next half-precision value for the state model, whose cache (and so
// the synthetic logit it carries) is half precision.
TEST_F(PocketEngineTest, SessionEndOfSpeechNeedsALogitAboveTheThreshold) {
    const std::string text = "Hello world.";
    const float nextHalfAbove = -4.0f + 1.0f / 512.0f;
    const struct {
        PocketTtsModelPlacement placement;
        float logit;
        bool ends;
    } rows[] = {
        {PocketTtsModelPlacement::gpu, -4.0f, false},
        {PocketTtsModelPlacement::gpu, std::nextafter(-4.0f, 0.0f), true},
        {PocketTtsModelPlacement::aneState, -4.0f, false},
        {PocketTtsModelPlacement::aneState, nextHalfAbove, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << (row.placement == PocketTtsModelPlacement::gpu ? "gpu " : "ane-state ")
                                        << row.logit);
        auto m = manager(row.placement);
        m->initialize();
        PocketTtsSession session = m->makeSession(SyntheticPocketTts::voiceAt(6, 3, false, row.logit));
        session.enqueue(text);
        session.finish();
        const Drained d = drain(session.frames());
        EXPECT_FALSE(d.error);
        EXPECT_EQ(static_cast<int64_t>(d.frames.size()), row.ends ? eosStep(*m, text) + 5 : S::estimateMaxFrames(text));
    }
}

TEST_F(PocketEngineTest, Sessions) {
    auto m = manager();
    m->initialize();
    const int64_t hello = eosStep(*m, "Hello world.") + 5;
    {
        PocketTtsSession session = m->makeSession(std::nullopt, 0.7f, 9);
        EXPECT_EQ(session.voiceCachePosition(), 3);
        EXPECT_EQ(session.maxTokensPerChunk(), 508);
        session.enqueue("Hello world.");
        session.enqueue(" \n ");  // skipped without an utterance index
        session.enqueue("Hello world.");
        session.finish();
        const Drained d = drain(session.frames());
        EXPECT_FALSE(d.error);
        ASSERT_EQ(static_cast<int64_t>(d.frames.size()), 2 * hello);
        EXPECT_EQ(d.frames.front().utteranceIndex, 0);
        EXPECT_EQ(d.frames.back().utteranceIndex, 1);
        EXPECT_EQ(d.frames[static_cast<size_t>(hello)].frameIndex, 0);
        EXPECT_NE(d.frames.front().samples, d.frames[static_cast<size_t>(hello)].samples);  // Mimi state carries on
    }
    {
        // A dropped handle still speaks its queue, and nothing waits forever.
        std::optional<PocketTtsFrameStream> frames;
        {
            PocketTtsSession session = m->makeSession();
            session.enqueue("Hello world.");
            frames = session.frames();
        }
        const Drained d = drain(*frames);
        EXPECT_FALSE(d.error);
        EXPECT_EQ(static_cast<int64_t>(d.frames.size()), hello);
    }
    {
        // cancel() mid-chunk ends normally and returns once the thread has stopped.
        PocketTtsSession session = m->makeSession(SyntheticPocketTts::voiceAt(6, 3, true));
        session.enqueue("Hello");
        // Held in its third step, so the cancel lands mid-chunk however fast the thread runs.
        SyntheticPocketTts::holdFlowLMCall(SyntheticPocketTts::flowLMCalls() + 3);
        PocketTtsFrameStream frames = session.frames();
        ASSERT_TRUE(frames.next());
        ASSERT_TRUE(SyntheticPocketTts::waitForHeldFlowLMCall(std::chrono::minutes(1)));
        session.cancel();
        const int64_t steps = SyntheticPocketTts::flowLMCalls();
        session.enqueue("Hello again");  // dropped
        const Drained rest = drain(frames);
        EXPECT_FALSE(rest.error);
        EXPECT_LT(rest.frames.size(), 36u);
        EXPECT_EQ(SyntheticPocketTts::flowLMCalls(), steps);
        SyntheticPocketTts::holdFlowLMCall(0);
    }
}

TEST_F(PocketEngineTest, StatePlacementGivesTheSameFrameCounts) {
    auto m = manager(PocketTtsModelPlacement::aneState);
    m->initialize();
    const int64_t hello = eosStep(*m, "Hello world.");
    const S::SynthesisResult r = m->synthesizeDetailed("Hello world.");
    EXPECT_EQ(r.frameCount, hello + 5);
    const std::string longer = "The quick brown fox jumps over the lazy dog.";
    EXPECT_EQ(m->synthesizeDetailed(longer).frameCount, eosStep(*m, longer) + 3);

    PocketTtsSession session = m->makeSession(std::nullopt, 0.7f, 5);
    session.enqueue("Hello world.");
    session.enqueue("Hello world.");
    session.finish();
    const Drained d = drain(session.frames());
    EXPECT_FALSE(d.error);
    EXPECT_EQ(static_cast<int64_t>(d.frames.size()), 2 * (hello + 5));
    EXPECT_EQ(d.frames.back().utteranceIndex, 1);

    platform::process::OperatingSystemVersionOverride older({14, 0});
    expectError([&] { m->makeSession(); }, PocketTTSError::Kind::processingFailed,
                "PocketTTS \"ane-state\" placement requires a model runtime with state and multifunction models.");
}

}  // namespace
}  // namespace sonavex::testing
