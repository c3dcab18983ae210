#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/TdtDecoder.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"
#include "tests/support/asr/TdtScriptedModels.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonavex::testing::caughtError;
using sonavex::testing::expectErrorDescription;

namespace {

constexpr int64_t kTdtBlank = 8192;
constexpr int64_t kH = 16;

ASRConfig smallConfig(TdtConfig tdt = TdtConfig::defaults()) {
    ASRConfig c;
    c.encoderHiddenSize = kH;
    c.tdtConfig = std::move(tdt);
    return c;
}

// Frames that each emit one token, 100 + frame, advancing one frame.
std::vector<TdtFrame> countingFrames(int64_t n) {
    std::vector<TdtFrame> frames;
    for (int64_t t = 0; t < n; ++t) frames.push_back(TdtFrame::emit(100 + t, 1));
    return frames;
}

class TdtDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        models = writeAndLoadTdtModels(dir.path(), options);
        clearTdtFedTokens();
    }

    TdtHypothesis decode(const std::vector<TdtFrame>& frames, TdtDecoderState& state, TdtDecodeOptions o = {},
                         ASRConfig config = smallConfig(), std::optional<int64_t> actualFrames = std::nullopt,
                         bool hiddenMajor = true) {
        auto encoder = makeTdtEncoderOutput(frames, kH, hiddenMajor);
        const auto T = static_cast<int64_t>(frames.size());
        TdtDecoderV3 decoder(config);
        return decoder.decodeWithTimings(encoder, T, actualFrames.value_or(T), *models.decoder, *models.joint, state,
                                         o);
    }

    platform::fs::TemporaryDirectory dir;
    TdtBundleOptions options;
    TdtModels models;
};

}  // namespace

TEST(TdtDecoderStateTest, ConstructionResetUpdateAndClone) {
    TdtDecoderState state(2);
    EXPECT_EQ(state.hiddenState->shape(), (std::vector<int64_t>{2, 1, 640}));
    EXPECT_EQ(state.cellState->shape(), (std::vector<int64_t>{2, 1, 640}));
    EXPECT_EQ(state.hiddenState->dataType(), MLMultiArrayDataType::float32);
    for (float v : state.hiddenState->toFloatVector()) ASSERT_EQ(v, 0.0f);
    for (float v : state.cellState->toFloatVector()) ASSERT_EQ(v, 0.0f);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_NE(state.hiddenState, state.cellState);

    // reset() zeroes the same arrays.
    auto hidden = state.hiddenState;
    hidden->set(int64_t{5}, 3.0);
    state.cellState->set(int64_t{7}, 4.0);
    state.lastToken = 9;
    state.timeJump = 2;
    state.predictorOutput = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    state.reset();
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.hiddenState->get(int64_t{5}), 0.0);
    EXPECT_EQ(state.cellState->get(int64_t{7}), 0.0);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

    // update() takes what the output has and leaves the rest.
    auto newHidden = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
    auto oldCell = state.cellState;
    platform::MLDictionaryFeatureProvider onlyHidden({{"h_out", newHidden}});
    state.update(onlyHidden);
    EXPECT_EQ(state.hiddenState, newHidden);
    EXPECT_EQ(state.cellState, oldCell);

    // A clone shares nothing and has no cached output.
    state.hiddenState->set(int64_t{1}, 1.5);
    state.lastToken = 42;
    state.timeJump = -3;
    state.predictorOutput = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    TdtDecoderState copy = state.clone();
    EXPECT_NE(copy.hiddenState, state.hiddenState);
    EXPECT_NE(copy.cellState, state.cellState);
    EXPECT_EQ(copy.hiddenState->get(int64_t{1}), 1.5);
    EXPECT_EQ(copy.lastToken, 42);
    EXPECT_EQ(copy.timeJump, -3);
    EXPECT_FALSE(copy.predictorOutput);
    copy.hiddenState->set(int64_t{1}, 7.0);
    EXPECT_EQ(state.hiddenState->get(int64_t{1}), 1.5);

    // A plain copy shares the arrays (the decoder's snapshot relies on it).
    TdtDecoderState shared = state;
    EXPECT_EQ(shared.hiddenState, state.hiddenState);
}

TEST_F(TdtDecoderTest, DecodesTokensWithFramesDurationsAndConfidences) {
    // blank, A (duration class 2), blank, blank, B (class 1) at frame 4, then blanks.
    std::vector<TdtFrame> frames{TdtFrame::blank(kTdtBlank), TdtFrame::emit(11, 2, 0.8f), TdtFrame::blank(kTdtBlank),
                                 TdtFrame::blank(kTdtBlank), TdtFrame::emit(12, 1, 1.7f), TdtFrame::blank(kTdtBlank),
                                 TdtFrame::blank(kTdtBlank), TdtFrame::blank(kTdtBlank)};
    for (bool hiddenMajor : {true, false}) {
        clearTdtFedTokens();
        TdtDecoderState state(2);
        TdtDecodeOptions o;
        o.globalFrameOffset = 100;
        auto h = decode(frames, state, o, smallConfig(), std::nullopt, hiddenMajor);
        EXPECT_EQ(h.ySequence, (std::vector<int64_t>{11, 12}));
        EXPECT_EQ(h.timestamps, (std::vector<int64_t>{101, 104}));
        EXPECT_EQ(h.tokenDurations, (std::vector<int64_t>{2, 1}));
        // Probabilities are clamped to 0...1.
        EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.8f, 1.0f}));
        EXPECT_FLOAT_EQ(h.score, 1.8f);
        EXPECT_EQ(h.lastToken, 12);
        EXPECT_EQ(state.lastToken, 12);
        // Priming feeds blank once; each produced token is fed once.
        EXPECT_EQ(tdtFedTokens(), (std::vector<int64_t>{kTdtBlank, 11, 12}));
        // The normal end: frame 8 = T, time jump 0.
        EXPECT_EQ(state.timeJump, 0);
        // The hypothesis snapshot shares the arrays and holds the state as it began (primed: no cached output).
        ASSERT_TRUE(h.decState);
        EXPECT_EQ(h.decState->hiddenState, state.hiddenState);
        EXPECT_FALSE(h.decState->lastToken);
        EXPECT_FALSE(h.decState->predictorOutput);
        // Hidden state counted the three feeds in place.
        EXPECT_EQ(state.hiddenState->get(int64_t{0}), 3.0);
    }
}

TEST_F(TdtDecoderTest, StartFrameRules) {
    auto frames = countingFrames(40);
    struct Case {
        const char* name;
        std::optional<int64_t> timeJump;
        int64_t adjustment;
        std::optional<int64_t> override;
        int64_t firstFrame;
    };
    const std::vector<Case> cases{
        {"no time jump uses the adjustment", std::nullopt, 3, std::nullopt, 3},
        {"zero jump and zero adjustment start at 25", 0, 0, std::nullopt, 25},
        {"jump plus adjustment", 4, 2, std::nullopt, 6},
        {"negative sum clamps to 0", -3, 1, std::nullopt, 0},
        {"override wins", 0, 0, 7, 7},
    };
    for (const auto& c : cases) {
        TdtDecoderState state(2);
        state.timeJump = c.timeJump;
        TdtDecodeOptions o;
        o.contextFrameAdjustment = c.adjustment;
        o.initialTimeIndexOverride = c.override;
        auto h = decode(frames, state, o);
        ASSERT_FALSE(h.timestamps.empty()) << c.name;
        EXPECT_EQ(h.timestamps.front(), c.firstFrame) << c.name;
        EXPECT_EQ(h.ySequence.front(), 100 + c.firstFrame) << c.name;
    }
}

TEST_F(TdtDecoderTest, EarlyReturnsLeaveTheStateUntouched) {
    auto frames = countingFrames(10);
    struct Case {
        const char* name;
        int64_t sequenceLength;
        int64_t actualFrames;
        std::optional<int64_t> override;
    };
    const std::vector<Case> cases{
        {"sequence length 1", 1, 10, std::nullopt},
        {"start at T", 10, 10, 10},
        {"start beyond the audio frames", 10, 4, 5},
    };
    for (const auto& c : cases) {
        clearTdtFedTokens();
        TdtDecoderState state(2);
        state.timeJump = 5;
        auto encoder = makeTdtEncoderOutput(frames, kH);
        TdtDecoderV3 decoder(smallConfig());
        TdtDecodeOptions o;
        o.initialTimeIndexOverride = c.override;
        auto h = decoder.decodeWithTimings(encoder, c.sequenceLength, c.actualFrames, *models.decoder, *models.joint,
                                           state, o);
        EXPECT_TRUE(h.ySequence.empty()) << c.name;
        EXPECT_EQ(h.score, 0.0f) << c.name;
        EXPECT_FALSE(h.lastToken) << c.name;
        EXPECT_EQ(state.timeJump, 5) << c.name;
        EXPECT_FALSE(state.predictorOutput) << c.name;
        EXPECT_TRUE(tdtFedTokens().empty()) << c.name;
    }
}

TEST_F(TdtDecoderTest, BlankAndSameFrameDurations) {
    // Frame 0: blank with duration class 0 still advances one frame.
    // Frame 1: token 21 with duration 0 stays on the frame; after 21 the same frame gives 22 with duration 0,
    // which the same-frame rule turns into 1; frame 2 is blank.
    std::vector<TdtFrame> frames{TdtFrame::blank(kTdtBlank, 0),
                                 {{21, 0, 0.9f}, {{21, {22, 0, 0.8f}}}},
                                 TdtFrame::blank(kTdtBlank),
                                 TdtFrame::blank(kTdtBlank)};
    TdtDecoderState state(2);
    auto h = decode(frames, state);
    EXPECT_EQ(h.ySequence, (std::vector<int64_t>{21, 22}));
    EXPECT_EQ(h.timestamps, (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int64_t>{0, 1}));
}

TEST_F(TdtDecoderTest, MaxSymbolsPerStepForcesProgress) {
    // With at most two symbols per frame, the second token at a frame forces a jump past the next frame.
    std::vector<TdtFrame> frames{{{31, 0, 0.9f}, {{31, {32, 0, 0.9f}}}}, TdtFrame::emit(40, 1),
                                 TdtFrame::emit(41, 1), TdtFrame::blank(kTdtBlank)};
    TdtConfig tdt = TdtConfig::defaults();
    tdt.maxSymbolsPerStep = 2;
    TdtDecoderState state(2);
    auto h = decode(frames, state, {}, smallConfig(tdt));
    // 31 at 0 (stays), 32 at 0 (same-frame rule: duration 1, run count 2 = limit, forced to min(last, 1 + 1) = 2).
    EXPECT_EQ(h.ySequence, (std::vector<int64_t>{31, 32, 41}));
    EXPECT_EQ(h.timestamps, (std::vector<int64_t>{0, 0, 2}));
}

TEST_F(TdtDecoderTest, TokenCapEndsTheMainLoop) {
    auto frames = countingFrames(200);
    TdtDecoderState state(2);
    auto h = decode(frames, state);
    ASSERT_EQ(h.ySequence.size(), 150u);
    EXPECT_EQ(h.ySequence.back(), 100 + 149);
    // The 151st token, at frame 150, is not emitted; the loop ends at frame 151: time jump 151 - 200.
    EXPECT_EQ(state.timeJump, -49);
    EXPECT_EQ(state.lastToken, 249);

    // Suppressed tokens count toward the cap too.
    TdtDecoderState s2(2);
    TdtDecodeOptions o;
    o.emitTokensAfterGlobalFrame = 100;
    auto h2 = decode(frames, s2, o);
    EXPECT_EQ(h2.suppressedTokens.size(), 100u);
    EXPECT_EQ(h2.ySequence.size(), 50u);
}

TEST_F(TdtDecoderTest, SuppressedTokensStillBecomeTheLastToken) {
    std::vector<TdtFrame> frames{TdtFrame::emit(51, 1), TdtFrame::emit(52, 1), TdtFrame::blank(kTdtBlank),
                                 TdtFrame::blank(kTdtBlank)};
    TdtDecoderState state(2);
    TdtDecodeOptions o;
    o.globalFrameOffset = 10;
    o.emitTokensAfterGlobalFrame = 12;
    auto h = decode(frames, state, o);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(h.suppressedTokens, (std::vector<int64_t>{51, 52}));
    EXPECT_EQ(h.suppressedTimestamps, (std::vector<int64_t>{10, 11}));
    EXPECT_EQ(h.score, 0.0f);
    EXPECT_EQ(h.lastToken, 52);
    EXPECT_EQ(state.lastToken, 52);
    // Emission starts exactly at the threshold frame.
    o.emitTokensAfterGlobalFrame = 11;
    TdtDecoderState s2(2);
    auto h2 = decode(frames, s2, o);
    EXPECT_EQ(h2.ySequence, (std::vector<int64_t>{52}));
    EXPECT_EQ(h2.suppressedTokens, (std::vector<int64_t>{51}));
}

TEST_F(TdtDecoderTest, LastChunkFlushRecoversATokenPastTheEnd) {
    // A token at the last frame whose advance reaches T: a non-last window leaves it to the next window. A last
    // chunk emits it at globalFrameOffset + last, and the flush, conditioned on it, finds only blanks.
    std::vector<TdtFrame> frames{TdtFrame::blank(kTdtBlank), TdtFrame::blank(kTdtBlank),
                                 {{61, 2, 0.7f}, {{61, {kTdtBlank, 1, 0.9f}}}}};
    for (bool isLast : {false, true}) {
        TdtDecoderState state(2);
        TdtDecodeOptions o;
        o.isLastChunk = isLast;
        o.globalFrameOffset = 1000;
        auto h = decode(frames, state, o);
        if (!isLast) {
            EXPECT_TRUE(h.ySequence.empty());
            // The main loop ended at frame 4 = 2 + 2: time jump 1.
            EXPECT_EQ(state.timeJump, 1);
        } else {
            EXPECT_EQ(h.ySequence, (std::vector<int64_t>{61}));
            EXPECT_EQ(h.timestamps, (std::vector<int64_t>{1002}));
            EXPECT_EQ(h.tokenDurations, (std::vector<int64_t>{2}));
            EXPECT_FALSE(state.timeJump);
        }
    }
}

TEST_F(TdtDecoderTest, FlushBudgetAndBlankLimit) {
    // Frames that always emit with an advance past the end: in a last chunk the main loop emits the first at frame
    // 0 and ends, and the flush (frames u, last, T - 2 in turn) stops after maxSymbolsPerStep iterations, reporting
    // every token at the last frame.
    std::vector<TdtFrame> frames{TdtFrame::emit(70, 4), TdtFrame::emit(70, 4)};
    TdtConfig tdt = TdtConfig::defaults();
    tdt.maxSymbolsPerStep = 3;
    TdtDecoderState state(2);
    TdtDecodeOptions o;
    o.isLastChunk = true;
    auto h = decode(frames, state, o, smallConfig(tdt));
    EXPECT_EQ(h.ySequence, (std::vector<int64_t>{70, 70, 70, 70}));
    EXPECT_EQ(h.timestamps, (std::vector<int64_t>{0, 1, 1, 1}));

    // A flush is skipped when the blank limit is below 1.
    tdt.consecutiveBlankLimit = 0;
    TdtDecoderState s2(2);
    auto h2 = decode(frames, s2, o, smallConfig(tdt));
    EXPECT_EQ(h2.ySequence, (std::vector<int64_t>{70}));
}

TEST_F(TdtDecoderTest, ContinuationConditionsOnTheFinalLastToken) {
    // Call 1 ends on token 81; call 2's first frame emits 82 only after label 81 (else 99).
    std::vector<TdtFrame> first{TdtFrame::emit(80, 1), TdtFrame::emit(81, 1), TdtFrame::blank(kTdtBlank)};
    std::vector<TdtFrame> second{{{99, 1, 0.9f}, {{81, {82, 1, 0.9f}}}}, TdtFrame::blank(kTdtBlank),
                                 TdtFrame::blank(kTdtBlank)};
    TdtDecoderState state(2);
    decode(first, state);
    ASSERT_EQ(state.lastToken, 81);
    ASSERT_TRUE(state.predictorOutput);
    // The cached output is the one of the final last token.
    EXPECT_EQ(state.predictorOutput->get(int64_t{0}), 81.0);
    EXPECT_EQ(state.timeJump, 0);
    clearTdtFedTokens();
    TdtDecodeOptions o;
    o.initialTimeIndexOverride = 0;
    auto h = decode(second, state, o);
    EXPECT_EQ(h.ySequence, (std::vector<int64_t>{82}));
    // The cached output is used directly: only the new token is fed.
    EXPECT_EQ(tdtFedTokens(), (std::vector<int64_t>{82}));
    // The snapshot carries what the state had when the call began.
    EXPECT_EQ(h.decState->lastToken, 81);
    ASSERT_TRUE(h.decState->predictorOutput);
    EXPECT_EQ(h.decState->predictorOutput->get(int64_t{0}), 81.0);

    // A clone has no cached output: its first step feeds the last token once, and only once, for the whole call.
    TdtDecoderState branch = state.clone();
    std::vector<TdtFrame> third{TdtFrame::blank(kTdtBlank), TdtFrame::blank(kTdtBlank), TdtFrame::blank(kTdtBlank)};
    clearTdtFedTokens();
    TdtDecodeOptions last;
    last.initialTimeIndexOverride = 0;
    last.isLastChunk = true;
    decode(third, branch, last);
    EXPECT_EQ(tdtFedTokens(), (std::vector<int64_t>{82}));
    EXPECT_EQ(branch.lastToken, 82);
}

TEST_F(TdtDecoderTest, PunctuationLeavesNoCachedOutput) {
    struct Case {
        int64_t token;
        std::optional<std::set<int64_t>> punctuation;
        bool cached;
    };
    const std::vector<Case> cases{
        {7883, std::nullopt, false}, {7956, std::nullopt, false}, {8020, std::nullopt, false},
        {100, std::nullopt, true},   {100, std::set<int64_t>{100}, false}, {7883, std::set<int64_t>{5}, true},
    };
    for (const auto& c : cases) {
        TdtDecoderState state(2);
        TdtDecodeOptions o;
        o.punctuationTokenIds = c.punctuation;
        decode({TdtFrame::emit(c.token, 1), TdtFrame::blank(kTdtBlank)}, state, o);
        EXPECT_EQ(state.lastToken, c.token);
        EXPECT_EQ(state.predictorOutput != nullptr, c.cached) << c.token;
    }
}

TEST_F(TdtDecoderTest, ErrorsAndCancellation) {
    TdtDecoderState state(2);
    // A duration class outside the bins.
    expectErrorDescription<ASRError>(
        [&] {
            decode({TdtFrame::emit(5, 7), TdtFrame::blank(kTdtBlank)}, state);
        },
        "ASR processing failed: Duration bin index out of range: 7");
    // An encoder of the wrong width.
    auto wide = makeTdtEncoderOutput(countingFrames(4), 32);
    TdtDecoderV3 decoder(smallConfig());
    if (auto e = caughtError<ASRError>(
            [&] { decoder.decodeWithTimings(wide, 4, 4, *models.decoder, *models.joint, state); })) {
        EXPECT_EQ(e->detail(), "Encoder hidden size mismatch: [1, 32, 4], expected 16");
    }
    // A negative start frame fails in the first frame copy.
    TdtDecodeOptions o;
    o.initialTimeIndexOverride = -2;
    if (auto e = caughtError<ASRError>([&] { decode(countingFrames(4), state, o); })) {
        EXPECT_EQ(e->detail(), "Encoder frame index out of range: -2");
    }
    // Cancellation is checked before joint evaluations.
    CancellationToken token;
    token.cancel();
    CancellationScope scope(token);
    TdtDecoderState fresh(2);
    EXPECT_THROW(decode(countingFrames(4), fresh), CancellationError);
}

class TdtLanguageDecoderTest : public TdtDecoderTest {
protected:
    void SetUp() override {
        options.withTopK = true;
        // Token 1 (latin) has a Cyrillic alternative 2; token 506 (English blocklist) a French alternative 10.
        options.topKTable[1] = {{1, 2, kTdtBlank, 4}, {5.0f, 4.0f, 3.0f, 1.0f}};
        options.topKTable[506] = {{506, 10, kTdtBlank, 1}, {5.0f, 2.0f, 1.0f, 0.5f}};
        TdtDecoderTest::SetUp();
    }
    TokenVocabulary vocab{{1, "\u2581hello"}, {2, "\u2581\u043f\u0440\u0438"}, {4, "42"}, {10, "\u2581le"},
                          {506, "\u2581the"}};
};

TEST_F(TdtLanguageDecoderTest, LanguageCorrectionsApplyOnlyWithALanguage) {
    std::vector<TdtFrame> frames{TdtFrame::emit(1, 1), TdtFrame::emit(506, 1), TdtFrame::blank(kTdtBlank)};
    struct Case {
        std::optional<Language> language;
        std::vector<int64_t> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, {1, 506}},
        {Language::russian, {2, 506}},  // 506 "the" is latin: outside Cyrillic, but no Cyrillic candidate.
        {Language::french, {1, 10}},
        {Language::english, {1, 506}},
    };
    for (const auto& c : cases) {
        TdtDecoderState state(2);
        TdtDecodeOptions o;
        o.language = c.language;
        o.vocabulary = &vocab;
        auto h = decode(frames, state, o);
        EXPECT_EQ(h.ySequence, c.expected) << (c.language ? rawValue(*c.language) : "none");
        if (c.language == Language::russian) {
            float sum = std::exp(0.0f) + std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-4.0f);
            EXPECT_FLOAT_EQ(h.tokenConfidences[0], std::exp(-1.0f) / sum);
        }
    }
    // Version 2 decoding ignores the language and decodes with blank 1024.
    TdtDecoderV2 v2(ASRConfig::defaults());
    EXPECT_EQ(v2.config().tdtConfig.blankId, 1024);
    EXPECT_EQ(v2.config().sampleRate, 16000);
    ASRConfig small = smallConfig();
    small.seamGapRepairMinGapSeconds = 4.0;
    TdtDecoderV2 v2small(small);
    EXPECT_EQ(v2small.config().seamGapRepairMinGapSeconds, 1.5);
    EXPECT_EQ(v2small.config().encoderHiddenSize, kH);
    std::vector<TdtFrame> v2frames{TdtFrame::emit(1, 1), TdtFrame::blank(1024), TdtFrame::blank(1024)};
    auto encoder = makeTdtEncoderOutput(v2frames, kH);
    TdtDecoderState state(2);
    clearTdtFedTokens();
    TdtDecodeOptions o;
    o.language = Language::russian;
    o.vocabulary = &vocab;
    auto h = v2small.decodeWithTimings(encoder, 3, 3, *models.decoder, *models.joint, state, o);
    EXPECT_EQ(h.ySequence, (std::vector<int64_t>{1}));
    EXPECT_EQ(tdtFedTokens().front(), 1024);  // primed with its own blank
}
