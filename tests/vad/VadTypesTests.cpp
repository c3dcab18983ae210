// Voice-activity value types: configuration ranges, derived thresholds, segment sample arithmetic, error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonavex/vad/VadTypes.hpp"

namespace sonavex {
namespace {

// Forwards every value to the constructor and fixes its last flag at true.
VadSegmentationConfig make(double minSpeech, double minSilence, double maxSpeech, double padding, float split,
                           std::optional<float> negative, float offset, double minSilenceAtMax) {
    return VadSegmentationConfig(minSpeech, minSilence, maxSpeech, padding, split, negative, offset, minSilenceAtMax,
                                 true);
}

TEST(VadSegmentationConfig, ConstructorRefusesOutOfRangeValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double minSpeech, minSilence, maxSpeech, padding;
        float split;
        std::optional<float> negative;
        float offset;
        double minSilenceAtMax;
    };
    // Each refused case changes one field of an otherwise valid set of values.
    const Case refused[] = {
        {"negative min speech", -0.1, 0.75, 14, 0.1, 0.3f, {}, 0.15f, 0.098},
        {"NaN min silence", 0.15, nan, 14, 0.1, 0.3f, {}, 0.15f, 0.098},
        {"zero max speech", 0.15, 0.75, 0, 0.1, 0.3f, {}, 0.15f, 0.098},
        {"NaN max speech", 0.15, 0.75, nan, 0.1, 0.3f, {}, 0.15f, 0.098},
        {"negative padding", 0.15, 0.75, 14, -1, 0.3f, {}, 0.15f, 0.098},
        {"split above 1", 0.15, 0.75, 14, 0.1, 1.5f, {}, 0.15f, 0.098},
        {"negative threshold below 0", 0.15, 0.75, 14, 0.1, 0.3f, -0.1f, 0.15f, 0.098},
        {"negative threshold NaN", 0.15, 0.75, 14, 0.1, 0.3f, std::nanf(""), 0.15f, 0.098},
        {"negative offset", 0.15, 0.75, 14, 0.1, 0.3f, {}, -0.01f, 0.098},
        {"negative min silence at max", 0.15, 0.75, 14, 0.1, 0.3f, {}, 0.15f, -1},
    };
    for (const auto& c : refused) {
        EXPECT_THROW(make(c.minSpeech, c.minSilence, c.maxSpeech, c.padding, c.split, c.negative, c.offset,
                          c.minSilenceAtMax),
                     std::invalid_argument)
            << c.what;
    }
    // Infinity disables the forced split; the bounds themselves are inside the ranges.
    EXPECT_NO_THROW(make(0, 0, inf, 0, 0, 1.0f, 0, 0));
    EXPECT_NO_THROW(make(0, 0, 1e-9, 0, 1, 0.0f, 0, 0));
}

TEST(VadSegmentationConfig, DerivedThresholds) {
    auto config = VadSegmentationConfig::defaults();
    EXPECT_FLOAT_EQ(config.thresholds(0.85f).speech, 0.85f);
    // The end-of-speech threshold is the speech threshold minus the default offset: 0.85 − 0.15 =
    // 0.7.
    EXPECT_FLOAT_EQ(config.thresholds(0.85f).endOfSpeech, 0.7f);
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.85f), 0.7f);
    // Never below the floor.
    EXPECT_FLOAT_EQ(config.thresholds(0.1f).endOfSpeech, 0.01f);
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.1f), 0.01f);
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.16f), 0.01f);

    // An explicit end-of-speech threshold moves the speech threshold, capped at 1.
    config.negativeThreshold = 0.9f;
    // An explicit value of 0.9 plus the 0.15 offset gives 1.05, which is capped at 1. The
    // threshold passed in is ignored.
    EXPECT_FLOAT_EQ(config.thresholds(0.5f).speech, 1.0f);
    EXPECT_FLOAT_EQ(config.thresholds(0.5f).endOfSpeech, 0.9f);
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.5f), 0.9f);
    config.negativeThreshold = 0.4f;
    // 0.4 + 0.15 = 0.55, even though 0.85 was passed.
    EXPECT_FLOAT_EQ(config.thresholds(0.85f).speech, 0.55f);
}

TEST(VadSegment, SampleArithmeticTruncatesEachEnd) {
    const VadSegment segment(1.23456, 2.0);
    // 1.23456 × 16000 = 19752.96, which truncates to 19752. The end, 32000, is exact, so the count
    // is 32000 − 19752 = 12248.
    EXPECT_EQ(segment.startSample(16000), 19752);
    EXPECT_EQ(segment.endSample(16000), 32000);
    EXPECT_EQ(segment.sampleCount(16000), 12248);
    EXPECT_DOUBLE_EQ(segment.duration(), 2.0 - 1.23456);
    // Times made from sample indices map back to those indices, although 1001 / 16000 x 16000 is 1000.99...
    for (int64_t index : {1001, 6592, 22976, 323583}) {
        // Negative times are allowed here too; each end must map back to its own index.
        const VadSegment fromIndex(static_cast<double>(index) / 16000, static_cast<double>(-index) / 16000);
        EXPECT_EQ(fromIndex.startSample(16000), index);
        EXPECT_EQ(fromIndex.endSample(16000), -index);
    }
    // A time without a 64-bit sample index is refused instead of converted with undefined behaviour.
    EXPECT_THROW(VadSegment(std::nan(""), 1).startSample(16000), std::out_of_range);
    EXPECT_THROW(VadSegment(0, 1e300).endSample(16000), std::out_of_range);
}

TEST(VadTypes, InitialStatesAndErrorTexts) {
    const auto state = VadState::initial();
    // The network state starts as 128 hidden and 128 cell values, all zero, plus a 64-sample zero
    // context.
    EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));
    const auto stream = VadStreamState::initial();
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample.has_value());
    EXPECT_EQ(stream.processedSamples, 0);
    EXPECT_EQ(VadConfig::defaults().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FLOAT_EQ(VadConfig::defaults().defaultThreshold, 0.85f);

    EXPECT_EQ(VadError::modelProcessingFailed("boom").description(), "Model processing failed: boom");
    EXPECT_EQ(VadError::notInitialized().description(), "VAD system not initialized");
    EXPECT_EQ(VadError::modelLoadingFailed().description(), "Failed to load VAD model");
}

}  // namespace
}  // namespace sonavex
