// Dual-decode arbitration must decode the whole recording even when the silence-aligned plan pulls its last start
// so far forward that the plan's last chunk ends before the recording does.
#include <gtest/gtest.h>

#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"
#include "tests/support/longaudio/FrameCodedRecognizer.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;

TEST(DualDecodeCoverage, ThePlansLastChunkEndingEarlyStillDecodesToTheEnd) {
    // 960 frames with a quiet stretch around frame 770, 40 frames before the last nominal start (810): plan A starts
    // its last chunk there, and that chunk (187 frames) ends at frame 957.
    constexpr int64_t kSamples = 960 * kCodedFrame;
    const auto audio = frameCodedRecording(kSamples, 765, 775);
    const auto truth = frameCodedTruth(kSamples, 765, 775);
    auto processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(audio));
    const auto plan = processor.silenceAlignedChunkStarts(239360, processor.strideSamples(239360), false);
    ASSERT_LT(plan.back().start + 239360, kSamples) << "the fixture no longer moves the last start early";

    for (bool dual : {false, true}) {
        auto script = std::make_shared<DecodeScript>();
        script->config.dualDecodeArbitration = dual;
        script->config.seamGapRepair = false;
        std::vector<double> progress;
        FrameCodedRecognizer recognizer(script);
        const auto result = processor.process(recognizer, std::chrono::steady_clock::now(),
                                              [&](double f) { progress.push_back(f); }, std::nullopt);
        std::vector<int64_t> ids;
        for (const auto& t : *result.tokenTimings) ids.push_back(t.tokenId);
        EXPECT_EQ(ids, truth) << "dual " << dual << ": " << ids.size() << " of " << truth.size() << " tokens";
        // Exactly one window flushes the decoder, and it is the one that reaches the recording's end.
        std::lock_guard lock(script->mutex);
        int64_t flushed = 0, lastEnd = 0, flushedEnd = -1;
        for (const auto& w : script->windows) {
            const int64_t end = w.globalFrameOffset * kCodedFrame + w.originalLength;
            lastEnd = std::max(lastEnd, end);
            if (w.isLastChunk) ++flushed, flushedEnd = end;
        }
        EXPECT_EQ(lastEnd, kSamples) << "dual " << dual;
        EXPECT_EQ(flushed, 1) << "dual " << dual;
        EXPECT_EQ(flushedEnd, kSamples) << "dual " << dual;
        ASSERT_FALSE(progress.empty());
        if (dual) {
            EXPECT_EQ(progress.back(), 1.0);
        }
    }
}
