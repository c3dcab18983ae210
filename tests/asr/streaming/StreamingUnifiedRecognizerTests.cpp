/*
 * Drives StreamingUnifiedAsrManager through synthetic model folders written by SyntheticUnified,
 * checking when windows get encoded, what text, partial transcripts and timings come out, and how
 * finish, reset, cleanup and unusable setups behave. The fixture writes a fresh numbered folder
 * for each load and feeds audio in pieces, calling processBufferedAudio after every append.
 * SyntheticUnified keeps its call counters in static calls shared by all engines, so tests reset
 * them after loading and before counting encoder calls.
 */
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/unified/StreamingUnifiedAsrManager.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/unified/SyntheticUnified.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

using testsupport::SyntheticUnified;
using testsupport::SyntheticUnifiedOptions;

using sonavex::testsupport::B;
const std::vector<std::string> kWords{B + "hello", B + "world", B + "this", B + "is", B + "a", B + "test", "."};
const std::vector<std::string> kLater{B + "again", B + "hello", B + "world", "."};

class StreamingUnifiedTest : public ::testing::Test {
protected:
    // Each call writes into a new numbered subfolder, so folders built with different options
    // within one test never overwrite each other.
    std::filesystem::path folder(const SyntheticUnifiedOptions& options = {}) {
        const auto path = dir.path() / std::to_string(folders++);
        SyntheticUnified::writeFolder(path, options);
        return path;
    }
    // The default 13/13 config matches the default synthetic folder; a test that changes the
    // context must also pass matching streamingContexts, or loading fails.
    std::unique_ptr<StreamingUnifiedAsrManager> loaded(UnifiedConfig config = UnifiedConfig::streaming(13, 13),
                                                       const SyntheticUnifiedOptions& options = {}) {
        auto engine = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config);
        engine->loadModels(folder(options));
        return engine;
    }
    // Feeds the audio in uneven pieces, processing after each.
    static void stream(StreamingUnifiedAsrManager& engine, const std::vector<float>& audio, size_t piece = 7000) {
        // The last piece is whatever remains; 7000 is not a multiple of the 1280-sample frame, so
        // windows become ready partway through a piece.
        for (size_t i = 0; i < audio.size(); i += piece) {
            engine.appendSamples(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(i),
                                                    audio.begin() + static_cast<std::ptrdiff_t>(std::min(i + piece, audio.size()))));
            engine.processBufferedAudio();
        }
    }
    platform::fs::TemporaryDirectory dir{"unified-streaming"};
    int folders = 0;
};

TEST_F(StreamingUnifiedTest, DecodesChunkByChunkOnceTheLookAheadHasArrived) {
    auto engine = loaded();
    SyntheticUnified::resetCounters();
    // 33279 is one sample short of 26 frames × 1280 = 33280 (13 chunk frames plus 13 look-ahead
    // frames), so no window is ready and the encoder is not called.
    engine->appendSamples(std::vector<float>(33279, 0.0f));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->decodedFrames(), 0);
    EXPECT_EQ(SyntheticUnified::callCount("encoder"), 0);
    engine->appendSamples({0.0f});
    engine->processBufferedAudio();
    EXPECT_EQ(engine->decodedFrames(), 13);
    // The next window needs 13 more frames, 16640 samples; 16639 leaves the total at 49919, one
    // short of 49920.
    engine->appendSamples(std::vector<float>(16639, 0.0f));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->decodedFrames(), 13);
    engine->appendSamples({0.0f});
    engine->processBufferedAudio();
    EXPECT_EQ(engine->decodedFrames(), 26);
    // Two ready windows gave exactly two encoder calls, one per window.
    EXPECT_EQ(SyntheticUnified::callCount("encoder"), 2);
}

TEST_F(StreamingUnifiedTest, DesignedAudioGivesTheDesignedTextForEveryLatency) {
    // Two sentences 20 s apart: the second is decoded long after the first window's audio was dropped.
    auto bursts = SyntheticUnified::sentence(kWords, 3);
    const auto later = SyntheticUnified::sentence(kLater, 250);
    bursts.insert(bursts.end(), later.begin(), later.end());
    // The extra 777 samples leave a partial frame at the end, so the flush must handle audio off
    // the frame grid.
    auto audio = SyntheticUnified::audio(bursts, 300 * 1280 + 777);
    std::vector<std::string> all = kWords;
    all.insert(all.end(), kLater.begin(), kLater.end());
    const std::string expected = SyntheticUnified::text(all);

    // The three pairs are the chunk and look-ahead frame counts; the folder holds an encoder only
    // for the contexts listed in streamingContexts, so each loop writes its own.
    for (auto [chunk, right] : {std::pair<int64_t, int64_t>{13, 13}, {2, 2}, {7, 1}}) {
        SyntheticUnifiedOptions options;
        options.streamingContexts = {{chunk, right}};
        auto engine = loaded(UnifiedConfig::streaming(chunk, right), options);
        std::vector<std::string> partials;
        engine->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
        stream(*engine, audio);
        // A positive start shows the engine dropped early audio before the second sentence was
        // decoded.
        EXPECT_GT(engine->retainedSampleStart(), 0);
        EXPECT_EQ(engine->finish(), expected) << chunk << "/" << right;
        ASSERT_FALSE(partials.empty());
        EXPECT_EQ(partials.back(), expected);
        EXPECT_EQ(partials.front().rfind("hello", 0), 0u);

        const auto timings = engine->consumeTokenTimings();
        ASSERT_EQ(timings.size(), all.size());
        // A burst is read at the first silent frame after it; "hello" lasts one frame, "again" eight.
        EXPECT_DOUBLE_EQ(timings[0].startTime, 4 * 0.08);
        // Index 7 is the first word of kLater, because kWords has seven entries; its burst at
        // frame 250 lasts eight frames, giving 258.
        EXPECT_DOUBLE_EQ(timings[7].startTime, 258 * 0.08);
        EXPECT_EQ(timings[7].token, " again");
        // Consuming hands the timings over once; a second call finds none.
        EXPECT_TRUE(engine->consumeTokenTimings().empty());
    }
}

TEST_F(StreamingUnifiedTest, FinishIsFinalUntilReset) {
    auto engine = loaded();
    const auto audio = SyntheticUnified::audio(SyntheticUnified::sentence(kWords, 2), 50000);
    stream(*engine, audio);
    const std::string expected = SyntheticUnified::text(kWords);
    EXPECT_EQ(engine->finish(), expected);
    // The look-ahead of the last window was decoded by the flush.
    EXPECT_EQ(engine->decodedFrames(), static_cast<int64_t>(audio.size()) / 1280);
    // Audio appended after finish does not change its result.
    stream(*engine, SyntheticUnified::audio(SyntheticUnified::sentence(kLater, 1), 40000));
    EXPECT_EQ(engine->finish(), expected);
    EXPECT_EQ(engine->consumeWordTimings().size(), 6u);  // "." joins "test"

    // Only reset clears the finished state and the transcript.
    engine->reset();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    stream(*engine, SyntheticUnified::audio(SyntheticUnified::sentence(kLater, 1), 40000));
    EXPECT_EQ(engine->finish(), SyntheticUnified::text(kLater));
}

TEST_F(StreamingUnifiedTest, ShortAndEmptyStreams) {
    auto engine = loaded();
    SyntheticUnified::resetCounters();
    // An empty stream finishes with empty text and never calls the encoder.
    EXPECT_EQ(engine->finish(), "");
    EXPECT_EQ(SyntheticUnified::callCount("encoder"), 0);
    // Shorter than the first window: one final window decodes all of it.
    engine->appendSamples(SyntheticUnified::audio(SyntheticUnified::sentence({B + "hello", B + "world"}, 1), 20000));
    engine->processBufferedAudio();
    // 20000 samples are fewer than the 33280 a first window needs, so processing decodes nothing
    // and the partial stays empty.
    EXPECT_EQ(engine->getPartialTranscript(), "");
    EXPECT_EQ(engine->finish(), "hello world");
    EXPECT_EQ(SyntheticUnified::callCount("encoder"), 1);
}

TEST_F(StreamingUnifiedTest, EncoderOutputsAreCheckedBeforeFramesAreCut) {
    {
        // An encoder that claims more frames than it returns is clipped to what is there: no frame beyond the
        // window is read, and the first window's text still comes through.
        SyntheticUnifiedOptions options;
        options.encoderLengthExtra = 500;
        auto engine = loaded(UnifiedConfig::streaming(13, 13), options);
        stream(*engine, SyntheticUnified::audio(SyntheticUnified::sentence(kWords, 2), 60000), 40000);
        // 96 is the frame count of one 122880-sample window at 1280 samples per frame, less the 13
        // look-ahead frames that wait for the next window.
        EXPECT_EQ(engine->decodedFrames(), 96 - 13);
        EXPECT_EQ(engine->finish().rfind("hello world", 0), 0u);
    }
    {
        SyntheticUnifiedOptions options;
        options.omitEncoderLength = true;
        auto engine = loaded(UnifiedConfig::streaming(13, 13), options);
        // 40000 samples exceed 33280, so one window is ready and the failing encoder is reached.
        engine->appendSamples(std::vector<float>(40000, 0.0f));
        sonavex::testing::expectErrorDescription<ASRError>(
            [&] { engine->processBufferedAudio(); }, "ASR processing failed: Unified encoder failed to produce output");
    }
}

TEST_F(StreamingUnifiedTest, NotLoadedAndUnusableConfigurations) {
    StreamingUnifiedAsrManager engine;
    // Default construction uses the 13/13 context, whose latency is (13 + 13) × 80 ms = 2080 ms;
    // 7/1 gives 8 × 80 = 640 ms.
    EXPECT_EQ(engine.displayName(), "Parakeet Unified 0.6B (2080ms)");
    EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, UnifiedConfig::streaming(7, 1)).displayName(),
              "Parakeet Unified 0.6B (640ms)");
    sonavex::testing::expectError<ASRError>([&] { engine.processBufferedAudio(); }, ASRError::Kind::notInitialized);
    sonavex::testing::expectError<ASRError>([&] { (void)engine.finish(); }, ASRError::Kind::notInitialized);

    auto config = UnifiedConfig::streaming(13, 13);
    config.chunkFrames = 0;
    // The constructor validates the config, and the error message names the offending field.
    auto e = sonavex::testing::caughtError<ASRError>([&] { StreamingUnifiedAsrManager bad(std::nullopt, config); });
    ASSERT_TRUE(e);
    EXPECT_NE(std::string(e->what()).find("chunkFrames"), std::string::npos);

    // A missing streaming encoder of this context fails the load and leaves the engine unloaded.
    SyntheticUnifiedOptions options;
    options.streamingContexts = {{2, 2}};
    const auto path = folder(options);
    // A default engine needs the 13/13 encoder, which this folder lacks.
    StreamingUnifiedAsrManager wrongContext;
    EXPECT_ANY_THROW(wrongContext.loadModels(path));
    sonavex::testing::expectError<ASRError>([&] { wrongContext.processBufferedAudio(); }, ASRError::Kind::notInitialized);

    // cleanup() unloads.
    auto ready = loaded();
    ready->cleanup();
    sonavex::testing::expectError<ASRError>([&] { ready->processBufferedAudio(); }, ASRError::Kind::notInitialized);
}

}  // namespace
}  // namespace sonavex
