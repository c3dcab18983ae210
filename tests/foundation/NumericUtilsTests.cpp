/*
 * Checks numeric helpers against hand-worked values: vector L2 normalisation and log-sum-exp,
 * linear resampling between two lengths with half-pixel centres, and edit distance over
 * user-perceived characters and over integer sequences. Each test uses small inputs, including
 * empty and mismatched ones, and compares exact results or expected exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonavex/foundation/NumericUtils.hpp"

using namespace sonavex;

TEST(VDSPOperations, NormaliseAndLogSumExp) {
    // {3, 4} has length 5, so the components become 3/5 and 4/5.
    auto n = VDSPOperations::l2Normalize({3, 4});
    EXPECT_FLOAT_EQ(n[0], 0.6f);
    EXPECT_FLOAT_EQ(n[1], 0.8f);
    // A zero vector comes back as zeros, not as values divided by zero.
    EXPECT_EQ(VDSPOperations::l2Normalize({0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({0, 0}), std::log(2.0f));
    // exp(1000) overflows a float, so 1000 + log 2 is only reached if the sum never forms that
    // value directly.
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1000, 1000}), 1000 + std::log(2.0f));
    // An empty sum is the log of zero, which is negative infinity; the next line checks the sign.
    EXPECT_TRUE(std::isinf(VDSPOperations::logSumExp({})));
    EXPECT_LT(VDSPOperations::logSumExp({}), 0);
}

TEST(WeightInterpolation, HalfPixelCentrePlans) {
    using WeightInterpolation::InterpolationCoefficients;
    InterpolationCoefficients up(4, 8);
    EXPECT_EQ(up.leftIndices().front(), 0);
    EXPECT_FLOAT_EQ(up.leftWeights().front(), 1.0f);
    EXPECT_EQ(up.leftIndices().back(), 3);
    EXPECT_EQ(up.rightIndices().back(), 3);
    EXPECT_EQ(up.maxRightIndex(), 3);
    // Output i samples source position (i + 0.5) × 4 / 8 − 0.5. For i = 1 that is 0.25; i = 0
    // gives −0.25, clamped to 0; i = 7 gives 3.25, clamped to the last index 3.
    auto y = up.interpolate({0, 1, 2, 3});
    const std::vector<float> expectedUp{0, 0.25f, 0.75f, 1.25f, 1.75f, 2.25f, 2.75f, 3};
    ASSERT_EQ(y.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(y[i], expectedUp[i]) << i;

    // Output i sits at source position (i + 0.5) × 2 − 0.5, halfway between samples 2i and 2i + 1.
    InterpolationCoefficients down(8, 4);
    auto d = down.interpolate({0, 2, 4, 6, 8, 10, 12, 14});
    EXPECT_EQ(d, (std::vector<float>{1, 5, 9, 13}));  // each the mean of two neighbours

    InterpolationCoefficients same(5, 5);
    std::vector<float> x{3, -1, 4, 1, 5};
    EXPECT_EQ(same.interpolate(x), x);
    EXPECT_TRUE(same.interpolate({}).empty());
    // The input length must equal the plan's source length of 5.
    EXPECT_THROW(same.interpolate({1, 2}), std::invalid_argument);
    EXPECT_THROW(InterpolationCoefficients(0, 4), std::invalid_argument);
}

TEST(StringUtils, LevenshteinOverCharacters) {
    struct Case { const char* a; const char* b; int distance; };
    const Case cases[] = {
        {"kitten", "sitting", 3},
        {"", "abc", 3},
        {"abc", "", 3},
        {"same", "same", 0},
        {"caf\u00E9", "cafe\u0301", 0},                // canonically equivalent
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "x", 1},  // one character, not five scalars
        {"\U0001F44D\U0001F3FD!", "\U0001F44D!", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << "/" << c.b;
    // An overload over int vectors: {1, 2, 3} becomes {1, 3} by one deletion.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}
