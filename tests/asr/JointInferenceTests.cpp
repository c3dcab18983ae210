/*
 * Exercises the joint-network path of TDT decoding. EncoderFrameView validates an encoder output
 * tensor and copies single frames, normalizeDecoderProjection reshapes a decoder output to [1,
 * 640, 1], and the extract helpers read typed joint outputs. The last test drives runJointPrepared
 * end to end against scripted joint models written under a temporary directory. Across those runs
 * it reuses one input provider and one set of output backings. Every error is checked by its
 * detail text through a helper that also requires the processingFailed kind.
 */
#include <gtest/gtest.h>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/TdtModelInference.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"
#include "tests/support/asr/TdtScriptedModels.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Runs body and returns the detail of the ASRError it throws, recording a failure if the kind is
// not processingFailed. A body that throws nothing yields "(no error)", so the mismatch shows up
// in the caller's comparison. Exceptions of any other type are not caught and escape the test.
std::string failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        return e.detail();
    }
    return "(no error)";
}

// Fills the array so that flat index i holds i, which lets copied values reveal exactly which
// positions were read.
std::shared_ptr<MLMultiArray> ramp(std::vector<int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto a = MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < a->count(); ++i) a->set(i, static_cast<double>(i));
    return a;
}

}  // namespace

// With hidden size 1024, [1, 1024, 188] resolves hidden to axis 1 and count to the requested 150.
// In [1, 188, 1024], 500 requested frames are capped at the 188 present.
TEST(EncoderFrameViewTest, LayoutsAndErrors) {
    EncoderFrameView hiddenMajor(ramp({1, 1024, 188}), 150, 1024);
    EXPECT_EQ(hiddenMajor.count, 150);
    EXPECT_EQ(hiddenMajor.timeAxis, 2);
    EXPECT_EQ(hiddenMajor.hiddenAxis, 1);
    EncoderFrameView frameMajor(ramp({1, 188, 1024}), 500, 1024);
    EXPECT_EQ(frameMajor.count, 188);
    EXPECT_EQ(frameMajor.timeAxis, 1);
    EncoderFrameView square(ramp({1, 8, 8}), 8, 8);
    // When both non-batch axes equal the hidden size, axis 1 is taken as hidden.
    EXPECT_EQ(square.hiddenAxis, 1);

    struct Case {
        std::shared_ptr<MLMultiArray> array;
        int64_t validLength;
        std::string detail;
    };
    // One case per rejection: wrong hidden size, batch 2, rank 2, a non-float32 type (reported by
    // its raw number) and zero valid frames.
    const std::vector<Case> cases{
        {ramp({1, 512, 188}), 188, "Encoder hidden size mismatch: [1, 512, 188], expected 1024"},
        {ramp({2, 1024, 188}), 188, "Unsupported batch dimension: 2"},
        {ramp({1024, 188}), 188, "Invalid encoder output shape: [1024, 188]"},
        {ramp({1, 1024, 188}, MLMultiArrayDataType::float16), 188, "Unsupported encoder output type: 65552"},
        {ramp({1, 1024, 188}), 0, "Encoder output has no frames"},
    };
    for (const auto& c : cases) {
        // Constructing the view is enough to throw; the temporary is discarded.
        EXPECT_EQ(failure([&] { EncoderFrameView(c.array, c.validLength, 1024); }), c.detail);
    }
}

// In the [1, 6, 5] ramp, hidden j at frame t holds 5*j + t, so frame 0 reads 0, 5, ..., 25 and
// frame 4 reads 4, 9, ..., 29.
TEST(EncoderFrameViewTest, CopiesFramesThroughStrides) {
    // [1, H, T] contiguous: frame t reads every T-th element.
    const int64_t H = 6, T = 5;
    EncoderFrameView view(ramp({1, H, T}), T, H);
    std::vector<float> out(H);
    // The last argument is the destination stride in floats; 1 writes densely.
    view.copyFrame(0, out.data(), 1);
    EXPECT_EQ(out, (std::vector<float>{0, 5, 10, 15, 20, 25}));
    view.copyFrame(4, out.data(), 1);
    EXPECT_EQ(out, (std::vector<float>{4, 9, 14, 19, 24, 29}));
    // Strided destination.
    std::vector<float> spaced(H * 3, -1.0f);
    // Stride 3 puts frame 1's values 1 + 5*j at indices 0, 3, ..., 15, and index 1 keeps its -1
    // fill.
    view.copyFrame(1, spaced.data(), 3);
    for (int64_t j = 0; j < H; ++j) EXPECT_EQ(spaced[static_cast<size_t>(j * 3)], 1 + 5 * j);
    EXPECT_EQ(spaced[1], -1.0f);
    // Only indices 0 to T-1 are accepted; both ends are refused with the index in the message.
    EXPECT_EQ(failure([&] { view.copyFrame(T, out.data(), 1); }), "Encoder frame index out of range: 5");
    EXPECT_EQ(failure([&] { view.copyFrame(-1, out.data(), 1); }), "Encoder frame index out of range: -1");

    // Padded rows ([1, T, H] with a row stride of 8) and a reversed time axis over caller memory.
    std::vector<float> storage(static_cast<size_t>(T * 8), 0.0f);
    // Each 8-float row holds t*100 + j in its first 6 slots and zeros in the padding, so a wrong
    // row stride would show up as zeros.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t j = 0; j < H; ++j) storage[static_cast<size_t>(t * 8 + j)] = static_cast<float>(t * 100 + j);
    // Wraps caller memory with explicit strides; a time stride of 8 skips the two padding floats
    // per row.
    auto padded = MLMultiArray::make(storage.data(), {1, T, H}, MLMultiArrayDataType::float32, {T * 8, 8, 1});
    EncoderFrameView paddedView(padded, T, H);
    paddedView.copyFrame(3, out.data(), 1);
    EXPECT_EQ(out, (std::vector<float>{300, 301, 302, 303, 304, 305}));
    // The base points at the last row and the time stride is -8, so time index 0 reads row 4
    // (400..405). The view reports timeBaseOffset 0 for this layout.
    auto reversed = MLMultiArray::make(storage.data() + (T - 1) * 8, {1, T, H}, MLMultiArrayDataType::float32,
                                       {T * 8, -8, 1});
    EncoderFrameView reversedView(reversed, T, H);
    reversedView.copyFrame(0, out.data(), 1);
    EXPECT_EQ(out, (std::vector<float>{400, 401, 402, 403, 404, 405}));
    EXPECT_EQ(reversedView.timeBaseOffset, 0);
}

TEST(DecoderProjectionTest, NormalizesBothLayouts) {
    for (auto shape : {std::vector<int64_t>{1, 1, 640}, std::vector<int64_t>{1, 640, 1}}) {
        auto projection = ramp(shape);
        // Both [1, 1, 640] and [1, 640, 1] come back as [1, 640, 1], with values in their original
        // order.
        auto out = TdtModelInference::normalizeDecoderProjection(*projection);
        EXPECT_EQ(out->shape(), (std::vector<int64_t>{1, 640, 1}));
        auto values = out->toFloatVector();
        for (int64_t i = 0; i < 640; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], static_cast<float>(i));
        // Into a prepared (padded) destination.
        auto destination = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
        // With a destination given, the function fills it and returns that same pointer.
        auto same = TdtModelInference::normalizeDecoderProjection(*projection, destination);
        EXPECT_EQ(same, destination);
        EXPECT_EQ(destination->get({0, 639, 0}), 639.0);
    }
    struct Case {
        std::shared_ptr<MLMultiArray> projection;
        std::shared_ptr<MLMultiArray> destination;
        std::string detail;
    };
    // The rejected inputs are a time axis of 2, rank 2, batch 2, a non-float32 type, hidden size
    // 320, and a destination shaped [1, 1, 640] instead of [1, 640, 1].
    const std::vector<Case> cases{
        {ramp({1, 2, 640}), nullptr, "Decoder projection time axis must be 1: [1, 2, 640]"},
        {ramp({1, 640}), nullptr, "Invalid decoder projection rank: [1, 640]"},
        {ramp({2, 1, 640}), nullptr, "Unsupported decoder batch dimension: 2"},
        {ramp({1, 1, 640}, MLMultiArrayDataType::float16), nullptr, "Unsupported decoder projection type: 65552"},
        {ramp({1, 1, 320}), nullptr, "Decoder projection hidden size mismatch: [1, 1, 320]"},
        {ramp({1, 1, 640}), ramp({1, 1, 640}), "Prepared decoder step shape mismatch: 1x1x640"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { TdtModelInference::normalizeDecoderProjection(*c.projection, c.destination); }),
                  c.detail);
    }
}

TEST(JointOutputReaders, TypesAndOrder) {
    auto ids = ramp({3}, MLMultiArrayDataType::int32);
    auto halves = ramp({3}, MLMultiArrayDataType::float16);
    platform::MLDictionaryFeatureProvider output({{"top_k_ids", ids}, {"top_k_logits", halves}});
    // Int32 values come back widened to int64; an absent name gives an empty result rather than an
    // error.
    EXPECT_EQ(TdtModelInference::extractInt32Array(output, "top_k_ids"), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_FALSE(TdtModelInference::extractInt32Array(output, "missing"));
    // A type mismatch throws, and the message names the feature and the raw type number.
    EXPECT_EQ(failure([&] { TdtModelInference::extractFloat32Array(output, "top_k_logits"); }),
              "Expected Float32 for top_k_logits, got 65552");
    platform::MLDictionaryFeatureProvider wrongIds({{"top_k_ids", halves}});
    EXPECT_EQ(failure([&] { TdtModelInference::extractInt32Array(wrongIds, "top_k_ids"); }),
              "Expected Int32 for top_k_ids, got 65552");
}

TEST(JointNetworkTest, OneEvaluationAndMalformedOutputs) {
    platform::fs::TemporaryDirectory dir;
    const int64_t H = 16;
    // A single encoder frame scripted to emit token 7 with duration bin 2 and probability 0.5,
    // using hidden size 16.
    auto frames = makeTdtEncoderOutput({TdtFrame::emit(7, 2, 0.5f)}, H);
    EncoderFrameView view(frames, 1, H);
    auto encoderStep = ANEMemoryUtils::createAlignedArray({1, H, 1}, MLMultiArrayDataType::float32, true);
    auto decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
    ReusableJointInputProvider provider(encoderStep, decoderStep);
    // The provider exposes exactly these two inputs; any other name yields nothing.
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"decoder_step", "encoder_step"}));
    EXPECT_FALSE(provider.featureValue("other"));
    // 1x1x1 arrays that receive the joint's token, probability and duration outputs.
    auto backing = [](MLMultiArrayDataType t) { return ANEMemoryUtils::createAlignedArray({1, 1, 1}, t, true); };
    auto tokenId = backing(MLMultiArrayDataType::int32);
    auto prob = backing(MLMultiArrayDataType::float32);
    auto duration = backing(MLMultiArrayDataType::int32);
    // Each run uses a fresh TdtModelInference on frame 0. It passes encoderStep's data pointer and
    // axis-1 stride, so the frame is copied straight into the provider's input; backed=false
    // passes null backings.
    auto run = [&](const platform::MLModel& joint, bool topK, bool backed = true) {
        TdtModelInference inference;
        return inference.runJointPrepared(view, 0, joint, static_cast<float*>(encoderStep->dataPointer()),
                                          encoderStep->strides()[1], provider, backed ? tokenId : nullptr,
                                          backed ? prob : nullptr, backed ? duration : nullptr, topK);
    };

    {
        TdtBundleOptions o;
        o.withTopK = true;
        // The top-K table is keyed by token 7 and gives three ids with their logits.
        o.topKTable[7] = {{7, 8, 9}, {1.0f, 0.5f, 0.25f}};
        auto models = writeAndLoadTdtModels(dir.path() / "good", o);
        auto d = run(*models.joint, true);
        EXPECT_EQ(d.token, 7);
        EXPECT_EQ(d.probability, 0.5f);
        EXPECT_EQ(d.durationBin, 2);
        EXPECT_EQ(d.topKIds, (std::vector<int64_t>{7, 8, 9}));
        EXPECT_EQ(d.topKLogits, (std::vector<float>{1.0f, 0.5f, 0.25f}));
        // The outputs landed in the backings.
        EXPECT_EQ(tokenId->get(int64_t{0}), 7.0);
        EXPECT_EQ(duration->get(int64_t{0}), 2.0);
        auto plain = run(*models.joint, false);
        // Without topK, both top-K fields stay empty even though the model produces them.
        EXPECT_FALSE(plain.topKIds || plain.topKLogits);
    }
    {
        TdtBundleOptions o;
        // A two-element token output fails the shape check; this run uses no backings.
        o.tokenIdElements = 2;
        auto models = writeAndLoadTdtModels(dir.path() / "wide", o);
        EXPECT_EQ(failure([&] { run(*models.joint, false, false); }), "Joint decision returned unexpected tensor shapes");
    }
    {
        TdtBundleOptions o;
        o.topKIdsOnly = true;
        auto models = writeAndLoadTdtModels(dir.path() / "half", o);
        // With only top_k_ids present, requesting top-K fails, while a plain run still decodes
        // token 7.
        EXPECT_EQ(failure([&] { run(*models.joint, true); }),
                  "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        EXPECT_EQ(run(*models.joint, false).token, 7);
    }
    {
        TdtBundleOptions o;
        o.withTopK = true;
        // Three ids but two logits; the error reports both lengths.
        o.topKTable[7] = {{7, 8, 9}, {1.0f, 0.5f}};
        auto models = writeAndLoadTdtModels(dir.path() / "mismatch", o);
        EXPECT_EQ(failure([&] { run(*models.joint, true); }), "Joint decision top-K length mismatch: 3 vs 2");
    }
}
