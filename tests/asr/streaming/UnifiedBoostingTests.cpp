/*
 * Checks custom vocabulary boosting on both unified engines, using synthetic CTC models for
 * rescoring and a synthetic unified folder for decoding. SetUp points XDG_DATA_HOME into a
 * temporary directory before asking CtcModels for its default cache path, so the CTC folder is
 * written and loaded there; TearDown restores the variable. The streaming test shows that text
 * decoded before boosting is kept, that rescored segments are cut only after 15 s of new audio,
 * and that finish flushes the pending tokens. The offline test shows that boosting leaves token
 * timings unchanged.
 */
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/streaming/unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedAsrManager.hpp"
#include "tests/support/ctc/SyntheticCtc.hpp"
#include "tests/support/unified/SyntheticUnified.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testsupport::SyntheticCtc;
using testsupport::SyntheticUnified;

using sonavex::testsupport::B;

class UnifiedBoostingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment variable must be set before defaultCacheDirectory is called, or the
        // cache path would fall outside the temporary directory.
        SyntheticCtc::registerKernels();
        previousData = platform::env::get("XDG_DATA_HOME");
        platform::env::set("XDG_DATA_HOME", (dir.path() / "data").string());
        const fs::path ctcFolder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
        SyntheticCtc::writeFolder(ctcFolder);
        ctcModels.emplace(CtcModels::loadDirect(ctcFolder));
        SyntheticUnified::writeFolder(dir.path() / "unified");
    }
    void TearDown() override {
        // Restoring or unsetting the variable keeps later tests from seeing the temporary path.
        if (previousData) {
            platform::env::set("XDG_DATA_HOME", *previousData);
        } else {
            platform::env::unset("XDG_DATA_HOME");
        }
    }
    platform::fs::TemporaryDirectory dir{"unified-boosting"};
    std::optional<std::string> previousData;
    std::optional<CtcModels> ctcModels;
};

TEST_F(UnifiedBoostingTest, StreamingSegmentsAreCutAfterFifteenSecondsAtAWordStart) {
    StreamingUnifiedAsrManager engine;
    engine.loadModels(dir.path() / "unified");
    // Text decoded before the session is kept as it is.
    const auto before = SyntheticUnified::audio(SyntheticUnified::sentence({B + "again"}, 2), 40000);
    engine.appendSamples(before);
    engine.processBufferedAudio();
    engine.configureVocabularyBoosting(CustomVocabularyContext({CustomVocabularyTerm("zebra")}), *ctcModels);
    // The boosting session begins where the stream currently ends, after the 40000 samples already
    // appended.
    const int64_t start = engine.vocabularyProgress().audioStart;
    EXPECT_EQ(start, 40000);

    // After the session: words from 4 s on, and one more after 15 s of new audio.
    const std::vector<std::string> words{B + "hello", B + "world", B + "this", B + "is", "."};
    auto bursts = SyntheticUnified::sentence(words, 50);
    bursts.push_back({B + "test", 230});
    // The audio is built from time zero so that frame numbers match the stream's clock; the first
    // 40000 samples were already appended and are removed next.
    auto later = SyntheticUnified::audio(bursts, 280 * 1280);
    later.erase(later.begin(), later.begin() + 40000);  // stream time continues from 40000
    for (size_t i = 0; i < later.size(); i += 8000) {
        engine.appendSamples(std::vector<float>(later.begin() + static_cast<std::ptrdiff_t>(i),
                                                later.begin() + static_cast<std::ptrdiff_t>(std::min(i + 8000, later.size()))));
        engine.processBufferedAudio();
        const auto progress = engine.vocabularyProgress();
        // 240000 samples are 15 s at 16000 samples per second, measured from the session start.
        if (progress.audioStart + progress.audioCount - start < 240000) {
            EXPECT_EQ(progress.rescoredTranscript, " again") << i;  // no segment before 15 s of audio
        }
    }
    const auto progress = engine.vocabularyProgress();
    // The segment ends before the last word start; that word waits, with 1 s of audio before it.
    EXPECT_EQ(progress.rescoredTranscript, " again hello world this is.");
    EXPECT_EQ(progress.pendingTokens, 1u);
    // The last word is read at frame 236, 236 × 0.08 = 18.88 s; one second earlier gives 17.88 ×
    // 16000 = 286080 samples.
    EXPECT_EQ(progress.audioStart, static_cast<int64_t>((236 * 0.08 - 1.0) * 16000));
    // finish decodes the pending word; its text has no leading space, unlike the rescored
    // transcript.
    EXPECT_EQ(engine.finish(), "again hello world this is. test");
    EXPECT_EQ(engine.vocabularyProgress().pendingTokens, 0u);
}

TEST_F(UnifiedBoostingTest, OfflineTimingsStayThoseOfTheDecodedTokens) {
    UnifiedAsrManager engine;
    engine.loadModels(dir.path() / "unified");
    const auto audio = SyntheticUnified::audio(SyntheticUnified::sentence({B + "hello", B + "world"}, 5), 60000);
    const auto plain = engine.transcribeWithTimings(audio);
    engine.configureVocabularyBoosting(CustomVocabularyContext({CustomVocabularyTerm("zebra")}), *ctcModels);
    const auto boosted = engine.transcribeWithTimings(audio);
    // Boosting may change the text, but the timings stay equal to those of the unboosted run.
    EXPECT_EQ(boosted.tokenTimings, plain.tokenTimings);
    ASSERT_EQ(boosted.tokenTimings.size(), 2u);
    EXPECT_FALSE(boosted.text.empty());
}

}  // namespace
}  // namespace sonavex
