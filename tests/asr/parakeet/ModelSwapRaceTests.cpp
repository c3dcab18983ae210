// Dropping or replacing an engine's models while a long chunked transcription runs: the transcription either finishes
// with the right text or stops with the engine's "not initialized" error, its progress stream ends, and the engine
// works normally afterwards.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testsupport::SyntheticParakeet;
using testsupport::ToneBurst;

using sonavex::testsupport::B;

TEST(ModelSwapRace, CleanupOrReloadDuringALongTranscription) {
    const fs::path folder = platform::fs::makeTemporaryDirectory("parakeet-swap-race");
    SyntheticParakeet synth(AsrModelVersion::v3);
    synth.writeFolder(folder);
    const AsrModels models = AsrModels::loadLocal(folder, AsrModelVersion::v3);

    // 60 s with a word every 1.44 s, so every chunk has words and the run has many chunks.
    std::vector<ToneBurst> bursts;
    const std::vector<std::string> words{B + "hello", B + "world", B + "the", B + "cat", B + "sat", B + "on"};
    for (int64_t i = 0; i * 18 + 6 < 700; ++i)
        bursts.push_back({words[static_cast<size_t>(i) % words.size()], 6 + i * 18, 2});
    const auto samples = synth.audio(bursts, 960000);
    ASRConfig config = ASRConfig::defaults();
    config.parallelChunkConcurrency = 3;
    // What an undisturbed run gives.
    TdtDecoderState baselineState(2);
    const std::string expected = AsrManager(config, models).transcribe(samples, baselineState).text;
    ASSERT_EQ(expected.substr(0, 15), "hello world the");

    struct Case {
        const char* name;
        bool dropFirst;
    };
    for (const Case c : {Case{"models dropped, then installed again", true}, Case{"models replaced", false}}) {
        SCOPED_TRACE(c.name);
        AsrManager engine(config, models);
        auto stream = engine.transcriptionProgressStream();
        // The swap happens as soon as the first chunk has been handed out. The swapping thread then leaves the rest
        // of the stream to this thread, so the transcription's error is handled on one thread only.
        std::vector<double> fractions;
        auto swapper = std::async(std::launch::async, [&] {
            while (auto value = stream->next()) {
                fractions.push_back(*value);
                if (*value > 0) {
                    if (c.dropFirst) engine.cleanup();
                    engine.loadModels(models);
                    return;
                }
            }
        });
        TdtDecoderState state(2);
        std::optional<ASRResult> result;
        try {
            result = engine.transcribe(samples, state);
        } catch (const ASRError& e) {
            EXPECT_TRUE(c.dropFirst) << "replacing the models must not fail the run: " << e.what();
            EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
        }
        if (result) {
            EXPECT_EQ(result->text, expected);
        }
        swapper.get();
        try {
            while (auto value = stream->next()) fractions.push_back(*value);
        } catch (const ASRError&) {
            // The stream ends with the transcription's error.
        }
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_TRUE(stream->isFinished());

        // Afterwards the engine transcribes as before.
        ASSERT_TRUE(engine.isAvailable());
        EXPECT_EQ(engine.transcribe(samples, state).text, expected);
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace sonavex
