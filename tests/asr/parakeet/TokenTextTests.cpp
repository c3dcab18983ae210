// Tokens to text, token timings, confidence, punctuation ids, constants and the engine's state without models.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/system/Env.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

using sonavex::testsupport::B;  // the word-boundary mark

// Five null model handles and an empty configuration: enough for the text, timing and
// version-driven settings, which read only the vocabulary and the version.
AsrModels vocabularyOnly(TokenVocabulary vocabulary, AsrModelVersion version = AsrModelVersion::v3) {
    return AsrModels(nullptr, nullptr, nullptr, nullptr, nullptr, {}, std::move(vocabulary), version);
}

class TokenTextTest : public ::testing::Test {
protected:
    TokenTextTest() {
        // The pieces cover a word mark, bare punctuation, a tab before the mark, a trailing line
        // break and an empty piece at id 6.
        engine.loadModels(vocabularyOnly({{1, B + "Hello"}, {2, B + "world"}, {3, "."}, {4, "\t" + B + "x"},
                                          {5, B + "end\n"}, {6, ""}}));
    }
    AsrManager engine;
};

TEST_F(TokenTextTest, ConvertsPiecesToText) {
    // The word mark becomes a space and leading whitespace is trimmed from the result; pieces join
    // without separators otherwise.
    EXPECT_EQ(engine.convertTokensToText({1, 2, 3}), "Hello world.");
    EXPECT_EQ(engine.convertTokensToText({1, 99, 2}), "Hello world");  // unknown id skipped
    EXPECT_EQ(engine.convertTokensToText({99, 98}), "");
    EXPECT_EQ(engine.convertTokensToText({}), "");
    EXPECT_EQ(engine.convertTokensToText({4, 6}), "x");          // a leading tab and blank go, empty pieces too
    EXPECT_EQ(engine.convertTokensToText({1, 5}), "Hello end\n");  // a trailing line break stays
}

// Each frame is 0.08 s and starts are shifted back by the emission delay, one frame by default:
// frame 10 gives (10 - 1) × 0.08 = 0.72. A token ends where the next one starts. The last one ends
// one frame after its start, or after its duration when durations are given: 2.32 + 4 × 0.08 =
// 2.64. Frame 0 clamps to 0.0. Out-of-order frames come back sorted by time.
TEST_F(TokenTextTest, TimingsFollowFramesDurationsAndDelay) {
    struct Case {
        const char* name;
        std::optional<std::string> delay;
        std::vector<int64_t> ids, frames;
        std::vector<int64_t> durations;
        std::vector<double> starts, ends;
    };
    const std::vector<Case> cases{
        {"no durations", std::nullopt, {1, 2, 3}, {10, 12, 30}, {}, {0.72, 0.88, 2.32}, {0.88, 2.32, 2.40}},
        {"durations", std::nullopt, {1, 2, 3}, {10, 12, 30}, {2, 0, 4}, {0.72, 0.88, 2.32}, {0.88, 2.32, 2.64}},
        {"frame 0", std::nullopt, {1}, {0}, {}, {0.0}, {0.08}},
        {"delay 0", "0", {1}, {5}, {}, {0.40}, {0.48}},
        {"not a number", "abc", {1}, {5}, {}, {0.32}, {0.40}},
        {"empty value", "", {1}, {5}, {}, {0.32}, {0.40}},
        {"negative delay", "-2", {1}, {5}, {}, {0.56}, {0.64}},
        {"plus sign", "+3", {1}, {5}, {}, {0.16}, {0.24}},
        {"two signs", "+-1", {1}, {5}, {}, {0.32}, {0.40}},
        {"out of order", std::nullopt, {3, 1}, {30, 10}, {}, {0.72, 2.32}, {2.32, 2.40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with no value, an empty value or a value that does not parse ("abc", "+-1") all
        // fall back to the one-frame delay; "-2" shifts start times later, to (5 + 2) × 0.08 =
        // 0.56.
        platform::env::ScopedEnv env("TDT_EMISSION_DELAY_FRAMES", c.delay);
        std::vector<float> confidences(c.ids.size(), 0.9f);
        auto timings = engine.createTokenTimings(c.ids, c.frames, confidences, c.durations);
        ASSERT_EQ(timings.size(), c.starts.size());
        for (size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, c.starts[i], 1e-9) << i;
            EXPECT_NEAR(timings[i].endTime, c.ends[i], 1e-9) << i;
        }
    }
}

TEST_F(TokenTextTest, TimingTextsAndMismatchedLists) {
    // A known piece keeps its word mark as a leading space; the unknown id 77 becomes "token_77".
    auto timings = engine.createTokenTimings({1, 77}, {3, 4}, {0.5f, 0.7f}, {});
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, " Hello");
    EXPECT_EQ(timings[0].tokenId, 1);
    EXPECT_FLOAT_EQ(timings[0].confidence, 0.5f);
    EXPECT_EQ(timings[1].token, "token_77");
    // Three ids with two confidences give no timings at all rather than two.
    EXPECT_TRUE(engine.createTokenTimings({1, 2, 3}, {1, 2, 3}, {0.5f, 0.5f}, {}).empty());
    EXPECT_TRUE(engine.createTokenTimings({}, {}, {}, {}).empty());
    // A shorter duration list limits the zip.
    EXPECT_EQ(engine.createTokenTimings({1, 2, 3}, {1, 2, 3}, {0.5f, 0.5f, 0.5f}, {1, 1}).size(), 2u);
}

// When the second argument is true the result is 0.1. When the first argument differs from the
// list length, an empty list included, it is 0.5. Otherwise it is the mean clamped to [0.1, 1.0]:
// 0.04 and 0.06 average 0.05, which is raised to 0.1, and 1.5 is cut to 1.0.
TEST(ConfidenceTest, Rules) {
    EXPECT_FLOAT_EQ(AsrManager::confidenceOf(2, true, {0.9f, 0.9f}), 0.1f);
    EXPECT_FLOAT_EQ(AsrManager::confidenceOf(3, false, {0.9f, 0.9f}), 0.5f);
    EXPECT_FLOAT_EQ(AsrManager::confidenceOf(3, false, {}), 0.5f);
    EXPECT_FLOAT_EQ(AsrManager::confidenceOf(2, false, {0.04f, 0.06f}), 0.1f);
    EXPECT_FLOAT_EQ(AsrManager::confidenceOf(2, false, {0.6f, 0.9f}), 0.75f);
    EXPECT_FLOAT_EQ(AsrManager::confidenceOf(1, false, {1.5f}), 1.0f);
}

TEST(PunctuationIdsTest, AcceptsSentenceFinalPieces) {
    const TokenVocabulary vocabulary{{1, B + "."},      {2, "?"},      {3, " !"},    {4, "\xE3\x80\x82"},
                                     {5, B + B + "."}, {6, ".."},     {7, B + ","}, {8, "\xEF\xBC\x9F"}};
    // Single marks count with or without a leading mark or space, as do the two multi-byte pieces;
    // a doubled mark, ".." and a comma do not.
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::set<int64_t>{1, 2, 3, 4, 8}));
}

// Frames are samples divided by 1280, rounded up: 240000 / 1280 = 187.5 gives 188. The minimum is
// three tenths of the given count: 16000 gives 4800.
TEST(AsrConstantsTest, FramesAndMinimum) {
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(0), 0);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(1), 1);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(1280), 1);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(240000), 188);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(8000), 2400);
}

TEST(PipelineHelpersTest, LengthPolicyDescriptions) {
    // The raw value is a bit set: 1 encoderFull, 2 preprocessorFull, 4 trimmedTail, and 0 reads as
    // "actual". The recovery list skips 3 and 7.
    EXPECT_EQ(InferenceLengthPolicy{0}.description(), "actual");
    EXPECT_EQ(InferenceLengthPolicy{1}.description(), "encoderFull");
    EXPECT_EQ(InferenceLengthPolicy{5}.description(), "encoderFull+trimmedTail");
    EXPECT_EQ(InferenceLengthPolicy{6}.description(), "preprocessorFull+trimmedTail");
    EXPECT_EQ(InferenceLengthPolicy{7}.description(), "encoderFull+preprocessorFull+trimmedTail");
    std::vector<int> raw;
    for (auto p : InferenceLengthPolicy::emptyDecodeRecoveryPolicies()) raw.push_back(p.rawValue);
    EXPECT_EQ(raw, (std::vector<int>{1, 2, 4, 5, 6}));
}

TEST(PipelineHelpersTest, FrameAlignment) {
    // When the flag is true, audio is zero-padded up to a multiple of 1280: 1281 samples become
    // 2560, with the original sample kept at index 1280 and zeros after it. Lengths above 239360
    // (187 × 1280) are left as they are, and false never pads.
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(1281, 1.0f), true).second, 2560);
    auto [aligned, length] = AsrManager::frameAlignedAudio(std::vector<float>(1281, 1.0f), true);
    EXPECT_EQ(aligned.size(), 2560u);
    EXPECT_EQ(aligned[1280], 1.0f);
    EXPECT_EQ(aligned[1281], 0.0f);
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(239359), true).second, 239360);
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(239360), true).second, 239360);
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(239361), true).second, 239361);
    EXPECT_EQ(AsrManager::frameAlignedAudio(std::vector<float>(1281), false).second, 1281);
}

TEST(PipelineHelpersTest, EmptyDecodeRecoveryGate) {
    std::vector<float> noise(31999);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = (i % 2) ? 0.5f : -0.5f;
    // A second argument of 31999 or 20000 gives false whatever the audio. At 32000 a steady 0.002
    // signal gives false while a 0.01-amplitude sine gives true.
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(noise, 31999));
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.002f), 32000));
    std::vector<float> sine(32000);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.01f * std::sin(0.05f * static_cast<float>(i));
    EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(sine, 32000));
    std::vector<float> loud(240000, 0.5f);
    EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(loud, 20000));

    TdtHypothesis one;
    one.ySequence = {1};
    one.tokenConfidences = {0.99f};
    // A single token is rejected even at 0.99. Two tokens pass with confidences 0.6 and 0.9 (mean
    // 0.75) but not with 0.6 and 0.7 (mean 0.65).
    EXPECT_FALSE(AsrManager::recoveryIsCredible(one));
    TdtHypothesis two;
    two.ySequence = {1, 2};
    two.tokenConfidences = {0.6f, 0.9f};
    EXPECT_TRUE(AsrManager::recoveryIsCredible(two));
    two.tokenConfidences = {0.6f, 0.7f};
    EXPECT_FALSE(AsrManager::recoveryIsCredible(two));
}

TEST(EngineStateTest, NewEngineWithoutModels) {
    AsrManager engine;
    EXPECT_FALSE(engine.isAvailable());
    // Without models the engine reports two decoder layers and fixed punctuation ids, offers no
    // clone, and transcription throws ASRError.
    EXPECT_EQ(engine.decoderLayerCount(), 2);
    EXPECT_FALSE(engine.modelVersion().has_value());
    EXPECT_TRUE(engine.melChunkContext());
    EXPECT_EQ(engine.punctuationTokenIds(), (std::set<int64_t>{7883, 7956, 8020}));
    EXPECT_TRUE(engine.vocabulary().empty());
    EXPECT_EQ(engine.makeEngineClone(), nullptr);
    TdtDecoderState state(2);
    EXPECT_THROW(engine.transcribe(std::vector<float>(16000), state), ASRError);

    ASRConfig config;
    // A negative concurrency setting is raised to 1.
    config.parallelChunkConcurrency = -3;
    EXPECT_EQ(AsrManager(config).parallelChunkConcurrency(), 1);
}

TEST(EngineStateTest, DerivedSettingsFollowTheInstalledVersion) {
    AsrManager engine;
    // tdtCtc110m gives one decoder layer, and the punctuation ids come from the installed
    // vocabulary. Mel chunk context is on for that version and off for v3 unless the config's
    // override sets it.
    engine.loadModels(vocabularyOnly({{5, "!"}}, AsrModelVersion::tdtCtc110m));
    EXPECT_EQ(engine.decoderLayerCount(), 1);
    EXPECT_EQ(engine.punctuationTokenIds(), (std::set<int64_t>{5}));
    EXPECT_TRUE(engine.melChunkContext());
    engine.loadModels(vocabularyOnly({}, AsrModelVersion::v3));
    EXPECT_FALSE(engine.melChunkContext());
    ASRConfig config;
    config.melChunkContextOverride = true;
    AsrManager overridden(config, vocabularyOnly({}, AsrModelVersion::v3));
    EXPECT_TRUE(overridden.melChunkContext());
}

}  // namespace
}  // namespace sonavex
