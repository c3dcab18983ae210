// Embedding extraction (mask rules, windows, similarity cache, span embedding, refused models) and the PLDA
// transform (batching, refused inputs and outputs, score).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineEmbeddingExtractor.hpp"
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

// These tests use 0.1 s frames, so a frame index times 0.1 is its offset in seconds within the
// chunk.
constexpr int64_t F = 100;  // segmentation frames per 10 s window

// One chunk's speaker weights: slot -> active frame range [first, last).
FrameMatrix weights(const std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>>& active) {
    // All weights start at zero. Only the listed ranges in the listed slots become 1.
    FrameMatrix m(F, 3);
    for (const auto& [slot, range] : active) {
        // The range is half-open: {10, 60} marks frames 10 to 59.
        for (int64_t f = range.first; f < range.second; ++f) m.row(f)[static_cast<size_t>(slot)] = 1.0f;
    }
    return m;
}

// Builds segmentation output with 100 frames of 0.1 s and 3 speaker slots per chunk. Offsets pair
// with chunks by position.
SegmentationOutput segmentation(std::vector<FrameMatrix> chunks, std::vector<double> offsets) {
    SegmentationOutput out;
    out.numChunks = static_cast<int64_t>(chunks.size());
    out.numFrames = F;
    out.numSpeakers = 3;
    out.frameDuration = 0.1;
    out.chunkOffsets = std::move(offsets);
    out.speakerWeights = std::move(chunks);
    return out;
}

// Each test gets freshly written filter-bank, embedding and PLDA test models in its own temporary
// folder.
class OfflineEmbeddingTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::registerStagesKernels();
        testsupport::StagesModelSet set;
        fbank = platform::MLModel::load(set.writeFbank(folder.path()));
        embedding = platform::MLModel::load(set.writeEmbedding(folder.path()));
        plda = platform::MLModel::load(set.writePldaRho(folder.path()));
        // Clears the kernel call log after loading, so call counts in a test start at zero.
        testsupport::clearStagesKernelCalls();
    }

    OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = {}) {
        // An extractor with 128 PLDA psi values of 1 and the given config.
        return OfflineEmbeddingExtractor(fbank, embedding, PLDATransform(plda, std::vector<double>(128, 1.0)), config);
    }
    // Number of logged calls to the named test kernel since the log was last cleared.
    static size_t calls(const char* kernel) { return testsupport::stagesKernelCalls(kernel).size(); }

    platform::fs::TemporaryDirectory folder{"offline-embedding"};
    std::shared_ptr<platform::MLModel> fbank, embedding, plda;
};

// The extractor reads its input shapes and its batch limit from the models' feature descriptions.
TEST_F(OfflineEmbeddingTest, ShapesResolvedFromTheModels) {
    auto e = extractor();
    EXPECT_EQ(e.fbankInputShape(), (std::vector<int64_t>{1, 1, 160000}));
    EXPECT_EQ(e.audioSampleCount(), 160000);
    EXPECT_EQ(e.weightInputShape(), (std::vector<int64_t>{1, 100}));
    EXPECT_EQ(e.weightFrameCount(), 100);
    EXPECT_EQ(e.modelBatchLimit(), 32);

    // With a ranged constraint, sanitizedShape takes each dimension's lower bound and lifts a 0 to
    // 1, giving {1, 7}. The dimension hint is the number of ranges, 2, and the element count falls
    // back to the given 589.
    platform::MLMultiArrayConstraint ranged;
    ranged.shapeConstraint.type = platform::MLMultiArrayShapeConstraint::Type::range;
    ranged.shapeConstraint.sizeRangeForDimension = {Range{0, 4}, Range{7, 9}};
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(ranged, {1, 589}), (std::vector<int64_t>{1, 7}));
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(ranged), 2);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(ranged, 589), 589);
    platform::MLMultiArrayConstraint flexible;
    // A 0 in a fixed shape is filled from the fallback shape: {1, 0} with {1, 589} becomes {1,
    // 589}.
    flexible.shape = {1, 0};
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(flexible, {1, 589}), (std::vector<int64_t>{1, 589}));
    flexible.shape = {3, 0};
    // With shape {3, 0}, the element count comes out as 3, not 589.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(flexible, 589), 3);
    // An empty constraint shape takes the fallback shape, with its 0 lifted to 1.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(std::vector<int64_t>{}, {0, 5}), (std::vector<int64_t>{1, 5}));
}

TEST_F(OfflineEmbeddingTest, MaskRulesAndWindows) {
    const auto audio = testsupport::renderVoice(testsupport::Voice::low, 12.0);
    {
        SCOPED_TRACE("one speaker, whole window: one record with times from its frames");
        // Slot 0 is active on frames 10 to 59. The start is 10 × 0.1 = 1.0 s, and the end is (59 +
        // 1) × 0.1 = 6.0 s, so endFrame is inclusive and endTime is the end of that frame.
        auto records = extractor().extractEmbeddings(audio, segmentation({weights({{0, {10, 60}}})}, {0.0}));
        ASSERT_EQ(records.size(), 1u);
        const auto& r = records[0];
        EXPECT_EQ(r.speakerIndex, 0);
        EXPECT_EQ(r.startFrame, 10);
        EXPECT_EQ(r.endFrame, 59);
        EXPECT_NEAR(r.startTime, 1.0, 1e-12);
        EXPECT_NEAR(r.endTime, 6.0, 1e-12);
        ASSERT_EQ(r.embedding256.size(), 256u);
        EXPECT_NEAR(r.embedding256[0], 1.0, 0.05);  // the low band carries the voice
        ASSERT_EQ(r.rho128.size(), 128u);
        // The test PLDA kernel doubles its input, so rho's first value is twice the embedding's
        // first value.
        EXPECT_NEAR(r.rho128[0], 2.0 * r.embedding256[0], 1e-6);
    }
    {
        SCOPED_TRACE("a chunk starting at the end of the audio yields nothing");
        testsupport::clearStagesKernelCalls();
        // An offset of 12.0 s equals the audio's length, so no samples remain for the window. Only
        // the warm-up call reaches the filter bank.
        auto records = extractor().extractEmbeddings(audio, segmentation({weights({{0, {0, 100}}})}, {12.0}));
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(calls("fbank"), 1u);  // the warm-up only
    }
    {
        SCOPED_TRACE("a short last window is zero-padded and still embedded");
        testsupport::clearStagesKernelCalls();
        // A window at 8 s has only 4 s of the 12 s audio left. It is still fed as a full 160000
        // samples, so the rest must be padding.
        auto records = extractor().extractEmbeddings(audio, segmentation({weights({{0, {0, 30}}})}, {8.0}));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(testsupport::stagesKernelCalls("fbank").back().shape, (std::vector<int64_t>{1, 1, 160000}));
    }
    {
        // A mask needs at least 0.2 × 100 = 20 active frames: 19 gives nothing, 20 gives one
        // record.
        SCOPED_TRACE("below 0.2 of the frames: no record, even with no minimum duration");
        OfflineDiarizerConfig config;
        config.embedding.minSegmentDurationSeconds = 0.0;
        EXPECT_TRUE(extractor(config).extractEmbeddings(audio, segmentation({weights({{0, {0, 19}}})}, {0.0})).empty());
        EXPECT_EQ(extractor(config).extractEmbeddings(audio, segmentation({weights({{0, {0, 20}}})}, {0.0})).size(), 1u);
    }
    {
        SCOPED_TRACE("overlap-free mask below minFrames falls back to the full mask");
        // Slot 0 active 0..50, slot 1 active 25..50: slot 0's clean mask holds 25 frames, slot 1's none.
        const auto chunk = weights({{0, {0, 50}}, {1, {25, 50}}});
        OfflineDiarizerConfig strict;
        strict.embedding.minSegmentDurationSeconds = 3.0;  // 30 frames
        // 25 clean frames fall short of 30, so slot 0 is embedded with its full mask (endFrame
        // 49). Slot 1 gets no record, its full mask being 25 frames.
        auto fallback = extractor(strict).extractEmbeddings(audio, segmentation({chunk}, {0.0}));
        ASSERT_EQ(fallback.size(), 1u);
        EXPECT_EQ(fallback[0].speakerIndex, 0);
        EXPECT_EQ(fallback[0].endFrame, 49);
        // Under the default minimum, the 25 clean frames are enough, so the record ends at frame
        // 24.
        auto clean = extractor().extractEmbeddings(audio, segmentation({chunk}, {0.0}));
        ASSERT_EQ(clean.size(), 1u);
        EXPECT_EQ(clean[0].endFrame, 24);
        OfflineDiarizerConfig overlapKept;
        overlapKept.embedding.excludeOverlap = false;
        // With overlap kept, both slots use their full masks and each yields a record.
        EXPECT_EQ(extractor(overlapKept).extractEmbeddings(audio, segmentation({chunk}, {0.0})).size(), 2u);
    }
    {
        SCOPED_TRACE("a NaN offset places the window by its index");
        // Chunk 0 has an empty mask and yields nothing. Chunk 1's NaN offset is replaced by a
        // start of 10.0 s, one 10 s window in.
        auto records = extractor().extractEmbeddings(audio, segmentation({weights({}), weights({{0, {0, 20}}})},
                                                                          {0.0, std::nan("")}));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].chunkIndex, 1);
        EXPECT_NEAR(records[0].startTime, 10.0, 1e-12);
    }
}

// Three chunks with identical slot-1 masks. A mask-similarity skip reuses an earlier embedding,
// but only within one filter-bank batch, since the cache is emptied between batches.
TEST_F(OfflineEmbeddingTest, SimilarityCacheLivesForOneFilterBankBatch) {
    const auto audio = testsupport::renderVoice(testsupport::Voice::high, 20.0);
    const auto seg = segmentation({weights({{1, {0, 60}}}), weights({{1, {0, 60}}}), weights({{1, {0, 60}}})},
                                  {0.0, 2.0, 4.0});
    struct Case {
        const char* name;
        OfflineDiarizerConfig::EmbeddingSkipStrategy strategy;
        int64_t batchSize;
        // The expected count excludes the warm-up call, hence the + 1 below.
        size_t embeddingCalls;  // without the warm-up
    };
    const std::vector<Case> cases = {
        {"none always embeds", OfflineDiarizerConfig::EmbeddingSkipStrategy::none(), 32, 3},
        {"threshold 0 reuses within the batch", OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.0f), 32, 1},
        {"identical masks reach 0.999", OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.999f), 32, 1},
        {"the cache is cleared after each batch", OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.0f), 1, 3},
        {"batches of two", OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.0f), 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDiarizerConfig config;
        config.embedding.skipStrategy = c.strategy;
        config.embedding.batchSize = c.batchSize;
        testsupport::clearStagesKernelCalls();
        auto records = extractor(config).extractEmbeddings(audio, seg);
        EXPECT_EQ(records.size(), 3u);
        EXPECT_EQ(calls("embedding"), c.embeddingCalls + 1);
        if (c.embeddingCalls == 1) {
            // A skipped chunk gets the cached embedding exactly, not a recomputed one.
            EXPECT_EQ(records[2].embedding256, records[0].embedding256);
        }
    }
}

// The profiling line goes to stderr only when something was embedded.
TEST_F(OfflineEmbeddingTest, EmptySegmentationWritesNoProfilingLine) {
    ::testing::internal::CaptureStderr();
    auto records = extractor().extractEmbeddings(std::vector<float>(16000, 0.0f), segmentation({}, {}));
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(err.find("[Profiling]"), std::string::npos);

    ::testing::internal::CaptureStderr();
    extractor().extractEmbeddings(testsupport::renderVoice(testsupport::Voice::low, 10.0),
                                  segmentation({weights({{0, {0, 100}}})}, {0.0}));
    const auto line = ::testing::internal::GetCapturedStderr();
    // One embedded chunk gives a line starting with the timing prefix and ending with one
    // filter-bank batch and one PLDA batch.
    EXPECT_EQ(line.rfind("[Profiling] Embedding timings: fbankTotal=", 0), 0u) << line;
    EXPECT_NE(line.find("batches(fbank=1, plda=1)\n"), std::string::npos) << line;
}

TEST_F(OfflineEmbeddingTest, SpanEmbedding) {
    // Low voice for the first 10 s and high voice from 10 s to 25 s.
    const auto audio = testsupport::renderDialogue({{testsupport::Voice::low, 0.0, 10.0}, {testsupport::Voice::high, 10.0, 25.0}}, 25.0);
    ArrayAudioSampleSource source(audio);
    auto e = extractor();
    // Longer than one window: only the first window, all-ones mask.
    EXPECT_EQ(e.embedSpan(source, 0.0, 20.0), e.embedSpan(source, 0.0, 10.0));
    auto high = e.embedSpan(source, 12.0, 14.0);
    ASSERT_EQ(high.size(), 256u);
    // The high voice shows up in the upper embedding values, here index 200.
    EXPECT_GT(high[200], 0.9f);
    // Past the end is cut at the end of the audio.
    EXPECT_EQ(e.embedSpan(source, 20.0, 1e300), e.embedSpan(source, 20.0, 25.0));
    struct Bad {
        double start, end;
        const char* description;
    };
    // A span is refused when nothing of it lies inside the audio: zero length, starting after the
    // 25 s end, or a NaN or infinite bound. Bounds print with one decimal and an "s", and
    // non-finite bounds print as "nan" and "inf".
    for (const Bad& bad : {Bad{3.0, 3.0, "Processing failed: embedSpan: empty span [3.0s, 3.0s)"},
                           Bad{30.0, 40.0, "Processing failed: embedSpan: empty span [30.0s, 40.0s)"},
                           Bad{std::nan(""), 1.0, "Processing failed: embedSpan: empty span [nans, 1.0s)"},
                           Bad{0.0, -std::numeric_limits<double>::infinity(),
                               "Processing failed: embedSpan: empty span [0.0s, -infs)"}}) {
        try {
            e.embedSpan(source, bad.start, bad.end);
            ADD_FAILURE() << "expected a throw for " << bad.description;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), bad.description);
        }
    }
}

TEST_F(OfflineEmbeddingTest, ModelsWithoutRequiredFeaturesAreRefused) {
    // The echo kernel copies an input array to a named output, which is enough to build models
    // with the wrong feature names.
    testsupport::registerStandardKernels();
    auto noWeights = platform::MLModel::load(
        MLBundleWriter("test.echo")
            .input(MLFeatureSpec::array("fbank_features", MLMultiArrayDataType::float32, {1, 2, 100}))
            .output(MLFeatureSpec::array("embedding", MLMultiArrayDataType::float32, {1, 2, 100}))
            .parameters(R"({"echo": {"embedding": "fbank_features"}})")
            .writeCompiled(folder.path(), "NoWeights"));
    auto noOutput = platform::MLModel::load(
        MLBundleWriter("test.echo")
            .input(MLFeatureSpec::array("audio", MLMultiArrayDataType::float32, {1, 1, 160000}))
            .output(MLFeatureSpec::array("features", MLMultiArrayDataType::float32, {1, 1, 160000}))
            .parameters(R"({"echo": {"features": "audio"}})")
            .writeCompiled(folder.path(), "NoOutput"));
    const PLDATransform transform(plda, std::vector<double>(128, 1.0));
    struct Case {
        std::shared_ptr<platform::MLModel> fbankModel, embeddingModel;
        const char* description;
    };
    // The constructor checks the feature names itself and throws modelNotLoaded naming the model
    // and the missing feature. Passing the embedding model as the filter bank fails on its missing
    // "audio" input.
    for (const auto& c : {Case{fbank, noWeights, "Model not loaded: Embedding (no multi-array input \"weights\")"},
                          Case{noOutput, embedding, "Model not loaded: FBank (no multi-array output \"fbank_features\")"},
                          Case{embedding, embedding, "Model not loaded: FBank (no multi-array input \"audio\")"}}) {
        try {
            OfflineEmbeddingExtractor(c.fbankModel, c.embeddingModel, transform, {});
            ADD_FAILURE() << "expected " << c.description;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

TEST_F(OfflineEmbeddingTest, PldaBatchesOf32AfterAWarmUp) {
    // A single psi value is enough here: phiParameters returns it unchanged.
    PLDATransform transform(plda, {1.0});
    std::vector<std::vector<float>> embeddings;
    for (int i = 0; i < 33; ++i) embeddings.push_back(std::vector<float>(256, static_cast<float>(i) / 33.0f));
    auto rows = transform.transform(embeddings);
    const auto seen = testsupport::stagesKernelCalls("pldaRho");
    // One warm-up call of 1 row, then 33 embeddings in a batch of 32 and a remainder of 1.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].shape, (std::vector<int64_t>{1, 256}));
    EXPECT_EQ(seen[1].shape, (std::vector<int64_t>{32, 256}));
    EXPECT_EQ(seen[2].shape, (std::vector<int64_t>{1, 256}));
    ASSERT_EQ(rows.size(), 33u);
    for (int i = 0; i < 33; ++i) {
        ASSERT_EQ(rows[i].size(), 128u);
        // The test kernel doubles each value, so row i holds 2 × i / 33.
        EXPECT_NEAR(rows[i][5], 2.0 * static_cast<float>(i) / 33.0f, 1e-6) << i;
    }
    EXPECT_EQ(transform.phiParameters(), std::vector<double>{1.0});

    testsupport::clearStagesKernelCalls();
    // Empty input returns an empty result, and the model is not called.
    EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
    // One 255-value row among 256-value rows refuses the whole batch.
    embeddings[20].pop_back();
    try {
        transform.transform(embeddings);
        FAIL() << "expected a throw";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Invalid configuration: Expected 256-dim embeddings, got 255");
    }
    try {
        // The single-embedding overload checks the length too, with the singular wording.
        transform.transform(std::vector<float>(3, 1.0f));
        FAIL() << "expected a throw";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Invalid configuration: Expected 256-dim embedding, got 3");
    }
    // Both refusals happen before any kernel call, since the log was cleared above.
    EXPECT_TRUE(testsupport::stagesKernelCalls().empty());  // nothing reached the model
}

// The PLDA output is checked for size and for finite values before rows are copied out.
TEST_F(OfflineEmbeddingTest, PldaOutputIsCheckedBeforeItIsRead) {
    testsupport::ScriptedKernel kernel("test.stages.scripted.rho");
    // The scripted kernel answers with 64 values in a {1, 64} array, half the 128 needed per row.
    kernel.then({{"rho", std::vector<float>(64, 1.0f)}}, {{"rho", {1, 64}}});
    auto shortRho = platform::MLModel::load(
        MLBundleWriter(kernel.id())
            .input(MLFeatureSpec::ranged("embeddings", MLMultiArrayDataType::float32, {1, 256}, {Range{1, 32}, Range{256, 256}}))
            .output(MLFeatureSpec::array("rho", MLMultiArrayDataType::float32, {1, 128}))
            .writeCompiled(folder.path(), "ShortRho"));
    try {
        PLDATransform(shortRho, {}).transform(std::vector<float>(256, 1.0f));
        FAIL() << "expected a throw";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Processing failed: PldaRho rho output holds 64 values, expected at least 128");
    }
    // A NaN in the second row: refused, never handed to VBx.
    std::vector<float> rhoValues(256, 0.5f);
    // Index 128 + 7 is the eighth value of row 1, so only the second row holds the NaN.
    rhoValues[128 + 7] = std::numeric_limits<float>::quiet_NaN();
    testsupport::ScriptedKernel nanKernel("test.stages.scripted.nanrho");
    nanKernel.then({{"rho", rhoValues}}, {{"rho", {2, 128}}});
    auto nanRho = platform::MLModel::load(
        MLBundleWriter(nanKernel.id())
            .input(MLFeatureSpec::ranged("embeddings", MLMultiArrayDataType::float32, {1, 256}, {Range{1, 32}, Range{256, 256}}))
            .output(MLFeatureSpec::array("rho", MLMultiArrayDataType::float32, {1, 128}))
            .writeCompiled(folder.path(), "NaNRho"));
    try {
        PLDATransform(nanRho, {}).transform(std::vector<std::vector<float>>(2, std::vector<float>(256, 1.0f)));
        FAIL() << "expected a throw";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Processing failed: PldaRho rho output row 1 holds a value that is not finite");
    }
}

// score is the cosine of two rho vectors. A zero vector scores 0 instead of dividing by zero.
TEST(PLDAScore, CosineOfRhoFeatures) {
    std::vector<double> a(128), b(128, 0.0);
    for (size_t i = 0; i < 128; ++i) a[i] = static_cast<double>(i % 7) - 3.0;
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    EXPECT_EQ(PLDATransform::score(a, b), 0.0);
    // 127-value vectors of ones score 0, not the cosine of 1 they would otherwise give.
    EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
    std::vector<double> negative = a;
    for (auto& v : negative) v = -v;
    // Opposite vectors score -1, so the range runs from -1 to 1.
    EXPECT_NEAR(PLDATransform::score(a, negative), -1.0, 1e-12);
}

}  // namespace
}  // namespace sonavex
