// The chunk segmentation step: input padding and cutting, powerset decoding (ties, class 5, silence), strided
// outputs and refused output shapes.
#include <gtest/gtest.h>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"
#include "Sonavex/diarization/clustering/SegmentationProcessor.hpp"
#include "tests/support/vad/VadFixtures.hpp"

namespace sonavex {
namespace {

using Frames = std::vector<std::vector<float>>;

// The segmentation kernel is registered before the compiled bundle written into `folder` is
// loaded.
std::shared_ptr<platform::MLModel> load(const testsupport::SegmentationTestBundle& bundle,
                                        const platform::fs::TemporaryDirectory& folder) {
    testsupport::registerSegmentationKernel();
    return platform::MLModel::load(bundle.writeCompiled(folder.path()));
}

// Scores of one frame: `winner` gets 0.9, the rest small distinct values.
std::vector<float> frame(int winner) {
    std::vector<float> scores = {0.1f, 0.05f, 0.02f, 0.03f, 0.04f, 0.01f, 0.06f};
    scores[static_cast<size_t>(winner)] = 0.9f;
    return scores;
}

// The seven powerset classes map to three speakers: class 0 is silence, 1–3 are single speakers,
// and 4–6 are the pairs {0,1}, {0,2} and {1,2}. A tie goes to the lower class index.
TEST(SegmentationProcessor, DecodesEveryPowersetClass) {
    testsupport::SegmentationTestBundle bundle;
    bundle.chunkSize = 64;
    for (int c = 0; c < 7; ++c) bundle.frameScores.push_back(frame(c));
    bundle.frameScores.push_back({0.1f, 0.2f, 0.7f, 0.3f, 0.7f, 0.0f, 0.0f});  // tie of classes 2 and 4: class 2
    bundle.frameScores.push_back(std::vector<float>(7, 0.5f));              // all equal: class 0
    platform::fs::TemporaryDirectory folder("segmentation-classes");
    SegmentationProcessor processor;
    const auto result = processor.getSegments(std::vector<float>(64, 0.1f), *load(bundle, folder), 64);
    const Frames expected = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0},
                             {1, 0, 1}, {0, 1, 1}, {0, 1, 0}, {0, 0, 0}};
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0], expected);
    // The raw model output stays reachable through the feature provider under the name "segments".
    ASSERT_TRUE(result.featureProvider->featureValue("segments").has_value());
}

TEST(SegmentationProcessor, PadsShortChunksAndCutsLongOnes) {
    testsupport::SegmentationTestBundle bundle;
    bundle.chunkSize = 40;  // not a multiple of 16: the aligned input row is padded
    bundle.frameScores = {frame(0)};
    platform::fs::TemporaryDirectory folder("segmentation-audio");
    auto model = load(bundle, folder);
    SegmentationProcessor processor;
    // The test bundle echoes its audio input as "audio_echo", so this returns exactly what the
    // processor fed the model.
    auto seen = [&](const std::vector<float>& samples) {
        const auto result = processor.getSegments(samples, *model, 40);
        return result.featureProvider->featureValue("audio_echo")->multiArrayValue()->toFloatVector();
    };
    // 25 samples are zero-padded to the 40-sample chunk, 100 are cut to their first 40, and an
    // empty slice becomes 40 zeros.
    std::vector<float> shortSlice(25);
    for (size_t i = 0; i < shortSlice.size(); ++i) shortSlice[i] = static_cast<float>(i + 1);
    auto expected = shortSlice;
    expected.resize(40, 0.0f);
    EXPECT_EQ(seen(shortSlice), expected);

    std::vector<float> longSlice(100);
    for (size_t i = 0; i < longSlice.size(); ++i) longSlice[i] = static_cast<float>(i) * 0.5f;
    EXPECT_EQ(seen(longSlice), std::vector<float>(longSlice.begin(), longSlice.begin() + 40));
    EXPECT_EQ(seen({}), std::vector<float>(40, 0.0f));
}

TEST(SegmentationProcessor, ReadsPaddedRowsThroughTheirStrides) {
    testsupport::SegmentationTestBundle bundle;
    bundle.chunkSize = 16;
    bundle.rowStride = 16;  // the padding holds 1e9, which would win every argmax if read as data
    bundle.frameScores = {frame(5), frame(0), frame(6)};
    platform::fs::TemporaryDirectory folder("segmentation-strided");
    SegmentationProcessor processor;
    const auto result = processor.getSegments(std::vector<float>(16, 0.0f), *load(bundle, folder), 16);
    // Class 5 decodes to speakers 0 and 2, class 0 to silence, and class 6 to speakers 1 and 2.
    EXPECT_EQ(result.segments[0], (Frames{{1, 0, 1}, {0, 0, 0}, {0, 1, 1}}));
}

TEST(SegmentationProcessor, RefusesOutputsItCannotDecode) {
    struct Case {
        const char* what;
        int64_t classes;
        std::string dataType;
        std::vector<int64_t> shape;
    };
    // Each case must be refused with `processingFailed`: a class count other than 7, a rank-2
    // shape, an empty batch, or int32 scores.
    const Case cases[] = {
        {"eight classes", 8, "float32", {}},
        {"six classes", 6, "float32", {}},
        {"rank 2", 7, "float32", {2, 7}},
        {"empty batch", 7, "float32", {0, 2, 7}},
        {"int32 scores", 7, "int32", {}},
    };
    for (const auto& c : cases) {
        testsupport::SegmentationTestBundle bundle;
        bundle.chunkSize = 16;
        bundle.classes = c.classes;
        bundle.dataType = c.dataType;
        bundle.shapeOverride = c.shape;
        bundle.frameScores = {std::vector<float>(static_cast<size_t>(c.classes), 0.1f),
                              std::vector<float>(static_cast<size_t>(c.classes), 0.2f)};
        bundle.frameScores[1].back() = 5.0f;  // an argmax past class 6 for the eight-class case
        platform::fs::TemporaryDirectory folder("segmentation-bad");
        SegmentationProcessor processor;
        try {
            processor.getSegments(std::vector<float>(16, 0.0f), *load(bundle, folder), 16);
            ADD_FAILURE() << c.what << ": expected a throw";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed) << c.what;
        }
    }
}

TEST(SegmentationProcessor, MissingOutputIsReported) {
    testsupport::SegmentationTestBundle bundle;
    bundle.chunkSize = 16;
    // The bundle names its output "scores", so the expected "segments" output is absent.
    bundle.outputName = "scores";
    bundle.frameScores = {frame(1)};
    platform::fs::TemporaryDirectory folder("segmentation-missing");
    SegmentationProcessor processor;
    try {
        processor.getSegments(std::vector<float>(16, 0.0f), *load(bundle, folder), 16);
        FAIL() << "expected a throw";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.description(), "Processing failed: Missing segments output from segmentation model");
    }
}

}  // namespace
}  // namespace sonavex
