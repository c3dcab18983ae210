/*
 * Tests UnifiedRnntDecoder on hand-built encoder outputs, loading only the synthetic decoder and
 * joint models on CPU. The synthetic joint emits a frame's designed token only when the decoder
 * was last fed the token that frame names, so emitted sequences reveal whether decoder state
 * carries over between calls, survives empty ranges and is restored by reset. The tests also check
 * frame offsets in emissions, the per-frame symbol cap, confidence without a probability output,
 * and that out-of-range requests throw before any state changes.
 */
#include <gtest/gtest.h>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedRnntDecoder.hpp"
#include "tests/support/unified/SyntheticUnified.hpp"

namespace sonavex {
namespace {

using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::SyntheticUnified;
using testsupport::SyntheticUnifiedOptions;
using Emission = UnifiedRnntDecoder::Emission;

constexpr int64_t kUnifiedBlank = SyntheticUnified::blank;

struct Frame {
    // t is the frame, code the token to emit there, and before the token the decoder must last
    // have been fed for the emission to happen.
    int64_t t, code, before;
};

// An encoder output [1, 4, frames] holding designed frames; every other frame is silent.
std::shared_ptr<MLMultiArray> encoded(int64_t frames, const std::vector<Frame>& designed) {
    auto out = MLMultiArray::make({1, 4, frames}, MLMultiArrayDataType::float32);
    // Channel 0 holds -1 on every frame except the designed ones, marking them silent.
    for (int64_t t = 0; t < frames; ++t) out->set({0, 0, t}, -1);
    for (const auto& f : designed) {
        out->set({0, 0, f.t}, static_cast<double>(f.code));
        out->set({0, 1, f.t}, static_cast<double>(f.before));
    }
    return out;
}

class UnifiedDecoderTest : public ::testing::Test {
protected:
    // The folder holds no encoder (offline off, no streaming contexts), and withProb decides
    // whether the joint model also outputs a token probability; each variant gets its own folder.
    UnifiedRnntDecoder make(bool withProb = true) {
        SyntheticUnifiedOptions options;
        options.offline = false;
        options.streamingContexts.clear();
        options.withTokenProb = withProb;
        const auto folder = dir.path() / (withProb ? "p" : "np");
        SyntheticUnified::writeFolder(folder, options);
        platform::MLModelConfiguration cpu;
        cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
        return UnifiedRnntDecoder(MLModel::load(folder / "parakeet_unified_decoder.mlmodelc", cpu),
                                  MLModel::load(folder / "parakeet_unified_joint_decision_single_step.mlmodelc", cpu),
                                  UnifiedConfig::streaming(13, 13));
    }
    platform::fs::TemporaryDirectory dir{"unified-decoder"};
};

TEST_F(UnifiedDecoderTest, SplitCallsContinueWhereTheLastStopped) {
    // Each token is emitted only when the decoder was fed the token before it, so the state must carry over.
    const auto enc = encoded(26, {{3, 100, -2}, {7, 101, 100}, {12, 102, 101}, {13, 103, 102}, {20, 104, 103}});
    auto whole = make();
    // The fourth argument offsets the reported frames: frame 3 + 40 = 43 and frame 20 + 40 = 60;
    // confidence is 0.5 + 100 / 10000 = 0.51.
    const auto one = whole.decode(*enc, 0, 26, 40);
    ASSERT_EQ(one.size(), 5u);
    EXPECT_EQ(one[0], (Emission{100, 43, 0.5f + 100 / 10000.0f}));
    EXPECT_EQ(one[4].frame, 60);

    auto split = make();
    // Splitting at frame 13 puts tokens 102 and 103 on either side of the boundary, so the second
    // call succeeds only if the state fed with 102 carried over.
    auto first = split.decode(*enc, 0, 13, 40);
    const auto second = split.decode(*enc, 13, 26, 40);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, one);
    EXPECT_EQ(split.lastToken(), 104);
    // Channel 0 of the hidden state records the token fed before 104, which is 103.
    EXPECT_EQ(split.hState()->get(int64_t{0}), 103);  // the state before the last token was consumed
}

TEST_F(UnifiedDecoderTest, EmptyRangeKeepsStateAndLimitCapsSymbols) {
    auto decoder = make();
    const auto enc = encoded(6, {{1, 100, -2}, {2, 100, 100}, {4, 101, 100}});
    // An empty range emits nothing and leaves the decoder on the blank it started with.
    EXPECT_TRUE(decoder.decode(*enc, 1, 1, 0).empty());
    EXPECT_EQ(decoder.lastToken(), kUnifiedBlank);
    const auto out = decoder.decode(*enc, 0, 6, 0);
    // Frame 2 keeps choosing its token: ten emissions, then the next frame.
    ASSERT_EQ(out.size(), 12u);
    // Frame 2 asks for 100 after 100, so every emission re-enables it; the cap stops it after ten,
    // giving 1 + 10 + 1 = 12 emissions.
    for (size_t i = 1; i <= 10; ++i) EXPECT_EQ(out[i], (Emission{100, 2, 0.51f})) << i;
    EXPECT_EQ(out[11].token, 101);
    EXPECT_EQ(out[11].frame, 4);
}

TEST_F(UnifiedDecoderTest, ResetFeedsTheBlankAgainAndMissingProbabilityIsZero) {
    auto decoder = make(false);
    const auto start = encoded(4, {{0, 100, kUnifiedBlank}});
    ASSERT_EQ(decoder.decode(*start, 0, 4, 0).size(), 1u);
    // The first call fed 100, so frame 0, which needs the blank, no longer matches.
    EXPECT_TRUE(decoder.decode(*start, 0, 4, 0).empty());  // fed 100 now, not the blank
    decoder.reset();
    const auto again = decoder.decode(*start, 0, 4, 0);
    ASSERT_EQ(again.size(), 1u);
    // Without a probability output the confidence is 0.
    EXPECT_EQ(again[0], (Emission{100, 0, 0.0f}));
}

TEST_F(UnifiedDecoderTest, RangesOutsideTheOutputAreRefusedWithoutStateChange) {
    auto decoder = make();
    const auto enc = encoded(4, {{0, 100, -2}});
    // The end past the 4 frames, the negative start and the rank-2 array each throw, and the last
    // token stays the blank afterwards.
    EXPECT_THROW(decoder.decode(*enc, 0, 5, 0), ASRError);
    EXPECT_THROW(decoder.decode(*enc, -1, 2, 0), ASRError);
    EXPECT_THROW(decoder.decode(*MLMultiArray::make({4, 4}, MLMultiArrayDataType::float32), 0, 1, 0), ASRError);
    EXPECT_EQ(decoder.lastToken(), kUnifiedBlank);
}

}  // namespace
}  // namespace sonavex
