// The sampler, the alignment analyzer and the random and shaping steps around the vocoder.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "Sonavex/tts/chatterbox/ChatterboxSynthesizer.hpp"

namespace sonavex {
namespace {

using Synth = ChatterboxSynthesizer;

// The index the walk picks for probabilities p and a generator in the given state.
std::int64_t expectedDraw(const std::vector<float>& p, SplitMix64 rng) {
    float u = static_cast<float>(rng.nextUniform());
    std::int64_t last = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] > 0) {
            u -= p[i];
            last = static_cast<std::int64_t>(i);
            if (u <= 0) return last;
        }
    }
    return last;
}

TEST(ChatterboxSamplerTest, PlainSoftmaxDrawsOneUniformPerToken) {
    int counts[2] = {0, 0};
    SplitMix64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        std::vector<float> logits = {0.0f, std::log(3.0f)};
        const SplitMix64 before = rng;
        const auto token = Synth::sample(logits, {}, 1.0f, 1.0f, 0.0f, 1.0f, rng);
        EXPECT_NEAR(logits[0], 0.25f, 1e-6);
        EXPECT_EQ(token, expectedDraw(logits, before));
        SplitMix64 advanced = before;
        advanced.next();
        EXPECT_EQ(rng.state, advanced.state);
        ++counts[token];
    }
    EXPECT_NEAR(counts[1] / 2000.0, 0.75, 0.05);
}

TEST(ChatterboxSamplerTest, Stages) {
    SplitMix64 rng(3);
    // Repetition penalty on each distinct generated id: positive logits divided, negative multiplied.
    std::vector<float> logits = {2.0f, -2.0f, 1.0f, 0.0f};
    const std::int64_t history[] = {0, 1, 0};
    Synth::sample(logits, history, 1.0f, 2.0f, 0.0f, 1.0f, rng);
    EXPECT_FLOAT_EQ(logits[0], logits[2]);                    // 2 / 2 == 1
    EXPECT_NEAR(logits[1] / logits[2], std::exp(-5.0f), 1e-6);  // -2 * 2 == -4
    EXPECT_NEAR(logits[3] / logits[2], std::exp(-1.0f), 1e-6);

    // A temperature of 0 or below is a near-greedy draw, never a division by zero.
    for (float temperature : {0.0f, -1.0f}) {
        for (int i = 0; i < 50; ++i) {
            std::vector<float> l = {1.0f, 1.001f, 0.5f};
            EXPECT_EQ(Synth::sample(l, {}, temperature, 1.0f, 0.0f, 1.0f, rng), 1);
            for (float p : l) EXPECT_FALSE(std::isnan(p));
        }
    }

    // Min-p 0.05 removes what is under 5% of the most probable token and renormalises.
    std::vector<float> minP = {std::log(0.90f), std::log(0.06f), std::log(0.04f)};
    Synth::sample(minP, {}, 1.0f, 1.0f, 0.05f, 1.0f, rng);
    EXPECT_EQ(minP[2], 0.0f);
    EXPECT_NEAR(minP[0], 0.9f / 0.96f, 1e-5);
    // A token at exactly min-p x the top probability stays (only what is below it goes): min-p 1 over equal tokens.
    std::vector<float> atMinP = {0.0f, 0.0f, 0.0f, 0.0f};
    Synth::sample(atMinP, {}, 1.0f, 1.0f, 1.0f, 1.0f, rng);
    EXPECT_EQ(atMinP, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
    // Min-p above 1 removes everything: every draw is index 0.
    for (int i = 0; i < 20; ++i) {
        std::vector<float> l = {0.0f, 5.0f, 1.0f};
        EXPECT_EQ(Synth::sample(l, {}, 1.0f, 1.0f, 1.5f, 1.0f, rng), 0);
    }

    // Top-p keeps the most probable tokens up to the mass, ties in ascending index order.
    std::vector<float> ties = {0.0f, 0.0f, 0.0f, 0.0f};
    Synth::sample(ties, {}, 1.0f, 1.0f, 0.0f, 0.5f, rng);
    EXPECT_EQ(ties, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f}));
    for (int i = 0; i < 20; ++i) {
        std::vector<float> l = {std::log(0.1f), std::log(0.6f), std::log(0.3f)};
        EXPECT_EQ(Synth::sample(l, {}, 1.0f, 1.0f, 0.0f, 0.5f, rng), 1);
    }
}

struct AnalyzerCase {
    ChatterboxAlignmentAnalyzer analyzer;
    std::int64_t S;
    // One step with attention at text position `pos`; returns the logits after the step.
    std::vector<float> step(std::int64_t pos, std::optional<std::int64_t> token, int rows = 1) {
        std::vector<float> logits(8, 1.0f);
        std::vector<std::vector<float>> given(static_cast<size_t>(rows),
                                              std::vector<float>(static_cast<size_t>(analyzer.textEnd + 4), 0.0f));
        for (auto& r : given) r[static_cast<size_t>(analyzer.textStart + pos)] = 1.0f;
        analyzer.step(logits, given, token);
        return logits;
    }
};

AnalyzerCase analyzerFor(std::int64_t S) { return {ChatterboxAlignmentAnalyzer(3, 3 + S, 6), S}; }

TEST(ChatterboxAlignmentAnalyzerTest, SuppressesStopUntilTheTextEnds) {
    auto a = analyzerFor(10);
    // Walking one position per step: the stop logit is suppressed while the position is before S - 3.
    for (std::int64_t k = 0; k < 7; ++k) {
        const auto logits = a.step(k, 100 + k, k == 0 ? 2 : 1);
        EXPECT_EQ(logits[6], -32768.0f) << k;
        EXPECT_EQ(a.analyzer.textPosition, k);
    }
    EXPECT_FALSE(a.analyzer.complete);
    auto logits = a.step(7, 200);
    EXPECT_EQ(logits[6], 1.0f);
    EXPECT_TRUE(a.analyzer.complete);
    EXPECT_EQ(a.analyzer.completedAt, 9);  // two prefill rows + seven step rows
    EXPECT_EQ(a.analyzer.alignment.size(), 9u);
    // Rows at the end of the text after completion: the fifth forces the stop token.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.step(8, 300 + i)[0], 1.0f) << i;
    logits = a.step(8, 400);
    EXPECT_EQ(logits[6], 32768.0f);
    EXPECT_EQ(logits[0], -32768.0f);
    EXPECT_EQ(a.analyzer.completedAt, 9);
    EXPECT_EQ(a.analyzer.generatedTokens.size(), 8u);
    EXPECT_EQ(a.analyzer.generatedTokens.back(), 400);
}

TEST(ChatterboxAlignmentAnalyzerTest, MaskJumpsShortTextsAndRepeatedTokens) {
    // Attention beyond the current step is masked, so it cannot move the position.
    auto masked = analyzerFor(10);
    masked.step(5, std::nullopt);
    EXPECT_EQ(masked.analyzer.textPosition, 0);
    EXPECT_EQ(masked.analyzer.alignment.back()[5], 0.0f);
    // A jump of 7 or more is ignored; a smaller one is taken.
    auto jumps = analyzerFor(20);
    for (int k = 0; k < 9; ++k) jumps.step(0, std::nullopt);
    jumps.step(7, std::nullopt);
    EXPECT_EQ(jumps.analyzer.textPosition, 0);
    jumps.step(6, std::nullopt);
    EXPECT_EQ(jumps.analyzer.textPosition, 6);
    // Backwards the window is narrower: a step back of 4 is ignored, one of 3 is taken.
    jumps.step(2, std::nullopt);
    EXPECT_EQ(jumps.analyzer.textPosition, 6);
    jumps.step(3, std::nullopt);
    EXPECT_EQ(jumps.analyzer.textPosition, 3);
    // A text of at most five ids never suppresses the stop token.
    auto shortText = analyzerFor(5);
    EXPECT_EQ(shortText.step(0, 1)[6], 1.0f);
    // Two equal tokens when only two were seen do not force the stop token: the rule needs at least three.
    auto twoSeen = analyzerFor(20);
    twoSeen.step(0, 5);
    const auto afterTwo = twoSeen.step(1, 5);
    EXPECT_EQ(afterTwo[1], 1.0f);
    EXPECT_EQ(afterTwo[6], -32768.0f);  // still suppressed: the text has not ended
    // Two equal consecutive tokens (three seen) force the stop token.
    auto repeated = analyzerFor(20);
    repeated.step(0, 6561);
    repeated.step(1, 5);
    const auto logits = repeated.step(2, 5);
    EXPECT_EQ(logits[6], 32768.0f);
    EXPECT_EQ(logits[1], -32768.0f);
}

TEST(ChatterboxVocoderInputsTest, PhasesNoiseAndShaping) {
    SplitMix64 rng(5);
    SplitMix64 copy = rng;
    const auto phases = Synth::phaseVector(rng);
    const float pi = std::bit_cast<float>(0x40490FDAu);
    ASSERT_EQ(phases.size(), 9u);
    EXPECT_EQ(phases[0], 0.0f);
    for (int h = 1; h < 9; ++h) {
        const float u = static_cast<float>(copy.nextUniform());
        EXPECT_EQ(phases[h], (u + u) * pi - pi);
        EXPECT_GE(phases[h], -pi);
        EXPECT_LT(phases[h], pi);
    }
    EXPECT_EQ(rng.state, copy.state);

    std::vector<float> noise(4);
    SplitMix64 g(9), h(9);
    Synth::fillGaussian(noise.data(), noise.size(), g);
    for (float v : noise) EXPECT_EQ(v, static_cast<float>(h.nextGaussian()));

    // Trimmed to the generated frames, first 480 samples silent, then a rising fade to 1 at sample 959.
    std::vector<float> audio(2000, 1.0f);
    Synth::shapeAudio(audio, 3);
    ASSERT_EQ(audio.size(), 1440u);
    for (int i = 0; i < 481; ++i) EXPECT_EQ(audio[i], 0.0f) << i;
    for (int i = 481; i < 960; ++i) EXPECT_GE(audio[i], audio[i - 1]);
    EXPECT_NEAR(audio[959], 1.0f, 1e-6);
    EXPECT_EQ(audio[960], 1.0f);
    // Shorter output keeps its length; 480 samples or fewer are all silent.
    std::vector<float> shorter(700, 1.0f);
    Synth::shapeAudio(shorter, 10);
    EXPECT_EQ(shorter.size(), 700u);
    EXPECT_GT(shorter[699], 0.0f);
    std::vector<float> tiny(300, 1.0f);
    Synth::shapeAudio(tiny, 10);
    EXPECT_EQ(tiny, std::vector<float>(300, 0.0f));
}

}  // namespace
}  // namespace sonavex
