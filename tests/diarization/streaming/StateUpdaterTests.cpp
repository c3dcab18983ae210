// The Sortformer state updater against hand-computed cases: FIFO and cache moves, the silence profile, scores,
// boosts, top-k ties and the compressed cache layout.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "Sonavex/diarization/streaming/SortformerStateUpdater.hpp"
#include "tests/support/ExpectError.hpp"

using sonavex::testing::expectError;

namespace sonavex {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Chunks of 2 core frames and no context, a 2-frame FIFO moving 2 frames at a time, an 8-frame cache with one
// silence slot per speaker: q = 1, strong boost 0, weak boost 1, positive minimum 0.
SortformerConfig tinyConfig(int64_t rightContext = 0) {
    return SortformerConfig(SortformerConfig::Variant::fastV2_1, SortformerConfig::ModelPrecision::fp16, 2, 0, rightContext, 2,
                            8, 2, 0.2f, 1, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

// `frames` embedding frames of preEncoderDims values each; frame f holds `first + f` everywhere.
std::vector<float> embeddings(const SortformerConfig& config, int64_t frames, float first) {
    std::vector<float> out;
    for (int64_t f = 0; f < frames; ++f) out.insert(out.end(), static_cast<size_t>(config.preEncoderDims), first + f);
    return out;
}

std::vector<float> rows(std::initializer_list<std::array<float, 4>> values) {
    std::vector<float> out;
    for (const auto& row : values) out.insert(out.end(), row.begin(), row.end());
    return out;
}

float frameValue(const std::vector<float>& cache, const SortformerConfig& config, int64_t frame) {
    return cache[static_cast<size_t>(frame * config.preEncoderDims)];
}

TEST(SortformerStateUpdater, FirstUpdateSplitsCoreAndRightContext) {
    const auto config = SortformerConfig::defaults();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const auto chunk = embeddings(config, 13, 1.0f);  // no left context, 6 core, 7 right
    std::vector<float> preds(13 * 4);
    for (size_t i = 0; i < preds.size(); ++i) preds[i] = static_cast<float>(i) / 100.0f;

    auto result = updater.streamingUpdate(state, chunk, preds, 0, 7);
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin(), preds.begin() + 24));
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 24, preds.end()));
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo, std::vector<float>(chunk.begin(), chunk.begin() + 6 * 512));
    ASSERT_TRUE(state.fifoPreds);
    EXPECT_EQ(*state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_FALSE(state.spkcachePreds);

    // With left context the core starts after it; a right context of 0 leaves nothing tentative.
    SortformerStreamingState other(config);
    auto noRight = updater.streamingUpdate(other, embeddings(config, 7, 1.0f), std::vector<float>(7 * 4, 0.5f), 1, 0);
    EXPECT_EQ(noRight.confirmedFrameCount(), 6);
    EXPECT_TRUE(noRight.tentative.empty());
    EXPECT_FLOAT_EQ(frameValue(other.fifo, config, 0), 2.0f);
}

TEST(SortformerStateUpdater, ShortfallsAreReportedWithTheirCounts) {
    const auto config = SortformerConfig::defaults();
    SortformerStateUpdater updater(config);
    struct Case {
        const char* name;
        int64_t chunkFrames, predValues, fifoFrames, left, right;
        SortformerError::Kind kind;
        const char* description;
    };
    const std::vector<Case> cases = {
        {"tentative rows missing", 13, 48, 0, 0, 7, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 52 > 48"},
        {"core rows missing", 13, 20, 0, 0, 7, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for chunk in streaming update: 24 > 20"},
        {"FIFO rows missing", 13, 4, 2, 0, 7, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for FIFO in streaming update: 8 > 4"},
        {"chunk shorter than its context", 1, 100, 0, 1, 1, SortformerError::Kind::insufficientChunkLength,
         "Insufficient chunk length: Not enough chunk embeddings for streaming update: 1024 > 512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerStreamingState state(config);
        state.fifo = embeddings(config, c.fifoFrames, 5.0f);
        state.fifoLength = c.fifoFrames;
        const auto before = state.fifo;
        expectError<SortformerError>(
            [&] {
                updater.streamingUpdate(state, embeddings(config, c.chunkFrames, 1.0f),
                                        std::vector<float>(static_cast<size_t>(c.predValues), 0.5f), c.left, c.right);
            },
            c.kind, c.description);
        EXPECT_EQ(state.fifo, before);
        EXPECT_EQ(state.fifoLength, c.fifoFrames);
        EXPECT_EQ(state.spkcacheLength, 0);
    }
}

TEST(SortformerStateUpdater, BrokenStatesAreRefusedBeforeAnyChange) {
    const auto config = SortformerConfig::defaults();
    SortformerStateUpdater updater(config);
    const auto chunk = embeddings(config, 13, 1.0f);
    const std::vector<float> preds(13 * 4, 0.5f);

    SortformerStreamingState cleaned(config);
    cleaned.cleanup();
    EXPECT_TRUE(cleaned.meanSilenceEmbedding.empty());
    expectError<SortformerError>([&] { updater.streamingUpdate(cleaned, chunk, preds, 0, 7); },
                                 SortformerError::Kind::invalidState);
    EXPECT_EQ(cleaned.fifoLength, 0);
    EXPECT_FALSE(cleaned.fifoPreds);

    SortformerStreamingState mismatched(config);
    mismatched.fifoLength = 3;  // but no embeddings
    EXPECT_THROW(updater.streamingUpdate(mismatched, chunk, preds, 0, 7), SortformerError);
    EXPECT_THROW(updater.streamingUpdate(mismatched, chunk, preds, -1, 7), SortformerError);
}

TEST(SortformerStateUpdater, FifoOverflowMovesOldestFramesAndAveragesSilence) {
    const auto config = tinyConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);

    // Chunk 1: two core frames fill the FIFO exactly; nothing moves.
    updater.streamingUpdate(state, embeddings(config, 2, 10.0f), rows({{0.9f, 0, 0, 0}, {0.9f, 0, 0, 0}}), 0, 0);
    EXPECT_EQ(state.fifoLength, 2);
    EXPECT_EQ(state.spkcacheLength, 0);

    // Chunk 2: the model now sees the FIFO frames as one silent row and one row summing to exactly the threshold
    // (not silence); the refreshed rows travel with the frames into the cache.
    const auto preds = rows({{0.05f, 0.05f, 0, 0}, {0.2f, 0, 0, 0}, {0, 0.9f, 0, 0}, {0, 0.8f, 0, 0}});
    auto result = updater.streamingUpdate(state, embeddings(config, 2, 20.0f), preds, 0, 0);
    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin() + 8, preds.end()));
    EXPECT_EQ(state.fifoLength, 2);
    EXPECT_FLOAT_EQ(frameValue(state.fifo, config, 0), 20.0f);
    EXPECT_EQ(*state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 2);
    EXPECT_FLOAT_EQ(frameValue(state.spkcache, config, 0), 10.0f);
    EXPECT_FLOAT_EQ(frameValue(state.spkcache, config, 1), 11.0f);
    EXPECT_FALSE(state.spkcachePreds);  // not needed until the first compression
    EXPECT_EQ(state.silenceFrameCount, 1);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 10.0f);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[511], 10.0f);

    // A second silent frame averages in.
    updater.streamingUpdate(state, embeddings(config, 2, 30.0f),
                            rows({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0.1f, 0, 0, 0},
                                  {0.1f, 0, 0, 0}}),
                            0, 0);
    EXPECT_EQ(state.silenceFrameCount, 3);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], (10.0f + 20.0f + 21.0f) / 3.0f);
    EXPECT_EQ(state.spkcacheLength, 4);
}

TEST(SortformerStateUpdater, ScoresAreLogLikelihoodsOfSoleSpeech) {
    const auto config = tinyConfig();
    SortformerStateUpdater updater(config);
    auto scores = updater.getLogPredScores(rows({{0.9f, 0.05f, 0.05f, 0.05f}, {0.2f, 0.8f, 1.0f, 0.0f}}), 2);
    ASSERT_EQ(scores.size(), 8u);
    // ln 0.9 - ln 0.25 + ln 2 + (ln 0.25 + 3 ln 0.95)
    EXPECT_NEAR(scores[0], std::log(0.9) + std::log(2.0) + 3 * std::log(0.95), 1e-5);
    // p below the floor is raised to 0.25; p of 1 clipped to 0.75 in the complement.
    const double rowSum = std::log(0.8) + 2 * std::log(0.25) + 0.0;
    EXPECT_NEAR(scores[4], std::log(0.25) - std::log(0.8) + std::log(2.0) + rowSum, 1e-5);
    EXPECT_NEAR(scores[6], std::log(1.0) - std::log(0.25) + std::log(2.0) + rowSum, 1e-5);
    EXPECT_NEAR(scores[7], std::log(0.25) - 0.0 + std::log(2.0) + rowSum, 1e-5);

    EXPECT_EQ(SortformerStateUpdater::applySigmoid({0.0f, 100.0f}), (std::vector<float>{0.5f, 1.0f}));
    EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
}

TEST(SortformerStateUpdater, LowScoresAreDisabledOncePositivesSuffice) {
    const auto config = tinyConfig();
    SortformerStateUpdater updater(config);
    const auto preds = rows({{0.9f, 0.9f, 0.4f, 0.6f}, {0.9f, 0.3f, 0.5f, 0.6f}});
    const std::vector<float> original = {1.0f, -1.0f, 2.0f, -0.5f, 0.5f, 3.0f, 2.0f, 0.0f};
    // Speaker 0 has two positive frames, speaker 1 none, speaker 3 none.
    auto scores = original;
    updater.disableLowScores(preds, scores, 2, 1);
    EXPECT_EQ(scores, (std::vector<float>{1.0f, -1.0f, -kInf, -0.5f, 0.5f, -kInf, -kInf, 0.0f}));
    scores = original;
    updater.disableLowScores(preds, scores, 2, 0);
    EXPECT_EQ(scores, (std::vector<float>{1.0f, -kInf, -kInf, -kInf, 0.5f, -kInf, -kInf, -kInf}));
}

TEST(SortformerStateUpdater, BoostsFavourEarlierFramesOnTies) {
    const auto config = tinyConfig();
    SortformerStateUpdater updater(config);
    // Speaker 0 over four frames: 1, 2, 2, 1; speaker 1: -inf, 5, -inf, -inf.
    auto make = [] {
        std::vector<float> s(16, -kInf);
        const float s0[] = {1, 2, 2, 1};
        for (int f = 0; f < 4; ++f) s[static_cast<size_t>(f * 4)] = s0[f];
        s[1 * 4 + 1] = 5;
        return s;
    };
    auto scores = make();
    updater.boostTopKScores(scores, 4, 1, 10.0f);
    EXPECT_EQ(scores[1 * 4], 12.0f);  // frame 1 wins the tie with frame 2
    EXPECT_EQ(scores[2 * 4], 2.0f);
    EXPECT_EQ(scores[1 * 4 + 1], 15.0f);

    scores = make();
    updater.boostTopKScores(scores, 4, 3, 10.0f);
    EXPECT_EQ(scores[0], 11.0f);  // the first of the two 1s
    EXPECT_EQ(scores[3 * 4], 1.0f);
    EXPECT_EQ(scores[0 * 4 + 1], -kInf);  // -inf is never boosted, however few frames remain
    EXPECT_EQ(scores[1 * 4 + 1], 15.0f);
}

TEST(SortformerStateUpdater, TopKOrdersBySpeakerThenTimeAndDisablesSentinels) {
    const auto config = tinyConfig();  // one silence slot per speaker: the last frame
    SortformerStateUpdater updater(config);
    // Three frames; speakers 0 and 1 score 0 everywhere, speakers 2 and 3 are disabled.
    std::vector<float> scores(12, 0.0f);
    for (int f = 0; f < 3; ++f) scores[static_cast<size_t>(f * 4 + 2)] = scores[static_cast<size_t>(f * 4 + 3)] = -kInf;

    auto five = updater.getTopKIndices(scores, 3, 5);
    EXPECT_EQ(five.indices, (std::vector<int64_t>{0, 1, 0, 0, 1}));
    EXPECT_EQ(five.isDisabled, (std::vector<bool>{false, false, true, false, false}));

    auto nine = updater.getTopKIndices(scores, 3, 9);
    EXPECT_EQ(nine.indices, (std::vector<int64_t>{0, 1, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(nine.isDisabled, (std::vector<bool>{false, false, true, false, false, true, true, true, true}));

    EXPECT_TRUE(updater.getTopKIndices(scores, 3, 0).indices.empty());
    // More slots than candidates: the rest are sentinels.
    auto many = updater.getTopKIndices(scores, 3, 14);
    EXPECT_EQ(many.indices.size(), 14u);
    EXPECT_TRUE(many.isDisabled.back());
}

TEST(SortformerStateUpdater, CompressionKeepsEachSpeakersBestFramesThenSilence) {
    const auto config = tinyConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Ten cache frames (two beyond capacity). Speaker 0 alone in frames 0-2 and 9, speaker 1 in 3-4, silence else.
    const float a = 0.9f, b = 0.8f, q = 0.05f;
    state.spkcachePreds = rows({{a, q, q, q}, {a, q, q, q}, {a, q, q, q}, {q, b, q, q}, {q, b, q, q}, {q, q, q, q},
                                {q, q, q, q}, {q, q, q, q}, {q, q, q, q}, {a, q, q, q}});
    state.spkcache = embeddings(config, 10, 1.0f);  // frame f holds f + 1
    state.spkcacheLength = 10;
    std::fill(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), -7.0f);
    // The spare room the new cache is built in may hold anything, more or fewer frames than the capacity.
    state.spareSpkcache.assign(3u * 512u, std::nanf(""));

    updater.compressSpkcache(state);
    // Picks: the four +inf silence slots, speaker 0's boosted newest frame 9, speaker 1's boosted frame 3 (earlier
    // of a tie), then speaker 0's frames 0 and 1 (frame 2 ties but comes later).
    EXPECT_EQ(state.spkcacheLength, 8);
    ASSERT_EQ(state.spkcache.size(), 8u * 512u);
    const std::vector<float> expected = {1, 2, 10, -7, 4, -7, -7, -7};
    for (int64_t j = 0; j < 8; ++j) EXPECT_FLOAT_EQ(frameValue(state.spkcache, config, j), expected[j]) << j;
    ASSERT_TRUE(state.spkcachePreds);
    const auto& p = *state.spkcachePreds;
    EXPECT_FLOAT_EQ(p[2 * 4], a);
    EXPECT_FLOAT_EQ(p[4 * 4 + 1], b);
    EXPECT_FLOAT_EQ(p[3 * 4], 0.0f);  // silence slots carry no probabilities
    EXPECT_FLOAT_EQ(p[7 * 4 + 3], 0.0f);

    // A state without cache probabilities is never compressed by the step itself.
    SortformerStreamingState untouched(config);
    untouched.spkcache = embeddings(config, 10, 1.0f);
    untouched.spkcacheLength = 10;
    updater.compressSpkcache(untouched);
    EXPECT_EQ(untouched.spkcacheLength, 10);
}

TEST(SortformerStateUpdater, HighContextChunksMoveAndCompressAtOnce) {
    const auto config = SortformerConfig::highContextV2();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    auto speechRows = [](int64_t frames, int64_t offset) {
        std::vector<float> p;
        for (int64_t f = 0; f < frames; ++f) {
            const int64_t speaker = ((f + offset) / 50) % 3;
            for (int64_t s = 0; s < 4; ++s) p.push_back(s == speaker ? 0.9f : 0.02f);
        }
        return p;
    };
    updater.streamingUpdate(state, embeddings(config, 380, 0.0f), speechRows(380, 0), 0, 40);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 188);
    ASSERT_TRUE(state.spkcachePreds);
    EXPECT_EQ(state.spkcachePreds->size(), 188u * 4u);

    // The next chunk sees the 188-frame cache, moves 340 more frames and compresses 528 back to 188.
    auto preds = speechRows(188 + 381, 340);
    updater.streamingUpdate(state, embeddings(config, 381, 1000.0f), preds, 1, 40);
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache.size(), 188u * 512u);
    EXPECT_EQ(state.fifoLength, 0);
    // Every speaker block ends in its three silence slots: speaker 3 never spoke, so it holds nothing else.
    int silenceSlots = 0;
    for (int64_t j = 0; j < 188; ++j) {
        const auto* row = state.spkcachePreds->data() + j * 4;
        if (row[0] == 0 && row[1] == 0 && row[2] == 0 && row[3] == 0) ++silenceSlots;
    }
    EXPECT_GE(silenceSlots, 12);
}

}  // namespace
}  // namespace sonavex
