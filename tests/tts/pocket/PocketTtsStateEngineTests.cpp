// The `aneState` engine over the synthetic float16 state model.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/pocket/PocketTtsStateEngine.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/pockettts/SyntheticPocketTts.hpp"

namespace sonavex {
namespace {

using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testing::caughtError;
using testsupport::SyntheticPocketTts;
using Engine = PocketTtsStateEngine;
// Two layers, matching the bundle written in SetUpTestSuite. kElements is the engine's per-layer
// buffer length, which every snapshot buffer must match.
constexpr int64_t kLayers = 2;
constexpr int64_t kElements = Engine::bufferElements;

template <class F>
void expectStateFailed(F&& call, const std::string& detail) {
    if (auto e = caughtError<PocketTTSError>(std::forward<F>(call))) {
        EXPECT_EQ(e->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(e->detail(), detail);
    }
}

class PocketStateEngineTest : public ::testing::Test {
protected:
    // One temporary bundle and one kernel registration serve every test in the suite. The raw
    // pointer is freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        folder_ = new platform::fs::TemporaryDirectory("pocket-state");
        SyntheticPocketTts::writeStateBundle(folder_->path(), kLayers);
        SyntheticPocketTts::registerKernels();
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // Loads the same bundle twice, once per function, in the {prefill, generate} order.
    static PocketTtsStateModels models() {
        const auto bundle = folder_->path() / "pocket_state.mlmodelc";
        platform::MLModelConfiguration prefill, generate;
        prefill.functionName = "prefill";
        generate.functionName = "generate";
        return {MLModel::load(bundle, prefill), MLModel::load(bundle, generate)};
    }
    // Every layer gets all-zero half buffers, and the value buffers copy the key buffers. The
    // position is taken as given, so a NaN can be used to test validation.
    static Engine::Fp16Snapshot zeros(float position) {
        Engine::Fp16Snapshot s;
        s.kBuffers.assign(kLayers, std::vector<uint16_t>(kElements, 0));
        s.vBuffers = s.kBuffers;
        s.position = position;
        return s;
    }
    // Rows of 1024 values; text rows carry the marker the synthetic model counts.
    static std::vector<float> rows(int64_t n, bool text) {
        // Every value in row r is (r + 1) / 8. For example, row 298 holds 299/8 and row 299 holds
        // 300/8.
        std::vector<float> flat(static_cast<size_t>(n) * 1024);
        for (size_t k = 0; k < flat.size(); ++k) flat[k] = static_cast<float>(k / 1024 + 1) / 8.0f;
        if (text)
            for (int64_t r = 0; r < n; ++r) flat[static_cast<size_t>(r * 1024 + 1)] = SyntheticPocketTts::textMarker;
        return flat;
    }
    // A float16 state whose rows are padded (64 values in rows of 72), padding set to a sentinel.
    static std::shared_ptr<platform::MLState> paddedState(MLMultiArrayDataType type = MLMultiArrayDataType::float16) {
        std::map<std::string, std::shared_ptr<MLMultiArray>> tensors;
        for (int64_t i = 0; i < kLayers; ++i) {
            for (const char* prefix : {"k_cache", "v_cache"}) {
                // The float32 variant doubles the uint16 count so the same elements fit at four
                // bytes each. The deleter captured by the array owns the vector.
                auto* memory = new std::vector<uint16_t>(512 * 16 * 72 * (type == MLMultiArrayDataType::float16 ? 1 : 2), 0xFFFF);
                tensors[prefix + std::to_string(i)] =
                    MLMultiArray::make(memory->data(), {1, 512, 16, 64}, type, {512 * 16 * 72, 16 * 72, 72, 1},
                                       [memory](void*) { delete memory; });
            }
        }
        return std::make_shared<platform::MLState>(std::move(tensors));
    }
    static inline platform::fs::TemporaryDirectory* folder_ = nullptr;
};

TEST_F(PocketStateEngineTest, PrefillInBlocks) {
    Engine engine(models(), kLayers);
    engine.reset(zeros(600));
    engine.prefill({}, 0);  // nothing, not even the capacity check
    EXPECT_EQ(engine.position(), 600);
    // Prefill at position 600 would break capacity, so it is restarted from zero.
    engine.resetToZero();
    SyntheticPocketTts::resetKernelCounters();
    std::vector<float> flat = rows(300, false);
    // The data is cut to 299 full rows plus 4 values of row 299, while 300 positions are still
    // requested.
    flat.resize(299 * 1024 + 4);  // the rest of row 299 stays zero
    engine.prefill(flat, 300);
    // 300 rows take two kernel calls, so prefill runs in blocks.
    EXPECT_EQ(SyntheticPocketTts::kernelCalls(), 2);
    EXPECT_EQ(engine.position(), 300);
    const Engine::Fp16Snapshot s = engine.captureSnapshot();
    EXPECT_EQ(s.position, 300);
    // Element 1023 of position 298 is the last value of row 298 (299/8). The buffers hold 1024
    // half values per position.
    EXPECT_EQ(platform::halfBitsToFloat(s.kBuffers[1][298 * 1024 + 1023]), 299.0f / 8.0f);
    EXPECT_EQ(platform::halfBitsToFloat(s.vBuffers[0][299 * 1024 + 3]), 300.0f / 8.0f);
    // Row 299 keeps its 4 copied values; element 4 onward stays zero.
    EXPECT_EQ(s.kBuffers[0][299 * 1024 + 4], 0);
    // 300 + 213 = 513 is over the 512 capacity, while 212 would fit.
    expectStateFailed([&] { engine.prefill(rows(213, false), 213); },
                           "PocketTTS KV cache capacity exceeded: position 300, requested 213 additional position(s), capacity 512");
}

TEST_F(PocketStateEngineTest, GenerateUntilTheCacheIsFull) {
    Engine engine(models(), kLayers);
    engine.resetToZero();
    engine.prefill(rows(3, true), 3);
    const std::vector<float> bos(32, 0.5f), noise(32, 0.25f);
    std::vector<float> logits;
    std::vector<float> sequence = bos;
    // Each frame's latent is fed back as the next sequence.
    for (int step = 0; step < 5; ++step) {
        const Engine::Frame f = engine.generateFrame(sequence, noise);
        ASSERT_EQ(f.latent.size(), 32u);
        logits.push_back(f.eosLogit);
        sequence = f.latent;
    }
    // Each frame advances the position by one, so 3 prefill rows plus 5 frames end at 8.
    EXPECT_EQ(logits, (std::vector<float>{-10, -10, -10, 1, 1}));  // three text rows: end of speech at step 3
    EXPECT_EQ(engine.position(), 8);

    // From 511 exactly one frame fits, reaching 512, and the next frame exceeds capacity.
    engine.reset(zeros(511));
    EXPECT_NO_THROW(engine.generateFrame(bos, noise));
    EXPECT_EQ(engine.position(), 512);
    expectStateFailed([&] { engine.generateFrame(bos, noise); },
                           "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), capacity 512");
    engine.reset(zeros(std::nanf("")));
    expectStateFailed([&] { engine.generateFrame(bos, noise); }, "PocketTTS state position is not a valid position");
}

TEST_F(PocketStateEngineTest, SnapshotsRoundTrip) {
    Engine engine(models(), kLayers);
    engine.resetToZero();
    // Right after resetToZero every buffer is all zeros and the position is 0.
    const Engine::Fp16Snapshot empty = engine.captureSnapshot();
    EXPECT_EQ(empty.position, 0);
    for (const auto& b : empty.kBuffers) EXPECT_EQ(std::count(b.begin(), b.end(), 0), kElements);

    engine.prefill(rows(5, true), 5);
    engine.generateFrame(std::vector<float>(32, 1), std::vector<float>(32, 0));
    const Engine::Fp16Snapshot filled = engine.captureSnapshot();
    EXPECT_EQ(filled.position, 6);
    // resetToZero before reset proves the restore writes every buffer back, not just the ones that
    // changed.
    engine.resetToZero();
    engine.reset(filled);
    const Engine::Fp16Snapshot again = engine.captureSnapshot();
    EXPECT_EQ(again.kBuffers, filled.kBuffers);
    EXPECT_EQ(again.vBuffers, filled.vBuffers);
    EXPECT_EQ(again.position, 6);

    // A snapshot short of buffers is refused before anything is written.
    Engine::Fp16Snapshot shortOne = zeros(0);
    shortOne.vBuffers.pop_back();
    expectStateFailed([&] { engine.reset(shortOne); },
                           "PocketTTS state snapshot holds 2 key and 1 value buffers, expected 2");
    // The refused snapshot left the state untouched: the key buffers are still the filled ones and
    // the position is 6.
    EXPECT_EQ(engine.captureSnapshot().kBuffers, filled.kBuffers);
    EXPECT_EQ(engine.position(), 6);

    // A buffer of the wrong size is a StateError; earlier layers are written, the position stays.
    Engine::Fp16Snapshot wrong = zeros(1);
    wrong.vBuffers[1].pop_back();
    if (auto e = caughtError<Engine::StateError>([&] { engine.reset(wrong); })) {
        EXPECT_EQ(e->kind(), Engine::StateError::Kind::stateBufferMismatch);
        EXPECT_EQ(e->name(), "v_cache1");
    }
    EXPECT_EQ(engine.position(), 6);
}

TEST_F(PocketStateEngineTest, VoiceSnapshotsInHalfPrecision) {
    // Each layer stores 2 × 512 × 1024 floats. The first half, 0.5, becomes the key buffer and the
    // second half, −2, becomes the value buffer; the layer offset 17 becomes the position.
    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 512;
    for (int64_t i = 0; i < kLayers; ++i) {
        std::vector<float> cache(2 * 512 * 1024, 0.5f);
        std::fill(cache.begin() + 512 * 1024, cache.end(), -2.0f);
        voice.layers.push_back({cache, 17});
    }
    const Engine::Fp16Snapshot s = Engine::fp16Snapshot(voice, kLayers);
    EXPECT_EQ(s.position, 17);
    // 0.5 and −2 are exact in half precision, so the round trip can be compared with plain
    // equality.
    EXPECT_EQ(platform::halfBitsToFloat(s.kBuffers[1][kElements - 1]), 0.5f);
    EXPECT_EQ(platform::halfBitsToFloat(s.vBuffers[0][0]), -2.0f);

    expectStateFailed([&] { Engine::fp16Snapshot(voice, 6); }, "voice snapshot layer count 2 != model layer count 6");
    PocketTtsVoiceCacheSnapshot tooLong = voice;
    tooLong.cacheSeqLen = 513;
    expectStateFailed([&] { Engine::fp16Snapshot(tooLong, kLayers); }, "voice snapshot seqLen 513 exceeds capacity 512");
    PocketTtsVoiceCacheSnapshot shortLayer = voice;
    shortLayer.layers[1].cache.pop_back();
    // One float short of 2 × 512 × 1024 = 1048576 is rejected with both counts in the message.
    expectStateFailed([&] { Engine::fp16Snapshot(shortLayer, kLayers); },
                           "voice snapshot layer 1 has 1048575 floats, expected 1048576");
}

TEST_F(PocketStateEngineTest, PaddedBuffersAreWalkedThroughTheirStrides) {
    // Shape {1, 512, 16, 64} with strides 524288 = 512·16·64, 1024 = 16·64, 64 and 1 is row-major.
    // The padded strides 589824, 1152 and 72 are not, and a stride count that differs from the
    // rank is refused.
    EXPECT_TRUE(Engine::isContiguous({1, 512, 16, 64}, {524288, 1024, 64, 1}));
    EXPECT_FALSE(Engine::isContiguous({1, 512, 16, 64}, {589824, 1152, 72, 1}));
    EXPECT_FALSE(Engine::isContiguous({2, 3}, {3}));

    auto padded = paddedState();
    // Both engines run the same steps; the strided one writes into the padded state instead of its
    // own.
    Engine plain(models(), kLayers), strided(models(), kLayers, padded);
    for (Engine* e : {&plain, &strided}) {
        e->resetToZero();
        e->prefill(rows(4, true), 4);
    }
    std::vector<float> sequence(32, 0.5f);
    for (int step = 0; step < 6; ++step) {
        const auto a = plain.generateFrame(sequence, std::vector<float>(32, 0.1f));
        const auto b = strided.generateFrame(sequence, std::vector<float>(32, 0.1f));
        EXPECT_EQ(a.latent, b.latent);
        EXPECT_EQ(a.eosLogit, b.eosLogit);
        sequence = a.latent;
    }
    const auto snapshot = strided.captureSnapshot();
    EXPECT_EQ(snapshot.kBuffers, plain.captureSnapshot().kBuffers);
    strided.reset(snapshot);
    EXPECT_EQ(strided.captureSnapshot().vBuffers, snapshot.vBuffers);
    // The padding between rows is never written.
    padded->withMultiArray("k_cache1", [](MLMultiArray& b) {
        const uint16_t* data = b.data<uint16_t>();
        EXPECT_EQ(data[64], 0xFFFF);
        EXPECT_EQ(data[511 * 16 * 72 + 15 * 72 + 71], 0xFFFF);
    });
}

TEST_F(PocketStateEngineTest, SinglePrecisionStatesAreRefused) {
    Engine engine(models(), kLayers, paddedState(MLMultiArrayDataType::float32));
    // With float32 tensors the first buffer touched, k_cache0, is refused with
    // unsupportedStateLayout, and capturing a snapshot fails the same way.
    if (auto e = caughtError<Engine::StateError>([&] { engine.resetToZero(); })) {
        EXPECT_EQ(e->kind(), Engine::StateError::Kind::unsupportedStateLayout);
        EXPECT_EQ(e->name(), "k_cache0");
    }
    EXPECT_THROW(engine.captureSnapshot(), Engine::StateError);
}

}  // namespace
}  // namespace sonavex
