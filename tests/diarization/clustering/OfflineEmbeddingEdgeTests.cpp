// Embedding extraction as the offline diarizer drives it: chunk frame timing (a zero frame duration, a mask that runs
// to the last frame) and chunks without rows or without slots.
#include <gtest/gtest.h>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineEmbeddingExtractor.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/stages/StagesFixtures.hpp"

namespace sonavex {
namespace {

constexpr int64_t F = 100;

SegmentationOutput oneChunk(FrameMatrix weights, double offset, double frameDuration) {
    SegmentationOutput out;
    out.numChunks = 1;
    out.numFrames = weights.rows;
    out.numSpeakers = weights.columns;
    out.frameDuration = frameDuration;
    out.chunkOffsets = {offset};
    out.speakerWeights = {std::move(weights)};
    return out;
}

FrameMatrix activeFrom(int64_t first) {
    FrameMatrix m(F, 3);
    for (int64_t f = first; f < F; ++f) m.row(f)[0] = 1.0f;
    return m;
}

TEST(OfflineEmbeddingEdges, FrameTimingAndEmptyChunks) {
    testsupport::registerStagesKernels();
    platform::fs::TemporaryDirectory folder("offline-embedding-edges");
    testsupport::StagesModelSet set;
    const OfflineEmbeddingExtractor extractor(platform::MLModel::load(set.writeFbank(folder.path())),
                                              platform::MLModel::load(set.writeEmbedding(folder.path())),
                                              PLDATransform(platform::MLModel::load(set.writePldaRho(folder.path())),
                                                            std::vector<double>(128, 1.0)),
                                              OfflineDiarizerConfig{});
    const auto audio = testsupport::renderVoice(testsupport::Voice::low, 20.0);
    struct Case {
        const char* name;
        double frameDuration;
        double start, end;
    };
    // A mask that runs to the last frame ends at offset + F × frameDuration; a zero frame duration means
    // window / frames.
    for (const Case& c : {Case{"0.1 s frames", 0.1, 2.0 + 6.0, 2.0 + 10.0}, Case{"zero frame duration", 0.0, 8.0, 12.0}}) {
        SCOPED_TRACE(c.name);
        const auto records = extractor.extractEmbeddings(audio, oneChunk(activeFrom(60), 2.0, c.frameDuration));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].endFrame, F - 1);
        EXPECT_NEAR(records[0].startTime, c.start, 1e-9);
        EXPECT_NEAR(records[0].endTime, c.end, 1e-9);
    }

    // Kernel calls of one extraction, warm-up included.
    auto callsOf = [&](const SegmentationOutput& segmentation) {
        testsupport::clearStagesKernelCalls();
        EXPECT_TRUE(extractor.extractEmbeddings(audio, segmentation).empty());
        return std::pair(testsupport::stagesKernelCalls("fbank").size(), testsupport::stagesKernelCalls("embedding").size());
    };
    const auto noRows = callsOf(oneChunk(FrameMatrix(0, 3), 0.0, 0.1));    // ignored before any audio is read
    const auto noSlots = callsOf(oneChunk(FrameMatrix(F, 0), 0.0, 0.1));   // read and run through the filter bank
    EXPECT_EQ(noSlots.first, noRows.first + 1);
    EXPECT_EQ(noSlots.second, noRows.second);
}

}  // namespace
}  // namespace sonavex
