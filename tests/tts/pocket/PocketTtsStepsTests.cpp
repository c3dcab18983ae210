// Seeded noise, the key/value cache and its transformer steps, and Mimi decoding, on synthetic bundles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/pockettts/SyntheticPocketTts.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testing::caughtError;
using testsupport::SyntheticPocketTts;
using Kind = PocketTtsLayerKeys::ModelKind;

// Checks the PocketTTS synthesizer's building blocks against synthetic model bundles: the seeded
// noise generator against fixed reference values and a digest, the key/value cache's capacity
// checks, snapshot loading and deep cloning, conditioner prefill and flow-LM steps, output
// readers, Mimi decoder state, and the embedding and sequence builders. The fixture writes its
// bundles once per suite into a shared temporary folder, and each test loads the models it needs
// from there. expectProcessingFailed runs a call and checks that the error caughtError returns has
// the processingFailed kind and exactly the given detail text, so a reworded message fails these
// tests.
template <class F>
void expectProcessingFailed(F&& call, const std::string& detail) {
    if (auto e = caughtError<PocketTTSError>(std::forward<F>(call))) {
        EXPECT_EQ(e->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(e->detail(), detail);
    }
}

// ---- Noise --------------------------------------------------------------------------------------------------------

TEST(PocketTtsNoise, ReferenceVectors) {
    // Seed 0 must expand to this exact four-word state; every later check copies this generator so
    // each one starts from the same state.
    SeededRNG rng(0);
    EXPECT_EQ(rng.state(), (std::array<uint64_t, 4>{0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full,
                                                    0xF88BB8A8724C81ECull}));
    SeededRNG values = rng;
    // Raw 64-bit outputs of the first three steps after seeding.
    EXPECT_EQ(values.next(), 0x99EC5F36CB75F2B4ull);
    EXPECT_EQ(values.next(), 0xBF6E1F784956452Aull);
    EXPECT_EQ(values.next(), 0x1A5F849D4933E6E0ull);

    SeededRNG draws = rng;
    // Two bounded draws with a bound of 16777217; each result stays below it.
    EXPECT_EQ(draws.boundedDraw(16777217), 13334003u);
    EXPECT_EQ(draws.boundedDraw(16777217), 4806213u);
    SeededRNG units = rng;
    // The argument here is the smallest positive subnormal float, bit pattern 0x00000001; the
    // second draw passes 0.0f and continues from the same copy.
    EXPECT_NEAR(units.unitDraw(std::bit_cast<float>(0x00000001u)), 0.79476851f, 1e-7);
    EXPECT_NEAR(units.unitDraw(0.0f), 0.28647262f, 1e-7);

    SeededRNG noise = rng;
    // Only the first value of a temperature-1 frame is pinned, to five decimal places.
    EXPECT_NEAR(noise.noise(1.0f)[0], -0.15397f, 1e-5);

    // Temperature 0: silence, but the generator still moves by (at least) 64 values.
    SeededRNG cold = rng, counted = rng;
    // Every value of a temperature-0 frame must be exactly zero.
    for (float v : cold.noise(0.0f)) EXPECT_EQ(v, 0.0f);
    // Stepping a second copy 64 times and comparing states shows the cold frame consumed exactly
    // 64 raw values here.
    for (int i = 0; i < 64; ++i) counted.next();
    EXPECT_EQ(cold.state(), counted.state());

    // Each noise call advances its generator, so the inequality compares a's second frame with c's
    // first.
    SeededRNG a(42), b(42), c(43);
    EXPECT_EQ(a.noise(0.7f), b.noise(0.7f));
    EXPECT_NE(a.noise(0.7f), c.noise(0.7f));
}

// 300 frames of noise at temperature 0.7 from seed 42, every value's bits and the final state folded by FNV-1a. It
// holds the 2π constant, the lower bound of u1 and the bounded draw's rejection (about 75 rejections happen here):
// a change to any of them changes the digest.
TEST(PocketTtsNoise, ThreeHundredFramesMatchTheStoredDigest) {
    SeededRNG rng(42);
    // Starts from the 64-bit FNV-1a offset basis; fold mixes each value in low byte first and
    // multiplies by the 64-bit FNV prime after every byte.
    uint64_t digest = 0xcbf29ce484222325ull;
    const auto fold = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            digest ^= (v >> (8 * i)) & 0xff;
            digest *= 0x100000001b3ull;
        }
    };
    // Each float is folded by its bit pattern, so even a change in the last bit or in the sign of
    // a zero alters the digest.
    for (int frame = 0; frame < 300; ++frame)
        for (const float v : rng.noise(0.7f)) fold(std::bit_cast<uint32_t>(v));
    // Folding the final state as well catches a change in how many raw values the 300 frames
    // consumed.
    for (const uint64_t word : rng.state()) fold(word);
    EXPECT_EQ(digest, 0xd1baea31c71ebd5bull);
}

// ---- Key/value cache ----------------------------------------------------------------------------------------------

class PocketTtsSteps : public ::testing::Test {
protected:
    // Registers the synthetic kernels and writes every bundle once for the whole suite: a
    // conditioner and a flow LM, each written under a plain name and an _ane name, plus a Mimi
    // decoder.
    static void SetUpTestSuite() {
        folder_ = new platform::fs::TemporaryDirectory("pocket-steps");
        SyntheticPocketTts::registerKernels();
        SyntheticPocketTts::writeConditioner(folder_->path(), "cond", 2, false);
        SyntheticPocketTts::writeConditioner(folder_->path(), "cond_ane", 2, true);
        SyntheticPocketTts::writeFlowLM(folder_->path(), "flow", 2, false);
        SyntheticPocketTts::writeFlowLM(folder_->path(), "flow_ane", 2, true);
        SyntheticPocketTts::writeMimiDecoder(folder_->path(), false);
    }
    // Deletes the folder created in SetUpTestSuite and clears the pointer, so a later suite setup
    // starts over.
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // Bundles are compiled as name.mlmodelc inside the suite folder.
    static std::shared_ptr<MLModel> load(const std::string& name) { return MLModel::load(folder_->path() / (name + ".mlmodelc")); }
    static inline platform::fs::TemporaryDirectory* folder_ = nullptr;

    // Layer keys are discovered for each test from freshly loaded plain bundles, with 2 layers and
    // the step name as the last argument.
    const PocketTtsLayerKeys jointCond = PocketTtsLayerKeys::discover(*load("cond"), Kind::conditioner, 2, "cond_prefill");
    const PocketTtsLayerKeys jointFlow = PocketTtsLayerKeys::discover(*load("flow"), Kind::flowLM, 2, "flowlm_step");
};

TEST_F(PocketTtsSteps, PositionsAndCapacity) {
    // Both edge cases pass: 511 plus 1 and 0 plus 512 each reach exactly the 512-position
    // capacity.
    S::validateKVCacheCapacity(511, 1);
    S::validateKVCacheCapacity(0, 512);
    // Each pair fails with the same message: 512+1 and 0+513 overrun the capacity, while a
    // negative position or a negative request is rejected even though the sum fits.
    for (auto [p, n] : std::vector<std::pair<int64_t, int64_t>>{{512, 1}, {-1, 0}, {0, 513}, {3, -1}}) {
        expectProcessingFailed([&] { S::validateKVCacheCapacity(p, n); },
                               "PocketTTS KV cache capacity exceeded: position " + std::to_string(p) + ", requested " +
                                   std::to_string(n) + " additional position(s), capacity 512");
    }
    // A fresh two-layer state reports position 0, so every layer counter starts at zero.
    S::KVCacheState state = S::emptyKVCacheState(2, false);
    EXPECT_EQ(S::kvCachePosition(state), 0);
    // Layer 1 at 3.9 against layer 0 at 0 disagrees even after truncation.
    state.positions[1]->set(int64_t{0}, 3.9);
    expectProcessingFailed([&] { S::kvCachePosition(state); }, "PocketTTS KV cache layer positions are inconsistent");
    // Both layers now truncate to 3 (3.2 and 3.9), so they count as consistent and the position is
    // 3.
    state.positions[0]->set(int64_t{0}, 3.2);
    EXPECT_EQ(S::kvCachePosition(state), 3);  // truncated
    // NaN, infinity and a value far beyond any position are rejected; each replaces layer 0's
    // counter in turn.
    for (double bad : {std::nan(""), static_cast<double>(INFINITY), 1e12}) {
        state.positions[0]->set(int64_t{0}, bad);
        expectProcessingFailed([&] { S::kvCachePosition(state); }, "PocketTTS KV cache position counter is not a valid position");
    }
    // A default-constructed state has no position arrays at all.
    expectProcessingFailed([] { S::kvCachePosition(S::KVCacheState{}); }, "PocketTTS KV cache state has no position counters");
}

TEST_F(PocketTtsSteps, SnapshotsAndClones) {
    auto snapshot = std::make_shared<PocketTtsVoiceCacheSnapshot>();
    snapshot->cacheSeqLen = 2;
    for (int i = 0; i < 2; ++i) {
        // Each layer holds 4096 floats: keys, then values, each covering cacheSeqLen 2 positions
        // of 1024 floats; layer i stores k + 100·i at float k.
        std::vector<float> cache(2 * 2 * 1024);
        for (size_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<float>(k) + 100.0f * static_cast<float>(i);
        snapshot->layers.push_back({cache, 5});  // the counter follows the offset, not the length
    }
    for (bool split : {false, true}) {
        // Both layouts must take position 5 from the layer counters and create separate value
        // arrays only in the split layout.
        const S::KVCacheState s = S::kvCacheStateFromSnapshot(*snapshot, 2, split);
        EXPECT_EQ(S::kvCachePosition(s), 5);
        EXPECT_EQ(s.vCaches.has_value(), split);
        const MLMultiArray& keys = *s.caches[1];
        // Float 2047 is the last key of position 1 in layer 1, so 2047 + 100; float 2048 begins
        // position 2, which the snapshot does not cover, so it stays zero.
        EXPECT_EQ(keys.get(int64_t{2047}), 2047 + 100);
        EXPECT_EQ(keys.get(int64_t{2048}), 0);
        // In the joint layout the values sit in the same array after 512 positions of 1024 keys;
        // the first value, snapshot float 2048 + 100, lands at valueStart.
        const MLMultiArray& values = split ? *(*s.vCaches)[1] : keys;
        const int64_t valueStart = split ? 0 : 512 * 1024;
        EXPECT_EQ(values.get(valueStart), 2048 + 100);
        EXPECT_EQ(values.get(valueStart + 2048), 0);
    }
    // The seqLen check comes first: layer 0 is also emptied here, yet the error names the 513
    // positions.
    auto wrong = *snapshot;
    wrong.cacheSeqLen = 513;
    wrong.layers[0].cache.clear();
    expectProcessingFailed([&] { S::kvCacheStateFromSnapshot(wrong, 2, false); },
                           "voice snapshot seqLen 513 exceeds model capacity 512");
    // Asking for 6 layers from a 2-layer snapshot fails on the count.
    expectProcessingFailed([&] { S::kvCacheStateFromSnapshot(*snapshot, 6, false); },
                           "voice snapshot layer count 2 != model layer count 6");
    wrong = *snapshot;
    // One float short of 2 × 2 × 1024 is reported with both counts.
    wrong.layers[1].cache.pop_back();
    expectProcessingFailed([&] { S::kvCacheStateFromSnapshot(wrong, 2, false); },
                           "voice snapshot layer 1 has 4095 floats, expected 4096");

    // Clones are deep, keep each array's type and read odd layouts by their own strides.
    S::KVCacheState half;
    // A 4×5 float16 array over a 32-element buffer with row stride 8, so three padding elements
    // follow each row.
    std::vector<uint16_t> padded(4 * 8, 0);
    auto strided = MLMultiArray::make(padded.data(), {4, 5}, MLMultiArrayDataType::float16, {8, 1});
    // Flat index k receives k/2 through the strides, a value float16 holds exactly.
    for (int64_t k = 0; k < 20; ++k) strided->set(k, static_cast<double>(k) / 2);
    half.caches = {strided};
    half.vCaches = std::vector<S::MLMultiArrayPtr>{MLMultiArray::make({3}, MLMultiArrayDataType::float16)};
    half.positions = {MLMultiArray::make({1}, MLMultiArrayDataType::float32)};
    const S::KVCacheState copy = S::cloneKVCacheState(half);
    ASSERT_EQ(copy.caches[0]->dataType(), MLMultiArrayDataType::float16);
    // The clone matches element by element, stays float16 and owns a different buffer.
    EXPECT_EQ(copy.caches[0]->toFloatVector(), strided->toFloatVector());
    EXPECT_NE(copy.caches[0]->dataPointer(), strided->dataPointer());
    // Changing the source afterwards leaves the clone at 3/2 = 1.5, so the copy is deep.
    strided->set(int64_t{3}, 99);
    EXPECT_EQ(copy.caches[0]->get(int64_t{3}), 1.5);
    EXPECT_EQ(copy.vCaches->at(0)->dataType(), MLMultiArrayDataType::float16);
}

TEST_F(PocketTtsSteps, PrefillInBlocksOf256) {
    auto cond = load("cond");
    // Covers 0 positions, exactly one block of 256, and 300, which needs a second, partial block.
    for (int64_t n : {0, 256, 300}) {
        SCOPED_TRACE(n);
        S::KVCacheState state = S::emptyKVCacheState(2, false);
        std::vector<float> flat(static_cast<size_t>(n) * 1024);
        // Position p is filled with p + 1 across all of its 1024 floats.
        for (size_t k = 0; k < flat.size(); ++k) flat[k] = static_cast<float>(k / 1024 + 1);
        if (n == 300) flat.resize(299 * 1024 + 10);  // short input: the missing values are zero
        SyntheticPocketTts::resetKernelCounters();
        S::runCondPrefill(flat, n, state, *cond, jointCond);
        // Kernel calls equal ceil(n/256): none for 0, one for 256 and two for 300.
        EXPECT_EQ(SyntheticPocketTts::kernelCalls(), n == 0 ? 0 : (n + 255) / 256);
        EXPECT_EQ(S::kvCachePosition(state), n);
        if (n == 300) {
            // Index 0 of the first axis holds keys and index 1 values: position 298 ends with 299,
            // while position 299 keeps its 10 supplied values of 300 and is zero from element 10
            // on.
            EXPECT_EQ(state.caches[1]->get({0, 0, 298, 15, 63}), 299);
            EXPECT_EQ(state.caches[1]->get({1, 0, 299, 0, 9}), 300);
            EXPECT_EQ(state.caches[1]->get({1, 0, 299, 0, 10}), 0);
        }
    }
    S::KVCacheState full = S::emptyKVCacheState(2, false);
    full.positions[0]->set(int64_t{0}, 300);
    full.positions[1]->set(int64_t{0}, 300);
    // 300 positions already used plus 213 requested is 513, one past capacity.
    expectProcessingFailed([&] { S::runCondPrefill(std::vector<float>(213 * 1024), 213, full, *cond, jointCond); },
                           "PocketTTS KV cache capacity exceeded: position 300, requested 213 additional position(s), capacity 512");
}

TEST_F(PocketTtsSteps, FlowLMStepsAndTheLastPosition) {
    auto flow = load("flow");
    // The voice snapshot leaves the cache at 511, with one free position.
    const PocketTtsVoiceData voice = SyntheticPocketTts::voiceAt(2, 511);
    S::KVCacheState state = S::kvCacheStateFromSnapshot(*voice.cacheSnapshot, 2, false);
    const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.5f));
    // The step takes the last slot and yields 1024 transformer values and the synthetic model's
    // end logit of -10.
    const S::FlowLMStepResult r = S::runFlowLMStep(S::createNaNSequence(), bos, state, *flow, jointFlow);
    EXPECT_EQ(r.transformerOut->count(), 1024);
    EXPECT_EQ(r.eosLogit, -10.0f);
    EXPECT_EQ(S::kvCachePosition(state), 512);
    // A second step at 512 overflows by one.
    expectProcessingFailed([&] { S::runFlowLMStep(S::createNaNSequence(), bos, state, *flow, jointFlow); },
                           "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), capacity 512");
    // Without an end-logit key the step fails on the keys and names the flowlm_step outputs.
    PocketTtsLayerKeys noEos = jointFlow;
    noEos.eosLogit.reset();
    S::KVCacheState fresh = S::emptyKVCacheState(2, false);
    expectProcessingFailed([&] { S::runFlowLMStep(S::createNaNSequence(), bos, fresh, *flow, noEos); },
                           "flowlm_step layer keys missing transformer/eos outputs");
    // Renaming one position output to a name the model lacks is reported with that name.
    PocketTtsLayerKeys renamed = jointFlow;
    renamed.positionKeys[1] = "nope";
    expectProcessingFailed([&] { S::runFlowLMStep(S::createNaNSequence(), bos, fresh, *flow, renamed); },
                           "Missing flowlm_step position output: nope");
}

// "bos_emb" goes to the joint layout only: both bundles declare it as optional and record what they got.
TEST_F(PocketTtsSteps, BosEmbeddingOnlyInTheJointLayout) {
    using testsupport::MLBundleWriter;
    using testsupport::MLFeatureSpec;
    constexpr auto f32 = MLMultiArrayDataType::float32;
    for (bool split : {false, true}) {
        // A scripted kernel records every call's inputs, so the test can check which optional
        // inputs were passed.
        testsupport::ScriptedKernel kernel(split ? "test.pocket.recordSplit" : "test.pocket.recordJoint");
        MLBundleWriter w(kernel.id());
        w.input(MLFeatureSpec::array("sequence", f32, {1, 1, 32}));
        w.input(MLFeatureSpec::array("bos_emb", f32, {32}).makeOptional());
        w.input(MLFeatureSpec::array("position0", f32, {1}));
        w.output(MLFeatureSpec::array("new_position0", f32, {1}));
        w.output(MLFeatureSpec::array("hidden", f32, {1, 1, 1024}));
        w.output(MLFeatureSpec::array("eos", f32, {1, 1, 1}));
        if (split) {
            w.input(MLFeatureSpec::array("k_cache0", f32, {1, 512, 16, 64}));
            w.input(MLFeatureSpec::array("v_cache0", f32, {1, 512, 16, 64}));
            w.output(MLFeatureSpec::array("new_k_cache0", f32, {1, 512, 16, 64}));
            w.output(MLFeatureSpec::array("new_v_cache0", f32, {1, 512, 16, 64}));
        } else {
            w.input(MLFeatureSpec::array("cache0", f32, {2, 1, 512, 16, 64}));
            w.output(MLFeatureSpec::array("new_cache0", f32, {2, 1, 512, 16, 64}));
        }
        // Canned outputs: the position counter comes back as 1, and the cache outputs as zeros of
        // the matching size.
        std::map<std::string, std::vector<float>> outputs{
            {"new_position0", {1}}, {"eos", {0}}, {"hidden", std::vector<float>(1024)}};
        if (split) {
            outputs["new_k_cache0"] = outputs["new_v_cache0"] = std::vector<float>(512 * 1024);
        } else {
            outputs["new_cache0"] = std::vector<float>(2 * 512 * 1024);
        }
        kernel.then(outputs);
        auto model = MLModel::load(w.writeCompiled(folder_->path(), split ? "record_split" : "record_joint"));
        // Keys are built by hand rather than discovered; vCacheKeys is set only for the split
        // bundle, matching the state made below.
        PocketTtsLayerKeys keys;
        keys.cacheKeys = {split ? "new_k_cache0" : "new_cache0"};
        if (split) keys.vCacheKeys = std::vector<std::string>{"new_v_cache0"};
        keys.positionKeys = {"new_position0"};
        keys.transformerOut = "hidden";
        keys.eosLogit = "eos";
        S::KVCacheState state = S::emptyKVCacheState(1, split);
        S::runFlowLMStep(S::createNaNSequence(), S::createBosEmbedding(std::vector<float>(32, 1)), state, *model, keys);
        ASSERT_EQ(kernel.callCount(), 1);
        // bos_emb reaches the model only in the joint layout.
        EXPECT_EQ(kernel.calls()[0].inputs.count("bos_emb"), split ? 0u : 1u);
        // The returned counter of 1 becomes the state's position.
        EXPECT_EQ(S::kvCachePosition(state), 1);
    }
}

TEST_F(PocketTtsSteps, VoicePromptsAreCheckedBeforePrefill) {
    auto cond = load("cond");
    // The same conditioner model and keys fill both pairs of entries; the last field selects fast
    // prefill and is toggled below.
    S::PrefillModels models{cond.get(), &jointCond, cond.get(), &jointCond, true};
    PocketTtsVoiceData prompt;
    prompt.promptLength = 2;
    // 2047 floats, one short of the 2 × 1024 that promptLength 2 needs.
    prompt.audioPrompt.assign(1024 + 1023, 1.0f);
    const std::vector<float> bos(1024, 0.5f);
    SyntheticPocketTts::resetKernelCounters();
    for (bool fast : {true, false}) {
        models.useFastPrefill = fast;
        expectProcessingFailed([&] { S::prefillKVCache(prompt, {}, bos, models); },
                               "PocketTTS voice prompt holds 2047 floats, fewer than 2 frames of 1024");
    }
    // Both failures happen before any kernel runs.
    EXPECT_EQ(SyntheticPocketTts::kernelCalls(), 0);
    // A BOS vector must hold exactly 1024 floats.
    expectProcessingFailed([&] { S::prefillKVCache(prompt, {}, std::vector<float>(3), models); },
                           "bos_before_voice has 3 floats, expected 1024");
    // Without BOS a cloned voice is refused; only the start of the detail is fixed.
    if (auto e = caughtError<PocketTTSError>([&] { S::prefillKVCache(prompt, {}, std::nullopt, models); })) {
        EXPECT_TRUE(e->detail().starts_with("PocketTTS v1 cloned-voice prefill requires bos_before_voice constant."));
    }

    // A whole prompt: BOS-before-voice, the frames, then the text; the same with single steps.
    prompt.audioPrompt.push_back(1.0f);
    // Three text frames of 7.0 follow the voice.
    const std::vector<std::vector<float>> text(3, std::vector<float>(1024, 7.0f));
    for (bool fast : {true, false}) {
        models.useFastPrefill = fast;
        SyntheticPocketTts::resetKernelCounters();
        const S::KVCacheState s = S::prefillKVCache(prompt, text, bos, models);
        // Position 6 = 1 BOS + 2 prompt frames + 3 text frames.
        EXPECT_EQ(S::kvCachePosition(s), 6);
        // Fast prefill takes 2 kernel calls here, against 6 single steps, one per position.
        EXPECT_EQ(SyntheticPocketTts::kernelCalls(), fast ? 2 : 6);
        // The keys at position 0 hold the BOS value 0.5, position 2 holds the second prompt
        // frame's 1.0, and position 5 holds the last text frame's 7.0.
        EXPECT_EQ(s.caches[0]->get({0, 0, 0, 0, 0}), 0.5);
        EXPECT_EQ(s.caches[0]->get({0, 0, 2, 0, 0}), 1.0);
        EXPECT_EQ(s.caches[0]->get({0, 0, 5, 0, 0}), 7.0);
    }
    // No prompt at all: no BOS-before-voice needed, the text starts at 0.
    const S::KVCacheState bare = S::prefillKVCache(PocketTtsVoiceData{}, text, std::nullopt, models);
    EXPECT_EQ(S::kvCachePosition(bare), 3);
}

// ---- Reading outputs and Mimi decoding ----------------------------------------------------------------------------

TEST_F(PocketTtsSteps, OutputsAreReadByTypeAndStrides) {
    // A 2×4 float32 array over 16 floats with row stride 8; the padding stays -1 and must not
    // appear in the result.
    std::vector<float> paddedRows(2 * 8, -1.0f);
    auto strided = MLMultiArray::make(paddedRows.data(), {2, 4}, MLMultiArrayDataType::float32, {8, 1});
    for (int64_t k = 0; k < 8; ++k) strided->set(k, static_cast<double>(k));
    // readFloats returns the 8 logical values in index order and skips the padding.
    EXPECT_EQ(S::readFloats(*strided, 8, "x"), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
    auto half = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
    half->assign(std::vector<float>{0.5f, -2.0f, 3.0f});
    EXPECT_EQ(S::readFloatArray(*half, 3), (std::vector<float>{0.5f, -2.0f, 3.0f}));
    // Asking for more values than the array holds fails and names the array by the label passed
    // in.
    expectProcessingFailed([&] { S::readFloats(*half, 4, "flow decoder latent_final output"); },
                           "PocketTTS flow decoder latent_final output has 3 values, expected at least 4");
    // An int32 array is refused even though it has enough elements.
    expectProcessingFailed([] { S::readFloats(*MLMultiArray::make({40}, MLMultiArrayDataType::int32), 32, "latent"); },
                           "PocketTTS latent is not a float array");
    // The transformer output must hold at least 1024 values.
    expectProcessingFailed([] { S::reshapeToFlat(*MLMultiArray::make({1, 1, 1000}, MLMultiArrayDataType::float32), 1024); },
                           "PocketTTS flowlm_step transformer output has 1000 values, expected at least 1024");
}

TEST_F(PocketTtsSteps, MimiInitialStateAndFrames) {
    auto mimi = load("mimi_decoder");
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*mimi);

    // No state folder: zeros everywhere, and decoding works.
    const fs::path pack = folder_->path() / "pack";
    // The pack folder does not exist yet, so every state tensor comes back zero-filled.
    S::MimiState state = S::loadMimiInitialState(pack, keys);
    for (const auto& [name, tensor] : state.tensors)
        for (float v : tensor->toFloatVector()) EXPECT_EQ(v, 0.0f) << name;

    // One file of the right size, one a float short (ignored), and names that are not one safe component.
    const fs::path init = pack / "constants_bin/mimi_init_state";
    platform::fs::createDirectories(init);
    platform::fs::writeFile(init / "attn0_offset.bin", testsupport::floatBytes({5}));
    // conv0_prev needs 512 × 6 floats; this file has one fewer, so it is skipped and the tensor
    // stays zero.
    platform::fs::writeFile(init / "conv0_prev.bin", testsupport::floatBytes(std::vector<float>(512 * 6 - 1, 1)));
    platform::fs::writeFile(pack / "constants_bin/escape.bin", testsupport::floatBytes({9}));
    PocketTtsMimiKeys odd = keys;
    // The ../escape name would lead to constants_bin/escape.bin, which holds 9, yet it must stay
    // zero; the zero-sized shape must give an empty tensor.
    odd.stateShapes["../escape"] = {1};
    odd.stateShapes["empty"] = {0, 4};
    state = S::loadMimiInitialState(pack, odd);
    EXPECT_EQ(state.tensors.at("attn0_offset")->get(int64_t{0}), 5);
    EXPECT_EQ(state.tensors.at("conv0_prev")->get(int64_t{0}), 0);
    EXPECT_EQ(state.tensors.at("../escape")->get(int64_t{0}), 0);
    EXPECT_EQ(state.tensors.at("empty")->count(), 0);

    // Two frames: the second call gets exactly the arrays the first one returned.
    std::vector<float> latent(32);
    for (int k = 0; k < 32; ++k) latent[static_cast<size_t>(k)] = static_cast<float>(k);
    const std::vector<float> first = S::runMimiDecoder(latent, state, *mimi, keys);
    ASSERT_EQ(first.size(), 1920u);
    // Sample 33 of the 1920 reflects the attn0_offset counter of 5 loaded from the file.
    EXPECT_FLOAT_EQ(first[33], 0.25f + 5 * 0.001f);
    std::map<std::string, const void*> handedOver;
    // Records the buffer of each state input after the first frame, that is, the arrays that frame
    // returned.
    for (const auto& pair : keys.stateMapping) handedOver[pair.input] = state.tensors.at(pair.input)->dataPointer();
    const std::vector<float> second = S::runMimiDecoder(latent, state, *mimi, keys);
    // The counter has advanced to 6, so the state carries over between frames.
    EXPECT_FLOAT_EQ(second[33], 0.25f + 6 * 0.001f);
    const auto seen = SyntheticPocketTts::lastMimiInputs();
    // The second call must receive those very buffers.
    for (const auto& [input, pointer] : handedOver) EXPECT_EQ(seen.at(input), pointer) << input;

    // A state tensor the model expects but the state lacks is named in the error.
    state.tensors.erase("conv0_first");
    expectProcessingFailed([&] { S::runMimiDecoder(latent, state, *mimi, keys); }, "Mimi state missing tensor 'conv0_first'");
    // A latent needs at least 32 values.
    expectProcessingFailed([&] { S::runMimiDecoder(std::vector<float>(31), state, *mimi, keys); },
                           "PocketTTS latent holds fewer than 32 values");
}

TEST(PocketTtsBuilders, EmbeddingsAndSequences) {
    // Builds a 3-row text table with 1024 floats per row, a zero BOS vector and a tokenizer made
    // from an empty model.
    PocketTtsConstantsBundle constants{std::vector<float>(32, 0.0f), std::vector<float>(3 * 1024), SentencePieceTokenizer(std::string_view()), std::nullopt};
    // Row r is filled with r, so the first value of an embedding shows which row was used.
    for (size_t k = 0; k < constants.textEmbedTable.size(); ++k) constants.textEmbedTable[k] = static_cast<float>(k / 1024);
    // Token ids -1 and 3 lie outside rows 0 to 2 and are clamped.
    const auto e = S::embedTokens({-1, 1, 3}, constants);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].front(), 0.0f);  // clamped to the first row
    EXPECT_EQ(e[1].front(), 1.0f);
    EXPECT_EQ(e[2].front(), 2.0f);  // clamped to the last row
    EXPECT_EQ(e[2].size(), 1024u);
    EXPECT_TRUE(S::embedTokens({}, constants).empty());

    const auto nan = S::createNaNSequence();
    EXPECT_EQ(nan->shape(), (std::vector<int64_t>{1, 1, 32}));
    // The last of the 32 values has the bit pattern 0x7FC00000, the standard quiet NaN.
    EXPECT_EQ(std::bit_cast<uint32_t>(nan->data<float>()[31]), 0x7FC00000u);
    // A 40-value latent still yields a sequence whose index 31 comes from the latent.
    EXPECT_EQ(S::createSequenceFromLatent(std::vector<float>(40, 2.0f))->get(int64_t{31}), 2.0);
    EXPECT_EQ(S::createBosEmbedding(std::vector<float>(32, 3.0f))->shape(), (std::vector<int64_t>{32}));
}

}  // namespace
}  // namespace sonavex
