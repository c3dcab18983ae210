/*
 * Checks how ChunkProcessor lays recordings out into chunks: the chunk, stride and warmup sizes
 * per model version, regular and silence-aligned start plans, where speech ends, and when a warmup
 * prefix is wanted. Each test builds a processor over an in-memory sample array. Silence stands
 * for quiet and a sine from tone for loud passages, so every boundary the planner picks can be
 * predicted in samples.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"

using namespace sonavex;

namespace {
// Takes the samples by value and moves them into the source, so callers can pass temporaries.
ChunkProcessor processorOver(std::vector<float> samples) {
    return ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(std::move(samples)));
}
// A tone of the given amplitude over [from, to).
void tone(std::vector<float>& x, int64_t from, int64_t to, float amplitude) {
    // The loop also stops at the vector's end, so a range reaching past it writes only what fits;
    // the peak equals amplitude.
    for (int64_t i = from; i < to && i < static_cast<int64_t>(x.size()); ++i)
        x[static_cast<size_t>(i)] = amplitude * std::sin(0.05f * static_cast<float>(i));
}
}  // namespace

TEST(ChunkLayout, RecognizerRecordGeometry) {
    auto p = processorOver(std::vector<float>(10));
    // The v2 layout is 1280 samples shorter than the v3 one in both chunk and stride.
    EXPECT_EQ(p.chunkLayout(true, AsrModelVersion::v2), (ChunkLayout{238080, 206080, 1280, 0}));
    EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v3), (ChunkLayout{239360, 207360, 0, 0}));
    p.noMelWarmupPrefixFrames = 7;
    // The warmup prefix is 7 × 1280 = 8960 samples, given only for v3 with the flag false; v2, the
    // flag true and an unknown version all get zero.
    EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v3).warmupPrefixSamples, 8960);
    EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v2).warmupPrefixSamples, 0);
    EXPECT_EQ(p.chunkLayout(true, AsrModelVersion::v3).warmupPrefixSamples, 0);
    EXPECT_EQ(p.chunkLayout(false, std::nullopt).warmupPrefixSamples, 0);
    // Overlap capped at half a chunk, strides at least one frame.
    EXPECT_EQ(p.strideSamples(2560), 1280);
    EXPECT_EQ(p.strideSamples(1280), 1280);
}

TEST(ChunkLayout, RegularPlans) {
    auto p = processorOver(std::vector<float>(500000));
    // Starts step by the stride: 0, 206080, 412160. The last lies below 500000, so there are three
    // chunks.
    auto plan = p.regularChunkStarts(206080);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[1].start, 206080);
    EXPECT_EQ(plan[2].start, 412160);
    auto shortOne = processorOver(std::vector<float>(206080));
    // A recording exactly one stride long needs no second chunk under either planner.
    EXPECT_EQ(shortOne.regularChunkStarts(206080).size(), 1u);
    EXPECT_EQ(shortOne.silenceAlignedChunkStarts(238080, 206080, true).size(), 1u);
}

TEST(ChunkLayout, SpeechEnd) {
    std::vector<float> x(160000, 0.0f);
    tone(x, 0, 100000, 0.1f);
    auto p = processorOver(x);
    // Counted back from the end in whole frames: the frame [99840, 101120) still holds speech.
    EXPECT_EQ(p.speechEndSamples(), 160000 - 46 * 1280);
    // A recording with no speech reports its full length, and an empty one reports zero.
    EXPECT_EQ(processorOver(std::vector<float>(50000)).speechEndSamples(), 50000);
    EXPECT_EQ(processorOver({}).speechEndSamples(), 0);
}

TEST(ChunkLayout, SilenceAlignedPlansMoveToQuietPoints) {
    // Loud everywhere except a 0.2 s hole whose centre frame lies 1.5 s after the nominal boundary.
    const int64_t stride = 207360, chunk = 239360;
    std::vector<float> x(600000);
    tone(x, 0, 600000, 0.2f);
    // 162 stride frames plus 18 puts the quiet frame at sample 230400, and the hole spans 1600
    // samples on each side of it.
    const int64_t quietFrame = stride / 1280 + 18;  // +1.44 s
    for (int64_t i = quietFrame * 1280 - 1600; i < quietFrame * 1280 + 1600; ++i) x[static_cast<size_t>(i)] = 0;
    auto p = processorOver(x);
    auto aligned = p.silenceAlignedChunkStarts(chunk, stride, false);
    auto regular = p.regularChunkStarts(stride);
    ASSERT_EQ(aligned.size(), regular.size());
    EXPECT_EQ(aligned[1].start, quietFrame * 1280);
    // Later starts stay strictly increasing after the move.
    for (size_t i = 1; i < aligned.size(); ++i) EXPECT_GT(aligned[i].start, aligned[i - 1].start);
}

TEST(ChunkLayout, SilentRecordingTakesEarliestCandidates) {
    auto p = processorOver(std::vector<float>(700000));
    auto plan = p.silenceAlignedChunkStarts(239360, 207360, false);
    ASSERT_GE(plan.size(), 3u);
    // In silence the first boundary moves back to 143360, and the next lies one stride later:
    // 143360 + 207360 = 350720.
    EXPECT_EQ(plan[1].start, 143360);
    EXPECT_EQ(plan[2].start, 350720);
    EXPECT_EQ(plan.size(), p.regularChunkStarts(207360).size());
}

TEST(ChunkLayout, TinyChunksFallBackToStride) {
    auto p = processorOver(std::vector<float>(10000));
    // With a 7680-sample chunk, the starts fall on multiples of the 4000 stride: 0, 4000, 8000.
    auto plan = p.silenceAlignedChunkStarts(7680, 4000, false);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[1].start, 4000);
    EXPECT_EQ(plan[2].start, 8000);
    // 9000 samples over a 4500 stride give starts 0 and 4500 only, since a start at 9000 would lie
    // at the recording's end.
    auto clipped = processorOver(std::vector<float>(9000)).silenceAlignedChunkStarts(7680, 4500, false);
    ASSERT_EQ(clipped.size(), 2u);
    EXPECT_EQ(clipped[1].start, 4500);
}

TEST(ChunkLayout, WarmupPrefixWantedUnlessQuietFollows) {
    std::vector<float> x(20000, 0.0f);
    tone(x, 0, 5000, 0.3f);
    auto p = processorOver(x);
    EXPECT_TRUE(p.shouldUseWarmupPrefix(4000));   // speech right after the boundary
    EXPECT_FALSE(p.shouldUseWarmupPrefix(6000));  // 0.2 s of quiet follows
    EXPECT_TRUE(p.shouldUseWarmupPrefix(18000));  // too close to the end to see 0.2 s of quiet
    EXPECT_TRUE(p.shouldUseWarmupPrefix(20000));
    // A boundary past the recording's end scores zero energy.
    EXPECT_FLOAT_EQ(p.boundaryEnergyScore(30000, 1280), 0.0f);
}
