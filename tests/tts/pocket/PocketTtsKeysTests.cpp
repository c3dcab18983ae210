// Feature-name discovery of the transformer models and the Mimi decoder, on descriptions made in the test.
#include <gtest/gtest.h>

#include "Sonavex/tts/pocket/PocketTtsKeys.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

using platform::MLFeatureDescription;
using platform::MLFeatureType;
using platform::MLModelDescription;
using platform::MLMultiArrayConstraint;
using testing::caughtError;
using Kind = PocketTtsLayerKeys::ModelKind;
using Shape = std::vector<int64_t>;

// Shape given to every cache output in these descriptions. Discovery sorts array outputs into
// cache and position lists by shape, so any array of this shape counts as a cache: k_a and k_b
// below carry no number and still land in cacheKeys.
const Shape kCache{2, 1, 512, 16, 64};

// Builds a float32 multi-array feature with the given shape, leaving the constraint's third field
// empty. All the array inputs and outputs in this file come from here.
MLFeatureDescription array(const std::string& name, Shape shape) {
    MLFeatureDescription d;
    d.name = name;
    d.type = MLFeatureType::multiArray;
    d.multiArrayConstraint = MLMultiArrayConstraint{std::move(shape), platform::MLMultiArrayDataType::float32, {}};
    return d;
}
// A double-typed feature with no array constraint. Used to show that discovery skips non-array
// outputs even when their name looks like a cache.
MLFeatureDescription scalar(const std::string& name) {
    MLFeatureDescription d;
    d.name = name;
    d.type = MLFeatureType::double_;
    return d;
}

// Chainable builder over MLModelDescription. The by-name maps key on the name, so adding a name a
// second time replaces the earlier entry instead of adding one.
struct Description {
    MLModelDescription d;
    Description& out(const std::string& name, Shape shape) {
        d.outputDescriptionsByName[name] = array(name, std::move(shape));
        return *this;
    }
    Description& in(const std::string& name, Shape shape) {
        d.inputDescriptionsByName[name] = array(name, std::move(shape));
        return *this;
    }
};

// A `gpu` model: caches on odd new_cache numbers, positions on even ones.
Description gpuModel(int layers, bool flowLM) {
    // Layer i yields new_cache_{2i+1} with the cache shape and new_cache_{2i+2} with shape {1}.
    // For 6 layers that is new_cache_1 to new_cache_12, twelve outputs.
    Description m;
    for (int i = 0; i < layers; ++i) {
        m.out("new_cache_" + std::to_string(2 * i + 1), kCache);
        m.out("new_cache_" + std::to_string(2 * i + 2), {1});
    }
    // The flow-LM extras are the two shapes discovery looks for: [1, 1, 1024] becomes
    // transformerOut and [1, 1, 1] becomes eosLogit.
    if (flowLM) m.out("var_812", {1, 1, 1024}).out("var_1203", {1, 1, 1});
    return m;
}

// trailingNumber reads the ASCII digits that end a name. A name made only of digits counts ("12"
// gives 12). Non-ASCII digits give nullopt, and so does a 20-digit value too large for int64_t.
TEST(PocketTtsLayerKeys, NumberParsing) {
    const std::vector<std::pair<std::string, std::optional<int64_t>>> trailing{
        {"new_position7", 7}, {"var_1203", 1203}, {"logits", std::nullopt}, {"x١٢", std::nullopt},
        {"n99999999999999999999", std::nullopt}, {"12", 12}};
    for (const auto& [name, value] : trailing) EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(name), value) << name;
    // The expected layer indices match (N − 1) / 2 with C++ truncating division: 1 and 2 give 0, 3
    // gives 1, 5 gives 2, and 0 gives 0, not −1. Text after the number ("_x") is ignored and a
    // leading '+' is accepted. An empty number, a letter, the wrong prefix or an overflowing
    // number give nullopt.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> layers{
        {"new_cache_1", 0}, {"new_cache_2", 0}, {"new_cache_3", 1}, {"new_cache_5_x", 2}, {"new_cache_0", 0},
        {"new_cache_+7", 3}, {"new_cache_", std::nullopt}, {"new_cache_a", std::nullopt}, {"cache_3", std::nullopt},
        {"new_cache_99999999999999999999", std::nullopt}};
    for (const auto& [name, value] : layers) EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(name), value) << name;
}

// Keys are ordered by number, not by text. By text, new_cache_11 would sort before new_cache_3.
// This scheme has no separate value caches, so vCacheKeys stays unset.
TEST(PocketTtsLayerKeys, DiscoversByShapeInNumericOrder) {
    // The count 6 matches the six cache outputs. The last argument is only a label, which appears
    // in the error messages of the next test.
    const PocketTtsLayerKeys keys = PocketTtsLayerKeys::discover(gpuModel(6, true).d, Kind::flowLM, 6, "flowlm_step");
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1", "new_cache_3", "new_cache_5", "new_cache_7",
                                                         "new_cache_9", "new_cache_11"}));
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"new_cache_2", "new_cache_4", "new_cache_6", "new_cache_8",
                                                            "new_cache_10", "new_cache_12"}));
    EXPECT_FALSE(keys.vCacheKeys);
    EXPECT_EQ(keys.transformerOut, "var_812");
    EXPECT_EQ(keys.eosLogit, "var_1203");

    // The conditioner gets no flow-LM names even when the model has such outputs; non-arrays are skipped.
    Description cond = gpuModel(2, true);
    // With an expected count of 2, this scalar would make three caches if it were counted.
    // Discovery succeeding proves it is skipped.
    cond.d.outputDescriptionsByName["new_cache_99"] = scalar("new_cache_99");
    const auto condKeys = PocketTtsLayerKeys::discover(cond.d, Kind::conditioner, 2, "cond_prefill");
    EXPECT_FALSE(condKeys.transformerOut);
    EXPECT_FALSE(condKeys.eosLogit);

    // Outside the new_cache_ scheme, positions still order by trailing number (9 before 10), and
    // caches with no number order by their text.
    Description named;
    named.out("new_position10", {1}).out("new_position9", {1}).out("k_b", kCache).out("k_a", kCache);
    const auto n = PocketTtsLayerKeys::discover(named.d, Kind::conditioner, 2, "c");
    EXPECT_EQ(n.positionKeys, (std::vector<std::string>{"new_position9", "new_position10"}));
    EXPECT_EQ(n.cacheKeys, (std::vector<std::string>{"k_a", "k_b"}));  // keyless names by text

    // Several hidden-state or logit outputs: the smallest name.
    Description twice = gpuModel(1, true);
    // Adds a second hidden-state and a second logit output. The expectations show that the
    // lexicographically smallest name wins: "a_hidden" sorts before "var_812", and "var_1203"
    // sorts before "z_eos".
    twice.out("a_hidden", {1, 1, 1024}).out("z_eos", {1, 1, 1});
    const auto t = PocketTtsLayerKeys::discover(twice.d, Kind::flowLM, 1, "f");
    EXPECT_EQ(t.transformerOut, "a_hidden");
    EXPECT_EQ(t.eosLogit, "var_1203");
}

// Each case breaks exactly one check, so the error kind shows which check ran first: cache count,
// then position count, then flow-LM outputs. The assertions run only when caughtError yields an
// error object.
TEST(PocketTtsLayerKeys, DiscoveryErrorsInStepOrder) {
    using E = PocketTtsLayerKeys::DiscoveryError;
    // Six cache outputs against an expected 24 gives shapeMismatch, and the label appears in the
    // message.
    if (auto e = caughtError<E>([] { PocketTtsLayerKeys::discover(gpuModel(6, false).d, Kind::conditioner, 24, "cond_prefill"); })) {
        EXPECT_EQ(e->kind(), E::Kind::shapeMismatch);
        EXPECT_STREQ(e->what(), "PocketTTS layer-key discovery on cond_prefill: expected 24 cache outputs, found 6");
    }
    Description fewPositions = gpuModel(2, true);
    // new_cache_4 is layer 1's position. Removing it leaves 2 caches and 1 position, so the cache
    // count check still passes and the position check fails.
    fewPositions.d.outputDescriptionsByName.erase("new_cache_4");
    if (auto e = caughtError<E>([&] { PocketTtsLayerKeys::discover(fewPositions.d, Kind::flowLM, 2, "flowlm_step"); })) {
        EXPECT_EQ(e->kind(), E::Kind::positionMismatch);
        EXPECT_STREQ(e->what(), "PocketTTS layer-key discovery on flowlm_step: 2 cache outputs but 1 position outputs");
    }
    Description noEos = gpuModel(2, true);
    // Without var_1203 the transformer output is found but the EOS logit is not, and the message
    // reports each flag separately.
    noEos.d.outputDescriptionsByName.erase("var_1203");
    if (auto e = caughtError<E>([&] { PocketTtsLayerKeys::discover(noEos.d, Kind::flowLM, 2, "flowlm_step"); })) {
        EXPECT_EQ(e->kind(), E::Kind::missingFlowLMOutputs);
        EXPECT_STREQ(e->what(), "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    }
}

TEST(PocketTtsLayerKeys, FixedNeuralEngineScheme) {
    // aneKeys builds names from a fixed pattern with an index suffix and needs no description. It
    // fills separate key and value lists, so vCacheKeys is set.
    const auto keys = PocketTtsLayerKeys::aneKeys(2, Kind::flowLM);
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(keys.vCacheKeys, (std::vector<std::string>{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"new_position0", "new_position1"}));
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    EXPECT_EQ(keys.eosLogit, "is_eos");
    const auto cond = PocketTtsLayerKeys::aneKeys(0, Kind::conditioner);
    // With zero layers every list is empty, but vCacheKeys is still engaged, which the dereference
    // relies on. A conditioner gets no transformerOut.
    EXPECT_TRUE(cond.cacheKeys.empty() && cond.vCacheKeys->empty() && cond.positionKeys.empty());
    EXPECT_FALSE(cond.transformerOut);
}

TEST(PocketTtsMimiKeys, PairsByNameOrByShape) {
    // Same names: every state pairs with itself, in canonical order whatever the description's order.
    Description same;
    // latent is an input with no matching output. audio has the [1, 1, 1920] shape that the errors
    // test shows is required.
    same.in("latent", {1, 32}).out("audio", {1, 1, 1920});
    for (const char* name : {"conv0_prev", "attn0_cache", "upsample_partial", "custom_state"}) same.in(name, {1, 4}).out(name, {1, 4});
    const PocketTtsMimiKeys a = PocketTtsMimiKeys::discover(same.d);
    EXPECT_EQ(a.audioOutput, "audio");
    // Only the three canonical names are paired, and they come in the order upsample_partial,
    // attn0_cache, conv0_prev, not the map's alphabetical order. custom_state has no pair.
    EXPECT_EQ(a.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{
                                  {"upsample_partial", "upsample_partial"}, {"attn0_cache", "attn0_cache"}, {"conv0_prev", "conv0_prev"}}));
    // Names outside the canonical list keep their shape (for the initial state) but get no pairing.
    EXPECT_EQ(a.stateShapes.size(), 4u);
    // The four entries are the four state inputs. latent is left out.
    EXPECT_EQ(a.stateShapes.count("latent"), 0u);

    // Other names: paired by shape, each bucket in trailing-number order, each output used once.
    Description shaped;
    // The audio output is found by shape, so var_7 is accepted.
    shaped.in("latent", {1, 32}).out("var_7", {1, 1, 1920});
    shaped.in("attn0_cache", {2, 8}).in("attn1_cache", {2, 8}).in("attn0_offset", {1});
    // The [2, 8] bucket holds var_95 and var_100. In numeric order attn0_cache takes var_95 and
    // attn1_cache takes var_100; by text var_100 would come first. The [1] bucket gives
    // attn0_offset var_3, and var_4 stays unused.
    shaped.out("var_100", {2, 8}).out("var_95", {2, 8}).out("var_3", {1}).out("var_4", {1});
    const PocketTtsMimiKeys b = PocketTtsMimiKeys::discover(shaped.d);
    EXPECT_EQ(b.audioOutput, "var_7");
    EXPECT_EQ(b.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{
                                  {"attn0_cache", "var_95"}, {"attn0_offset", "var_3"}, {"attn1_cache", "var_100"}}));
}

TEST(PocketTtsMimiKeys, Errors) {
    using E = PocketTtsMimiKeys::DiscoveryError;
    Description noAudio;
    // The output is named audio but has shape [1, 1920], so it is not found. Only the shape
    // counts.
    noAudio.in("latent", {1, 32}).out("audio", {1, 1920});
    if (auto e = caughtError<E>([&] { PocketTtsMimiKeys::discover(noAudio.d); })) {
        EXPECT_EQ(e->kind(), E::Kind::missingAudioOutput);
        EXPECT_STREQ(e->what(), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    }
    Description unmatched;
    // Two [2, 8] state inputs share one [2, 8] output. attn0_cache takes var_1, and because each
    // output is used once, attn1_cache has nothing left.
    unmatched.out("audio", {1, 1, 1920}).in("attn0_cache", {2, 8}).in("attn1_cache", {2, 8}).out("var_1", {2, 8});
    if (auto e = caughtError<E>([&] { PocketTtsMimiKeys::discover(unmatched.d); })) {
        EXPECT_EQ(e->kind(), E::Kind::unmatchedStateInput);
        EXPECT_STREQ(e->what(), "PocketTTS Mimi decoder: no output of shape [2, 8] for state input 'attn1_cache'");
    }
}

}  // namespace
}  // namespace sonavex
