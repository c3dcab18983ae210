// Paraformer word timestamps: the pure steps (firing indices, envelope, smoothing, percentiles) and the timing of
// designed logits on silent and bursty audio, with "@@" continuations joined into words.
#include <gtest/gtest.h>

#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/offline/Paraformer.hpp"

namespace sonavex {
namespace {

using platform::MLMultiArray;

// Logits whose rows pick the given ids.
std::shared_ptr<MLMultiArray> logitsFor(const std::vector<int64_t>& ids, int64_t vocabulary = 8) {
    auto logits = MLMultiArray::make({1, static_cast<int64_t>(ids.size()), vocabulary},
                                     platform::MLMultiArrayDataType::float32);
    for (size_t k = 0; k < ids.size(); ++k) logits->set({0, static_cast<int64_t>(k), ids[k]}, 1.0);
    return logits;
}

ParaformerManager managerWith(std::map<int64_t, std::string> vocabulary) {
    ParaformerModels models;
    models.vocabulary = std::move(vocabulary);
    return ParaformerManager(std::move(models));
}

// Non-zero weights of 0.34 at these frames: on the 3× grid each fires once, at 3f + 2.
std::vector<float> alphasFiringAt(const std::vector<int>& frames, int total) {
    std::vector<float> alphas(static_cast<size_t>(total), 0.0f);
    for (int f : frames) alphas[static_cast<size_t>(f)] = 0.34f;
    return alphas;
}

void expectWords(const std::vector<TimestampedSegment>& actual, const std::vector<TimestampedSegment>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].text, expected[i].text) << i;
        EXPECT_NEAR(actual[i].startTime, expected[i].startTime, 1e-6) << i;
        EXPECT_NEAR(actual[i].endTime, expected[i].endTime, 1e-6) << i;
    }
}

TEST(ParaformerTimestampSteps, PureHelpers) {
    EXPECT_EQ(ParaformerManager::percentile({4, 1, 3, 2}, 0.5f), 2.0f);
    EXPECT_EQ(ParaformerManager::percentile({4, 1, 3, 2}, 0.1f), 1.0f);
    EXPECT_EQ(ParaformerManager::percentile({}, 0.5f), 0.0f);
    EXPECT_EQ(ParaformerManager::percentile({-3, -1}, 0.9f), 0.0f);

    EXPECT_TRUE(ParaformerManager::energyEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
    const auto envelope = ParaformerManager::energyEnvelope(std::vector<float>(481, 2.0f), 16000, 0.01);
    EXPECT_EQ(envelope, (std::vector<float>{2, 2, 2}));

    EXPECT_EQ(ParaformerManager::smooth({3, 0, 0, 6}, 3), (std::vector<float>{1.5f, 1, 2, 3}));
    EXPECT_EQ(ParaformerManager::smooth({3, 0, 6}, 3), (std::vector<float>{3, 0, 6}));  // window ≥ count: unchanged
    EXPECT_EQ(ParaformerManager::smooth({3, 0, 6}, 1), (std::vector<float>{3, 0, 6}));

    // Each index fires at most once; 1 (not the threshold) is taken off.
    EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices({0.5f, 0.5f, 2.0f, 0.0f, 0.2f}, 0.9999f),
              (std::vector<int64_t>{1, 2, 3}));
}

TEST(ParaformerTimestamps, SilenceLaysTokensEndToEndAndJoinsContinuations) {
    // Fires at grid 2, 32, 62, 92 (0.04, 0.64, 1.24, 1.84 s): tokens + 1 fires, no rescaling.
    const auto alphas = alphasFiringAt({0, 10, 20, 30}, 40);
    const std::vector<float> silence(48000, 0.0f);
    struct Case {
        std::map<int64_t, std::string> vocabulary;
        std::vector<TimestampedSegment> words;
    };
    const std::vector<Case> cases = {
        {{{3, "▁a"}, {4, "b"}, {5, "▁c"}}, {{0, 0.6, "a"}, {0.6, 1.2, "b"}, {1.2, 2.4, "c"}}},
        {{{3, "▁hel@@"}, {4, "▁lo"}, {5, "▁x"}}, {{0, 1.2, "hello"}, {1.2, 2.4, "x"}}},
        {{{3, "▁a"}, {4, "▁b"}, {5, "c@@"}}, {{0, 0.6, "a"}, {0.6, 1.2, "b"}, {1.2, 2.4, "c"}}},
    };
    for (const auto& c : cases) {
        const auto manager = managerWith(c.vocabulary);
        expectWords(manager.decodeWithTimestamps(*logitsFor({3, 4, 5}), 3, alphas, silence), c.words);
    }
    // Blank, start, end and unknown ids carry no time; no kept token gives no words.
    const auto manager = managerWith({{3, "▁a"}, {4, ""}});
    EXPECT_TRUE(manager.decodeWithTimestamps(*logitsFor({0, 1, 2, 4, 7}), 5, alphas, silence).empty());
    // Fewer than two fires: nothing can be timed.
    EXPECT_TRUE(manager.decodeWithTimestamps(*logitsFor({3}), 1, std::vector<float>(4, 0.0f), silence).empty());
    // Short audio clips the last token to the recording's end.
    expectWords(manager.decodeWithTimestamps(*logitsFor({3, 3}), 2, alphasFiringAt({0, 10, 20}, 21),
                                             std::vector<float>(16000, 0.0f)),
                {{0, 0.6, "a"}, {0.6, 0.96, "a"}});
}

TEST(ParaformerTimestamps, TokensMoveOntoTheNearestSpeechRun) {
    // One token firing at 0.64 s (target envelope index 64): runs 39…46, 79…86 of the smoothed envelope.
    const auto alphas = alphasFiringAt({10, 60}, 61);
    const auto manager = managerWith({{3, "▁a"}});
    const auto audioWithBursts = [](const std::vector<std::pair<int, int>>& bursts) {
        std::vector<float> audio(48000, 0.0f);
        for (const auto& [first, last] : bursts) {
            std::fill(audio.begin() + first * 160, audio.begin() + (last + 1) * 160, 0.1f);
        }
        return audio;
    };
    expectWords(manager.decodeWithTimestamps(*logitsFor({3}), 1, alphas, audioWithBursts({{40, 45}, {80, 85}})),
                {{0.79, 0.86, "a"}});
    // Equally close runs (49…56 and 72…79 around 64): the earlier wins.
    expectWords(manager.decodeWithTimestamps(*logitsFor({3}), 1, alphas, audioWithBursts({{50, 55}, {73, 78}})),
                {{0.49, 0.56, "a"}});
    // A run beyond the search limit (0.64 + 1.5 × 0.6 + 0.15 s) is not taken.
    expectWords(manager.decodeWithTimestamps(*logitsFor({3}), 1, alphas, audioWithBursts({{200, 210}})),
                {{0, 0.6, "a"}});
}

}  // namespace
}  // namespace sonavex
