// Chunk generation on the synthetic `gpu` and `ane` packs, provisioned from the loopback hub.
#include <gtest/gtest.h>

#include <cmath>

#include "Sonavex/tts/pocket/PocketTtsModelStore.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/tts/pocket/PocketHubFixture.hpp"

namespace sonavex::testing {
namespace {

namespace S = PocketTtsSynthesizer;
using testsupport::SyntheticPocketTts;

// The store's models and names, held for one test.
struct Loaded {
    // Owned here because each run still calls repoDir() and voiceData() on the store after load()
    // returns.
    std::unique_ptr<PocketTtsModelStore> store;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsLayerKeys condKeys, flowKeys;
    std::optional<PocketTtsLayerKeys> prefillKeys;
    PocketTtsMimiKeys mimiKeys;
    S::ModelPtr cond, flow, decoder, mimi;

    // Passes the conditioning step model twice, as step and as prefill model, with prefill keys
    // only when the store supplied them; the struct holds pointers into this Loaded, so it must
    // not outlive it.
    S::ChunkModels models() const {
        return {{cond.get(), &condKeys, cond.get(), prefillKeys ? &*prefillKeys : nullptr, true},
                flow.get(), &flowKeys, decoder.get(), mimi.get(), &mimiKeys};
    }
};

// A run's frames in arrival order, its outcome, and any PocketTTSError caught instead of thrown,
// so a test can still count the frames made before the failure.
struct ChunkRun {
    std::vector<std::vector<float>> frames;
    S::ChunkOutcome outcome;
    std::optional<PocketTTSError> error;
};

// Parameterised by model placement, so every test below runs once on the gpu pack and once on the
// ane pack.
class PocketChunkTest : public PocketHubTest, public ::testing::WithParamInterface<PocketTtsModelPlacement> {
protected:
    Loaded load() {
        Loaded l;
        l.store = std::make_unique<PocketTtsModelStore>(PocketTtsLanguage::english, caller, PocketTtsPrecision::fp16,
                                                        GetParam());
        // Loading comes first so the keys and models read below come from a loaded store.
        l.store->loadIfNeeded();
        l.constants = l.store->constants();
        l.condKeys = l.store->condStepLayerKeys();
        l.prefillKeys = l.store->condPrefillStepLayerKeys();
        l.flowKeys = l.store->flowLMStepLayerKeys();
        l.mimiKeys = l.store->mimiDecoderKeys();
        l.cond = l.store->condStep();
        l.flow = l.store->flowlmStep();
        l.decoder = l.store->flowDecoder();
        l.mimi = l.store->mimiDecoder();
        return l;
    }

    // The step at which the synthetic flow LM sees end of speech: the normalised text's token count.
    int64_t eosStep(const Loaded& l, const std::string& text, bool mid = false) const {
        // The mid flag reaches normalizeText, so a mid-chunk text may normalise, and count,
        // differently.
        return static_cast<int64_t>(
            l.constants->tokenizer.encode(S::normalizeText(text, mid, PocketTtsLanguage::english).text).size());
    }

    ChunkRun run(const Loaded& l, const std::string& text, const PocketTtsVoiceData& voice, uint64_t seed = 42,
            S::StopCheck stop = {}) {
        S::ChunkRequest request;
        request.chunk = {text, false};
        request.constants = l.constants.get();
        request.voice = &voice;
        request.bosEmbedding = S::createBosEmbedding(l.constants->bosEmbedding);
        // A fresh generator and Mimi state per run make two runs with the same seed comparable
        // frame by frame.
        SeededRNG rng(seed);
        S::MimiState mimi = S::loadMimiInitialState(l.store->repoDir(), l.mimiKeys);
        ChunkRun r;
        try {
            r.outcome = S::generateChunk(request, l.models(), rng, mimi,
                                         [&](std::vector<float> samples, int64_t index) {
                                             // Frames must arrive with indices 0, 1, 2 and so on,
                                             // with no gaps or repeats.
                                             EXPECT_EQ(index, static_cast<int64_t>(r.frames.size()));
                                             r.frames.push_back(std::move(samples));
                                         },
                                         stop);
        } catch (const PocketTTSError& e) {
            // The outcome keeps its default value when generation throws.
            r.error = e;
        }
        return r;
    }
};

// With e text tokens, frames are e + tail, flow LM calls are one more, and conditioning ends at 3
// + e; for "Hello world." the tail is 5.
TEST_P(PocketChunkTest, EndOfSpeechAddsTheTail) {
    const Loaded l = load();
    const PocketTtsVoiceData voice = l.store->voiceData("narrator");
    for (const auto& [text, tail] : std::vector<std::pair<std::string, int64_t>>{
             {"Hello world.", 5}, {"The quick brown fox jumps over the lazy dog.", 3}}) {
        SCOPED_TRACE(text);
        const int64_t e = eosStep(l, text);
        // The tail must fit below the frame estimate, or the estimate's cap would cut it short and
        // hide the tail.
        ASSERT_LT(e + tail, S::estimateMaxFrames(text));
        SyntheticPocketTts::resetKernelCounters();
        const ChunkRun r = run(l, text, voice);
        ASSERT_FALSE(r.error) << r.error->what();
        EXPECT_EQ(r.outcome.eosStep, e);
        EXPECT_EQ(static_cast<int64_t>(r.frames.size()), e + tail);
        EXPECT_EQ(r.outcome.flowLMSteps, e + tail + 1);
        EXPECT_EQ(SyntheticPocketTts::flowLMCalls(), e + tail + 1);
        EXPECT_EQ(r.outcome.conditionedPosition, 3 + e);
        for (const auto& f : r.frames) EXPECT_EQ(f.size(), 1920u);
    }
}

// End of speech needs a logit above -4.0: exactly -4.0 is not it (the chunk runs to its estimate), the next float
// above is.
TEST_P(PocketChunkTest, EndOfSpeechNeedsALogitAboveTheThreshold) {
    const Loaded l = load();
    const std::string text = "Hello world.";
    const int64_t e = eosStep(l, text);
    const ChunkRun at = run(l, text, SyntheticPocketTts::voiceAt(6, 3, false, -4.0f));
    ASSERT_FALSE(at.error) << at.error->what();
    // A logit of exactly -4.0 is not end of speech, so the chunk runs all the way to
    // estimateMaxFrames.
    EXPECT_FALSE(at.outcome.eosStep);
    EXPECT_EQ(static_cast<int64_t>(at.frames.size()), S::estimateMaxFrames(text));
    const ChunkRun above = run(l, text, SyntheticPocketTts::voiceAt(6, 3, false, std::nextafter(-4.0f, 0.0f)));
    ASSERT_FALSE(above.error) << above.error->what();
    EXPECT_EQ(above.outcome.eosStep, e);
    EXPECT_LT(above.frames.size(), at.frames.size());
}

TEST_P(PocketChunkTest, CacheExhaustionAndEstimates) {
    const Loaded l = load();
    const std::string text = "Hello world.";
    const int64_t t = eosStep(l, text);
    // Conditioning ends at 490 and end of speech never comes: 22 frames, then the exhaustion error.
    const ChunkRun full = run(l, text, SyntheticPocketTts::voiceAt(6, 490 - t, true));
    ASSERT_TRUE(full.error);
    EXPECT_EQ(full.error->detail(),
              "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position "
              "490, capacity 512");
    EXPECT_EQ(full.frames.size(), 22u);

    // A one-word chunk conditioned to 100 without end of speech stops at its estimate without an error.
    const std::string word = "Hello";
    // Conditioning ends at 100, far from the 512 capacity, so the one-word estimate of 37 frames
    // is reached first and no error is raised.
    const ChunkRun estimate = run(l, word, SyntheticPocketTts::voiceAt(6, 100 - eosStep(l, word), true));
    EXPECT_FALSE(estimate.error);
    EXPECT_EQ(estimate.outcome.conditionedPosition, 100);
    EXPECT_EQ(estimate.frames.size(), 37u);
    EXPECT_FALSE(estimate.outcome.eosStep);
}

TEST_P(PocketChunkTest, SeedsAndStopping) {
    const Loaded l = load();
    const PocketTtsVoiceData voice = l.store->voiceData("narrator");
    // Runs a and b share seed 7 and must match; run c uses seed 8 and must differ.
    const ChunkRun a = run(l, "Hello world.", voice, 7), b = run(l, "Hello world.", voice, 7), c = run(l, "Hello world.", voice, 8);
    ASSERT_FALSE(a.frames.empty());
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_NE(a.frames, c.frames);

    int asked = 0;
    // The stop check returns true on its third call, so two frames are emitted before the chunk
    // reports it stopped.
    const ChunkRun stopped = run(l, "Hello world.", voice, 7, [&] { return ++asked > 2; });
    EXPECT_FALSE(stopped.error);
    EXPECT_TRUE(stopped.outcome.stopped);
    EXPECT_EQ(stopped.frames.size(), 2u);
    // Stopping leaves the frames made before it equal to those of the unstopped run with the same
    // seed.
    EXPECT_EQ(stopped.frames[1], a.frames[1]);
}

// Each test name ends in the placement's raw value.
INSTANTIATE_TEST_SUITE_P(Placements, PocketChunkTest,
                         ::testing::Values(PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane),
                         [](const auto& info) { return std::string(info.param.rawValue()); });

}  // namespace
}  // namespace sonavex::testing
