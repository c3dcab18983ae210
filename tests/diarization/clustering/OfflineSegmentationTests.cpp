// Offline segmentation: windowing and sliding (also across batches), batching and pooled tensors, powerset
// decoding, chunk delivery, strided outputs and the refused outputs.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ml/Kernel.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineSegmentationProcessor.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/stages/StagesFixtures.hpp"

namespace sonavex {
namespace {

using platform::MLMultiArrayDataType;
using testsupport::MLBundleWriter;
using testsupport::MLFeatureSpec;
using Range = platform::MLMultiArrayShapeConstraint::SizeRange;

// Samples per window. The tests' 32000-sample step at 2.0 s per chunk means 16000 samples per
// second, so one window is 10 s.
constexpr int64_t W = 160000;

// Values lie in (0, 1] and are never zero, so zero padding past the end can be told apart from
// real audio.
std::vector<float> ramp(int64_t n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = static_cast<float>(i % 997 + 1) / 997.0f;
    return x;
}

// Window `start` of `audio` as the model must see it: W samples, zero past the end.
std::vector<float> expectedWindow(const std::vector<float>& audio, int64_t start) {
    // Any part of the window beyond the audio stays 0.
    std::vector<float> window(W, 0.0f);
    for (int64_t i = 0; i < W && start + i < static_cast<int64_t>(audio.size()); ++i) {
        window[static_cast<size_t>(i)] = audio[static_cast<size_t>(start + i)];
    }
    return window;
}

// Copies batch row b out of a [batch, 1, W] audio tensor.
std::vector<float> row(const platform::MLMultiArray& array, int64_t b) {
    std::vector<float> out(W);
    for (int64_t i = 0; i < W; ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.get({b, 0, i}));
    return out;
}

// Each test writes its models into its own temporary folder and runs with a default config that
// the test may change.
class OfflineSegmentationTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::registerStagesKernels(); }

    std::shared_ptr<platform::MLModel> stagesModel(const testsupport::StagesModelSet& set) {
        return platform::MLModel::load(set.writeSegmentation(folder.path()));
    }

    // Builds a model whose input accepts batches of 1 to 32 windows of W samples and whose output
    // declares 2 frames × 7 classes per window.
    std::shared_ptr<platform::MLModel> scriptedModel(const std::string& kernelId) {
        return platform::MLModel::load(
            MLBundleWriter(kernelId)
                .input(MLFeatureSpec::ranged("audio", MLMultiArrayDataType::float32, {1, 1, W},
                                             {Range{1, 32}, Range{1, 1}, Range{W, W}}))
                .output(MLFeatureSpec::array("segments", MLMultiArrayDataType::float32, {1, 2, 7}))
                .writeCompiled(folder.path(), "Scripted"));
    }

    platform::fs::TemporaryDirectory folder{"offline-segmentation"};
    OfflineDiarizerConfig config;
};

// A single sample still fills one whole window, padded with zeros. The kernel runs twice: once as
// a warm-up and once for the batch.
TEST_F(OfflineSegmentationTest, OneSampleIsOneZeroPaddedWindow) {
    testsupport::ScriptedKernel kernel("test.stages.scripted.one");
    kernel.then({{"segments", std::vector<float>(14, 0.0f)}});
    auto model = scriptedModel(kernel.id());
    const std::vector<float> audio = {0.75f};
    auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, config);
    ASSERT_EQ(kernel.callCount(), 2);  // warm-up, one batch
    const auto calls = kernel.calls();
    const auto& seen = calls[1].inputs.at("audio");
    EXPECT_EQ(seen, expectedWindow(audio, 0));
    EXPECT_EQ(output.numChunks, 1);
    EXPECT_EQ(output.numFrames, 2);
    EXPECT_EQ(output.numSpeakers, 3);
    // A 10 s window split into 2 output frames gives 5.0 s per frame.
    EXPECT_DOUBLE_EQ(output.frameDuration, 5.0);
    // Equal logits: class 0 (silence) wins, every class has probability 1/7.
    EXPECT_EQ(output.speakerWeights[0].values, std::vector<float>(6, 0.0f));
    EXPECT_NEAR(output.logProbs[0].at(0, 3), -std::log(7.0), 1e-6);
}

// Windows start every 32000 samples for as long as the start lies inside the 160000-sample audio:
// 0, 32000, …, 128000. That makes 5 windows, sent as one batch and zero-padded past the end.
TEST_F(OfflineSegmentationTest, FullWindowGivesFiveSlidingWindows) {
    testsupport::ScriptedKernel kernel("test.stages.scripted.five");
    kernel.then({{"segments", std::vector<float>(14, 0.0f)}})
        .then({{"segments", std::vector<float>(5 * 14, 0.0f)}}, {{"segments", {5, 2, 7}}});
    auto model = scriptedModel(kernel.id());
    const auto audio = ramp(W);
    auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, config);
    ASSERT_EQ(kernel.callCount(), 2);
    const auto call = kernel.calls()[1];
    EXPECT_EQ(call.shapes.at("audio"), (std::vector<int64_t>{5, 1, W}));
    const auto& seen = call.inputs.at("audio");
    for (int64_t b = 0; b < 5; ++b) {
        SCOPED_TRACE(b);
        std::vector<float> window(seen.begin() + b * W, seen.begin() + (b + 1) * W);
        EXPECT_EQ(window, expectedWindow(audio, b * 32000));
    }
    EXPECT_EQ(output.chunkOffsets, (std::vector<double>{0.0, 2.0, 4.0, 6.0, 8.0}));
}

// 33 × 32000 samples gives 33 window starts. The batch limit is 32, so the model sees a batch of
// 32 followed by a batch of 1.
TEST_F(OfflineSegmentationTest, ThirtyThreeWindowsRunAsTwoBatchesAndSlideAcrossThem) {
    testsupport::clearStagesKernelCalls();
    auto model = stagesModel({});
    const auto audio = ramp(33 * 32000);
    OfflineSegmentationProcessor processor;
    std::vector<int64_t> delivered;
    // The handler asks to stop after chunk 3. That only ends delivery; processing still continues
    // through every batch.
    auto output = processor.process(ArrayAudioSampleSource(audio), *model, config, [&](const SegmentationChunk& chunk) {
        delivered.push_back(chunk.chunkIndex);
        return chunk.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
    });
    const auto calls = testsupport::stagesKernelCalls("segmentation");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].shape, (std::vector<int64_t>{1, 1, W}));  // warm-up
    EXPECT_EQ(calls[1].shape, (std::vector<int64_t>{32, 1, W}));
    EXPECT_EQ(calls[2].shape, (std::vector<int64_t>{1, 1, W}));
    // Delivery stops after chunk 3; the result still holds all 33 chunks, numbered across batches.
    EXPECT_EQ(delivered, (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(output.numChunks, 33);
    ASSERT_EQ(output.chunkOffsets.size(), 33u);
    EXPECT_DOUBLE_EQ(output.chunkOffsets[32], 64.0);

    // The pooled tensors keep what the batches sent: the second batch's window slid on from the first batch's last.
    auto& pool = processor.memoryOptimizer();
    // After processing, the pool holds three buffers. Both batch-size keys below already exist, so
    // the count does not grow.
    EXPECT_EQ(pool.pooledBufferCount(), 3u);
    auto first = pool.getPooledBuffer("offline_segmentation_audio_32_160000", {32, 1, W}, MLMultiArrayDataType::float32);
    auto second = pool.getPooledBuffer("offline_segmentation_audio_1_160000", {1, 1, W}, MLMultiArrayDataType::float32);
    EXPECT_EQ(pool.pooledBufferCount(), 3u);  // both keys existed
    // Row 31 of the 32-window buffer and row 0 of the 1-window buffer hold consecutive windows,
    // which shows the sliding window carried on across the batch boundary.
    EXPECT_EQ(row(*first, 31), expectedWindow(audio, 31 * 32000));
    EXPECT_EQ(row(*second, 0), expectedWindow(audio, 32 * 32000));
}

// With a step ratio of 1.0 the step equals W, so 2W + 5 samples gives 3 back-to-back windows at 0,
// 10 and 20 s, and the last holds only 5 real samples.
TEST_F(OfflineSegmentationTest, StepRatioOneReadsEveryWindowAfresh) {
    testsupport::ScriptedKernel kernel("test.stages.scripted.step");
    kernel.then({{"segments", std::vector<float>(14, 0.0f)}})
        .then({{"segments", std::vector<float>(3 * 14, 0.0f)}}, {{"segments", {3, 2, 7}}});
    auto model = scriptedModel(kernel.id());
    const auto audio = ramp(2 * W + 5);
    config.segmentation.stepRatio = 1.0;
    auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, config);
    const auto calls = kernel.calls();
    const auto& seen = calls[1].inputs.at("audio");
    for (int64_t b = 0; b < 3; ++b) {
        EXPECT_EQ(std::vector<float>(seen.begin() + b * W, seen.begin() + (b + 1) * W), expectedWindow(audio, b * W));
    }
    EXPECT_EQ(output.chunkOffsets, (std::vector<double>{0.0, 10.0, 20.0}));
}

// Each frame decodes to the class with the highest score, ties going to the lower class, and each
// class maps to a fixed set of active slots. Class 2 is slot 1 alone, class 5 is slots 0 and 2,
// and indices above 7 clamp to 7, all three slots.
TEST_F(OfflineSegmentationTest, PowersetDecodingOfScoreRows) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::vector<float> weights;
    };
    const std::vector<Case> cases = {
        {"tie between 2 and 4 goes to 2", {0, 0, 3, 0, 3, 0, 0}, {0, 1, 0}},
        {"class 5", {0, 0, 0, 0, 0, 9, 0}, {1, 0, 1}},
        {"nine classes: class 8 clamps to 7", {0, 0, 0, 0, 0, 0, 0, 0, 5}, {1, 1, 1}},
        {"all NaN decodes as silence", {nan, nan, nan, nan, nan, nan, nan}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::StagesModelSet set;
        set.segmentationFrames = 4;
        set.segmentationClasses = static_cast<int64_t>(c.scores.size());
        set.fixedScores = c.scores;
        auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(ramp(100)), *stagesModel(set), config);
        ASSERT_EQ(output.numChunks, 1);
        EXPECT_EQ(output.logProbs[0].columns, set.segmentationClasses);
        for (int64_t f = 0; f < 4; ++f) {
            auto weights = output.speakerWeights[0].row(f);
            EXPECT_EQ(std::vector<float>(weights.begin(), weights.end()), c.weights);
        }
        // The all-NaN row is left out of the check that the log-probabilities sum to 1.
        if (!std::isnan(c.scores[0])) {
            double total = 0;
            for (float v : output.logProbs[0].row(0)) total += std::exp(static_cast<double>(v));
            EXPECT_NEAR(total, 1.0, 1e-5);
        }
    }
}

// A model whose output tensor is strided must decode to exactly the same log-probabilities and
// weights as one with a contiguous output.
TEST_F(OfflineSegmentationTest, StridedOutputDecodesLikeContiguousOne) {
    const auto audio = testsupport::renderDialogue(testsupport::standardDialogue(), 14.0);
    testsupport::StagesModelSet plain;
    auto expected = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *stagesModel(plain), config);
    testsupport::StagesModelSet strided;
    strided.stridedSegmentation = true;
    auto seen = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *stagesModel(strided), config);
    ASSERT_EQ(seen.numChunks, expected.numChunks);
    for (int64_t c = 0; c < seen.numChunks; ++c) {
        EXPECT_EQ(seen.logProbs[c], expected.logProbs[c]);
        EXPECT_EQ(seen.speakerWeights[c], expected.speakerWeights[c]);
    }
    // The dialogue's first turn is the low voice (slot 0) from 0.4 s; the second the high voice from 3.6 s.
    EXPECT_EQ(expected.speakerWeights[0].at(10, 0), 1.0f);
    EXPECT_EQ(expected.speakerWeights[0].at(45, 1), 1.0f);
}

TEST_F(OfflineSegmentationTest, ChannelHandlerStopsOnceTheStreamEnded) {
    auto channel = std::make_shared<platform::Channel<SegmentationChunk>>();
    // The handler forwards chunks while the channel is open and returns `stop` once the channel
    // has been cancelled.
    auto handler = channelChunkHandler(channel);
    SegmentationChunk chunk;
    EXPECT_EQ(handler(chunk), SegmentationChunkContinuation::proceed);
    channel->cancel();
    EXPECT_EQ(handler(chunk), SegmentationChunkContinuation::stop);
}

// A 12 s dialogue gives windows starting at 0, 2, 4, 6, 8 and 10 s, so 6 chunks. Passing a handler
// must not change the result.
TEST_F(OfflineSegmentationTest, HandlerlessRunsMatchAndCancellationStopsBetweenBatches) {
    const auto audio = testsupport::renderDialogue(testsupport::standardDialogue(), 12.0);
    auto model = stagesModel({});
    int delivered = 0;
    auto with = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, config,
                                                       [&](const SegmentationChunk&) {
                                                           ++delivered;
                                                           return SegmentationChunkContinuation::proceed;
                                                       });
    auto without = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, config);
    EXPECT_EQ(delivered, 6);
    ASSERT_EQ(without.numChunks, with.numChunks);
    for (int64_t c = 0; c < with.numChunks; ++c) EXPECT_EQ(without.speakerWeights[c], with.speakerWeights[c]);

    // A cancelled task gets the platform's cancellation error and no chunk.
    platform::CancellationToken token;
    token.cancel();
    platform::CancellationScope scope(token);
    delivered = 0;
    EXPECT_THROW(OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, config,
                                                        [&](const SegmentationChunk&) {
                                                            ++delivered;
                                                            return SegmentationChunkContinuation::proceed;
                                                        }),
                 platform::CancellationError);
    EXPECT_EQ(delivered, 0);
}

// W samples make a batch of 5 windows and 100 samples make a batch of 1. A rank-2 output counts as
// a single window, so it is accepted only for the 1-window batch.
TEST_F(OfflineSegmentationTest, RefusedOutputsAndInputs) {
    struct Case {
        const char* name;
        std::function<void(testsupport::StagesModelSet&)> change;
        int64_t samples;
        std::string description;  // empty: succeeds
    };
    const std::vector<Case> cases = {
        {"rank 4", [](auto& s) { s.segmentationRank = 4; }, 100,
         "Processing failed: Unexpected segmentation output shape [1, 100, 7, 1]"},
        {"smaller output batch", [](auto& s) { s.segmentationBatchDrop = 1; }, W,
         "Processing failed: Segmentation output holds 4 windows for a batch of 5"},
        {"rank 2 for five windows", [](auto& s) { s.segmentationRank = 2; }, W,
         "Processing failed: Segmentation output holds 1 windows for a batch of 5"},
        {"rank 2 for one window", [](auto& s) { s.segmentationRank = 2; }, 100, ""},
        {"log_probs output", [](auto& s) { s.segmentationOutputName = "log_probs"; }, 100, ""},
        {"no frames", [](auto& s) { s.segmentationFrames = 0; }, 100,
         "Processing failed: Segmentation output has no frames or classes: [1, 0, 7]"},
        {"no audio", [](auto&) {}, 0, "No speech detected in audio"},
    };
    // A case that succeeds must have an empty description and yield one chunk. A refused case must
    // throw exactly the listed description.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::StagesModelSet set;
        c.change(set);
        auto model = stagesModel(set);
        const auto audio = ramp(c.samples);
        try {
            auto output = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(audio), *model, config);
            EXPECT_TRUE(c.description.empty()) << "expected " << c.description;
            EXPECT_EQ(output.numChunks, 1);
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// No output of this model is a multi-array, so `process` fails. The error message lists the name
// of every available output.
TEST_F(OfflineSegmentationTest, OutputWithoutAnyArrayIsNamedInTheError) {
    platform::registerMLKernel("test.stages.scalarSegments", [](platform::MLKernelInvocation& call) {
        call.setOutput("segments", platform::MLFeatureValue::fromDouble(1.0));
        call.setOutput("score", platform::MLFeatureValue::fromDouble(2.0));
    });
    auto model = platform::MLModel::load(
        MLBundleWriter("test.stages.scalarSegments")
            .input(MLFeatureSpec::ranged("audio", MLMultiArrayDataType::float32, {1, 1, W},
                                         {Range{1, 32}, Range{1, 1}, Range{W, W}}))
            .output(MLFeatureSpec::scalar("segments", platform::MLFeatureType::double_))
            .output(MLFeatureSpec::scalar("score", platform::MLFeatureType::double_))
            .writeCompiled(folder.path(), "Scalar"));
    try {
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(ramp(10)), *model, config);
        FAIL() << "expected a throw";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(),
                  "Processing failed: Segmentation model missing expected multiarray output. Available: [\"score\", "
                  "\"segments\"]");
    }
}

}  // namespace
}  // namespace sonavex
