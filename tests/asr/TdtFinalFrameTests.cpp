// A token the joint network produces in a last chunk is kept even when its duration runs to (or past) the last
// usable frame: the flush looks only at the final frames again, so a token that began earlier would be lost.
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/TdtDecoder.hpp"
#include "tests/support/asr/TdtScriptedModels.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;

TEST(TdtFinalFrame, ALastChunksFinalTokenIsEmittedWhereTheJointProducedIt) {
    constexpr int64_t kBlank = 8192, kH = 16, kToken = 41;
    platform::fs::TemporaryDirectory dir;
    const auto models = writeAndLoadTdtModels(dir.path());
    ASRConfig config;
    config.encoderHiddenSize = kH;

    struct Case {
        int64_t frame;          // where the token is produced, in a 12-frame window
        int64_t durationClass;  // its advance (the default bins map class n to n frames)
    };
    // The advance reaches T exactly (the case the flush never revisits), or runs past it.
    for (const Case c : {Case{9, 3}, Case{8, 4}, Case{10, 4}}) {
        std::vector<TdtFrame> frames(12, TdtFrame::blank(kBlank));
        // Like a trained joint, it does not repeat the token it was just fed.
        frames[static_cast<size_t>(c.frame)] = {{kToken, c.durationClass, 0.8f}, {{kToken, {kBlank, 1, 0.99f}}}};
        auto encoder = makeTdtEncoderOutput(frames, kH);
        for (bool isLast : {true, false}) {
            TdtDecoderState state(2);
            TdtDecodeOptions options;
            options.isLastChunk = isLast;
            options.globalFrameOffset = 500;
            auto h = TdtDecoderV3(config).decodeWithTimings(encoder, 12, 12, *models.decoder, *models.joint, state,
                                                           options);
            const std::string where = "frame " + std::to_string(c.frame) + " class " +
                                      std::to_string(c.durationClass) + (isLast ? " last" : " not last");
            if (isLast) {
                EXPECT_EQ(h.ySequence, (std::vector<int64_t>{kToken})) << where;
                EXPECT_EQ(h.timestamps, (std::vector<int64_t>{500 + c.frame})) << where;
                EXPECT_EQ(h.tokenDurations, (std::vector<int64_t>{c.durationClass})) << where;
                EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.8f})) << where;
                EXPECT_EQ(state.lastToken, kToken) << where;
                EXPECT_FALSE(state.timeJump) << where;
            } else {
                // Other windows are unchanged: the stream's next window continues from the carried time jump.
                EXPECT_TRUE(h.ySequence.empty()) << where;
                EXPECT_EQ(state.timeJump, c.frame + c.durationClass - 12) << where;
            }
        }
    }
}
