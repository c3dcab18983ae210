// Synthesis post-processing filters and audio/embedding validation.
#include "Sonavex/foundation/AudioPostProcessing.hpp"
#include "tests/foundation/audio/AudioTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace sonavex;

TEST(AudioPostProcessor, FirstOrderFilters) {
    std::vector<float> constant{1, 1, 1};
    AudioPostProcessor::removeRumble(constant, 16000, 80);
    // The expected {1, 0, 0} means the high-pass keeps the first sample and outputs zero once the
    // input stops changing.
    EXPECT_EQ(constant, (std::vector<float>{1, 0, 0}));

    std::vector<float> step{0, 1};
    AudioPostProcessor::smoothHighFrequencies(step, 16000, 10000);
    const float rc = 1.0f / (10000.0f * 6.283185f);
    const float dt = 1.0f / 16000.0f;
    EXPECT_EQ(step[0], 0.0f);
    // One step of the smoothing filter gives dt/(dt + rc). With rc ≈ 1.59e-5 and dt = 6.25e-5,
    // that is 6.25/7.84 ≈ 0.797.
    EXPECT_EQ(step[1], dt / (dt + rc));
    EXPECT_NEAR(step[1], 0.797f, 0.001f);

    // A 1 Hz-ish drift is removed while a 1 kHz tone passes.
    auto tone = audiotest::tone(1000, 16000, 16000, 0.5f);
    auto mixed = tone;
    // Adds a constant 0.3 offset, all of which sits at 0 Hz.
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += 0.3f;
    AudioPostProcessor::removeRumble(mixed, 16000, 80);
    // The first 4000 samples, where the filter settles, are skipped. goertzel at 0 Hz is the
    // squared mean, so near 0 shows the offset is gone; a 0.5 tone scores 0.25/4 = 0.0625.
    EXPECT_NEAR(audiotest::goertzel(std::vector<float>(mixed.begin() + 4000, mixed.end()), 0, 16000), 0.0, 1e-6);
    EXPECT_NEAR(audiotest::goertzel(std::vector<float>(mixed.begin() + 4000, mixed.end()), 1000, 16000), 0.0625, 0.003);

    std::vector<float> single{3};
    AudioPostProcessor::removeRumble(single, 16000, 80);
    AudioPostProcessor::smoothHighFrequencies(single, 16000, 80);
    // A single sample comes back unchanged from both filters.
    EXPECT_EQ(single, std::vector<float>{3});
}

TEST(AudioPostProcessor, HighShelf) {
    const auto signal = audiotest::tone(300, 24000, 2400, 0.5f);
    auto unchanged = signal;
    AudioPostProcessor::deEss(unchanged, 24000, 6000, 0);
    // A gain of 0 dB leaves every sample within 1e-6.
    for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(unchanged[i], signal[i], 1e-6);
    // −12 dB above the shelf: a 10 kHz tone loses about 12 dB, a 300 Hz tone nearly nothing.
    auto high = audiotest::tone(10000, 24000, 24000, 0.5f);
    auto low = audiotest::tone(300, 24000, 24000, 0.5f);
    AudioPostProcessor::deEss(high, 24000, 6000, -12);
    AudioPostProcessor::deEss(low, 24000, 6000, -12);
    // Gain in dB against 0.0625, the score of the unfiltered 0.5-amplitude tone, skipping the
    // first 1000 samples.
    const double highGain = 10 * std::log10(audiotest::goertzel(std::vector<float>(high.begin() + 1000, high.end()), 10000, 24000) / 0.0625);
    const double lowGain = 10 * std::log10(audiotest::goertzel(std::vector<float>(low.begin() + 1000, low.end()), 300, 24000) / 0.0625);
    EXPECT_NEAR(highGain, -12.0, 1.5);
    EXPECT_NEAR(lowGain, 0.0, 0.5);
    std::vector<float> two{1, 2};
    AudioPostProcessor::deEss(two, 24000, 6000, -12);
    // A two-sample input comes back unchanged from the shelf.
    EXPECT_EQ(two, (std::vector<float>{1, 2}));
}

TEST(AudioPostProcessor, SynthesisChain) {
    const auto signal = audiotest::tone(7000, 24000, 4800, 0.5f);
    auto onlyHighPass = signal;
    // An amount of 0 with the last flag false applies only removeRumble at 80 Hz; a NaN amount
    // does the same.
    AudioPostProcessor::applyTtsPostProcessing(onlyHighPass, 24000, 0, false);
    auto expected = signal;
    AudioPostProcessor::removeRumble(expected, 24000, 80);
    EXPECT_EQ(onlyHighPass, expected);
    auto nanAmount = signal;
    AudioPostProcessor::applyTtsPostProcessing(nanAmount, 24000, std::numeric_limits<float>::quiet_NaN(), false);
    EXPECT_EQ(nanAmount, expected);

    auto full = signal;
    // With −6 and true, the chain equals removeRumble at 80 Hz, then deEss at 6000 Hz, then
    // smoothing at 10000 Hz, in that order.
    AudioPostProcessor::applyTtsPostProcessing(full, 24000, -6, true);
    auto manual = signal;
    AudioPostProcessor::removeRumble(manual, 24000, 80);
    AudioPostProcessor::deEss(manual, 24000, 6000, -6);
    AudioPostProcessor::smoothHighFrequencies(manual, 24000, 10000);
    for (std::size_t i = 0; i < full.size(); ++i) ASSERT_NEAR(full[i], manual[i], 1e-6);
}

TEST(AudioValidation, Audio) {
    AudioValidation validation;
    const auto empty = validation.validateAudio(std::vector<float>{});
    EXPECT_FALSE(empty.isValid);
    EXPECT_EQ(empty.durationSeconds, 0.0f);
    // Empty input reports all three issues, in exactly this order.
    EXPECT_EQ(empty.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)", "No audio data",
                                                      "Audio too quiet or silent"}));
    struct Case {
        std::size_t count;
        float value;
        std::vector<std::string> issues;
    };
    // At 16000 samples per second, 16000 samples is exactly one second, so 15999 is too short, and
    // a constant 0.001 counts as too quiet.
    for (const Case& c : {Case{16000, 0.5f, {}}, Case{15999, 0.5f, {"Audio too short (minimum 1 second)"}},
                          Case{16000, 0.001f, {"Audio too quiet or silent"}}}) {
        const auto result = validation.validateAudio(std::vector<float>(c.count, c.value));
        EXPECT_EQ(result.issues, c.issues) << c.count;
        EXPECT_EQ(result.isValid, c.issues.empty());
    }
    // Duration is the sample count over 16000: 16000 samples give 1.0.
    EXPECT_EQ(validation.validateAudio(std::vector<float>(16000, 0.5f)).durationSeconds, 1.0f);
}

TEST(AudioValidation, Embeddings) {
    AudioValidation validation;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A single 0.05 is rejected and two 0.1 values pass. NaN, infinite and empty embeddings are
    // all rejected.
    EXPECT_FALSE(validation.validateEmbedding({0.05f}));
    EXPECT_TRUE(validation.validateEmbedding({0.1f, 0.1f}));
    EXPECT_FALSE(validation.validateEmbedding({1.0f, nan}));
    EXPECT_FALSE(validation.validateEmbedding({1.0f, std::numeric_limits<float>::infinity()}));
    EXPECT_FALSE(validation.validateEmbedding({}));
}
