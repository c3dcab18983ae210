/*
 * Tests UnifiedAsrManager, the offline engine that splits a recording into overlapping batch
 * windows laid out by UnifiedBatchLayout. The layout test shows where windows start; the decode
 * tests show that tokens carry global frame numbers across windows, that overlaps do not duplicate
 * words, and that timings stay within the recording. The streaming interface only buffers audio
 * and transcribes it on finish, emptying the buffer; a failed finish keeps the audio. Each engine
 * loads its own synthetic folder written by the fixture.
 */
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedAsrManager.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/unified/SyntheticUnified.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

using testsupport::SyntheticUnified;
using testsupport::SyntheticUnifiedOptions;

using sonavex::testsupport::B;

TEST(UnifiedBatchLayout, WindowStarts) {
    const UnifiedBatchLayout layout{UnifiedConfig::offline()};
    // The window is 239360 = 187 × 1280 samples, the overlap 32000 (2 s), and the stride is window
    // − overlap.
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.strideSamples(), 207360);
    struct Case {
        int64_t samples;
        std::vector<int64_t> starts;
    };
    // A window is added only when audio extends past the previous window's end: 239361 is one
    // sample past the first, and 480000 passes the second's end at 446720, so a third starts at
    // 414720.
    for (const Case& c : {Case{0, {}}, Case{1, {0}}, Case{239360, {0}}, Case{239361, {0, 207360}},
                          Case{480000, {0, 207360, 414720}}, Case{207360 + 32000, {0}}}) {
        EXPECT_EQ(layout.chunkStarts(c.samples), c.starts) << c.samples;
    }
}

class UnifiedOfflineTest : public ::testing::Test {
protected:
    std::unique_ptr<UnifiedAsrManager> loaded(const SyntheticUnifiedOptions& options = {}) {
        const auto path = dir.path() / std::to_string(folders++);
        SyntheticUnified::writeFolder(path, options);
        auto engine = std::make_unique<UnifiedAsrManager>();
        engine->loadModels(path);
        return engine;
    }
    platform::fs::TemporaryDirectory dir{"unified-offline"};
    int folders = 0;
};

TEST_F(UnifiedOfflineTest, TokensCarryGlobalFramesAcrossWindows) {
    auto engine = loaded();
    // "hello" (one frame) at 171 is read at frame 172: local frame 10 of the second window, seen by both.
    const auto audio = SyntheticUnified::audio({{B + "hello", 171}, {B + "world", 250}}, 239361);
    const auto tokens = engine->decodedTokens(audio);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].timestamp, 172);
    EXPECT_EQ(tokens[0].duration, 0);
    EXPECT_FLOAT_EQ(tokens[0].confidence, 0.5f + SyntheticUnified::tokenId(B + "hello") / 10000.0f);
    const auto result = engine->transcribeWithTimings(audio);
    EXPECT_EQ(result.text, "hello world");
    ASSERT_EQ(result.tokenTimings.size(), 2u);
    // 172 × 0.08 = 13.76 s.
    EXPECT_DOUBLE_EQ(result.tokenTimings[0].startTime, 13.76);
    EXPECT_EQ(result.tokenTimings[0].token, " hello");
}

TEST_F(UnifiedOfflineTest, DesignedAudioOverSeveralWindows) {
    auto engine = loaded();
    std::vector<testsupport::UnifiedBurst> bursts;
    std::vector<std::string> all;
    // Sentences at frames 10, 150 and 290 spread across the three windows of a 480000-sample
    // recording; the expected text contains each word once.
    for (int64_t start : {10, 150, 290}) {
        const std::vector<std::string> words{B + "this", B + "is", B + "a", B + "test", "."};
        const auto sentence = SyntheticUnified::sentence(words, start);
        bursts.insert(bursts.end(), sentence.begin(), sentence.end());
        all.insert(all.end(), words.begin(), words.end());
    }
    const auto audio = SyntheticUnified::audio(bursts, 480000);
    EXPECT_EQ(engine->transcribe(audio), SyntheticUnified::text(all));
    // The last token ends at the recording's end at the latest.
    const auto timings = engine->transcribeWithTimings(audio).tokenTimings;
    ASSERT_FALSE(timings.empty());
    // 480000 / 16000 = 30 s.
    EXPECT_LE(timings.back().endTime, 480000 / 16000.0);
}

TEST_F(UnifiedOfflineTest, StreamingInterfaceTranscribesOnFinish) {
    auto engine = loaded();
    std::vector<std::string> seen;
    engine->setPartialTranscriptCallback([&](const std::string& text) { seen.push_back(text); });
    EXPECT_EQ(engine->getPartialTranscript(), "");
    EXPECT_EQ(engine->finish(), "");
    // Even an empty finish reports its empty text through the callback.
    EXPECT_EQ(seen, std::vector<std::string>{""});
    engine->appendSamples(SyntheticUnified::audio(SyntheticUnified::sentence({B + "hello", B + "world"}, 5), 20000));
    engine->processBufferedAudio();
    // The offline engine decodes nothing before finish, so the partial stays empty.
    EXPECT_EQ(engine->getPartialTranscript(), "");
    EXPECT_EQ(engine->finish(), "hello world");
    EXPECT_EQ(engine->getPartialTranscript(), "hello world");
    // The first finish emptied the buffer, so another finish has nothing to transcribe.
    EXPECT_EQ(engine->finish(), "");  // the buffer was emptied
    EXPECT_EQ(engine->displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
}

TEST_F(UnifiedOfflineTest, Failures) {
    UnifiedAsrManager unloaded;
    sonavex::testing::expectError<ASRError>([&] { (void)unloaded.transcribe(std::vector<float>(100)); },
                                            ASRError::Kind::notInitialized);
    sonavex::testing::expectError<ASRError>([&] { (void)unloaded.finish(); }, ASRError::Kind::notInitialized);

    SyntheticUnifiedOptions options;
    options.omitEncoderLength = true;
    auto engine = loaded(options);
    engine->appendSamples(std::vector<float>(50000, 0.0f));
    sonavex::testing::expectErrorDescription<ASRError>(
        [&] { (void)engine->finish(); }, "ASR processing failed: Unified encoder failed to produce output");
    // The failed finish kept the audio: the empty recording's transcript is not returned instead.
    sonavex::testing::expectError<ASRError>([&] { (void)engine->finish(); }, ASRError::Kind::processingFailed);
    // Zero samples yield no window, so the failing encoder is never reached.
    EXPECT_EQ(engine->transcribe(std::vector<float>{}), "");

    auto bad = UnifiedConfig::offline();
    bad.frameSamples = 0;
    // The constructor validates the config and refuses zero frameSamples.
    EXPECT_THROW(UnifiedAsrManager(std::nullopt, bad), ASRError);
}

}  // namespace
}  // namespace sonavex
