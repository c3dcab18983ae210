// LuxTTS prompt mel features and the schedule's numeric pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsMelExtractor.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsSynthesizer.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using namespace sonavex::luxtts;
using sonavex::testing::expectError;

namespace {

// A 440 Hz and a 3100 Hz tone at 24 kHz plus Gaussian noise with standard deviation 0.05, from a
// fixed seed so both sides of the comparison see the same samples.
std::vector<float> noiseAndTones(size_t n) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t)) + noise(rng);
    }
    return x;
}

}  // namespace

// Frames equal samples / 256 rounded half up: 383 / 256 ≈ 1.496 gives 1, 384 / 256 = 1.5 gives 2,
// and 24000 / 256 = 93.75 gives 94. Below 128 samples extract returns no frames, so frameCount is
// checked only from 128 on.
TEST(LuxTtsMel, FrameCountsFollowTheHalfUpRule) {
    LuxTtsMelExtractor mel;
    const std::vector<std::pair<size_t, size_t>> cases{{127, 0}, {128, 1}, {383, 1}, {384, 2},
                                                       {24000, 94}, {120000, 469}};
    for (const auto& [samples, frames] : cases) {
        const std::vector<float> audio(samples, 0.1f);
        EXPECT_EQ(mel.extract(audio).size(), frames) << samples;
        if (samples >= 128) {
            EXPECT_EQ(LuxTtsMelExtractor::frameCount(samples), frames) << samples;
        }
    }
    EXPECT_TRUE(mel.extract({}).empty());
}

TEST(LuxTtsMel, SilenceIsTheLogFloorAndBinZeroReachesNoBand) {
    LuxTtsMelExtractor mel;
    // 4000 samples give 4000 / 256 ≈ 15.6, rounded to 16 frames of 100 bands each.
    const auto frames = mel.extract(std::vector<float>(4000, 0.0f));
    ASSERT_EQ(frames.size(), 16u);
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.size(), 100u);
        // All-zero input reaches the log floor, ln(1e-7) as a float.
        for (float v : frame) EXPECT_NEAR(v, -16.118095f, 1e-5f);
    }
    const auto& bank = LuxTtsMelExtractor::melFilterbankFlat();
    // The filterbank is stored band by band, 513 weights per band, so bank[m * 513] is band m's
    // weight on bin 0.
    ASSERT_EQ(bank.size(), 100u * 513u);
    for (int m = 0; m < 100; ++m) EXPECT_EQ(bank[static_cast<size_t>(m) * 513], 0.0f);
    // A constant offset lands in bin 0 only (and leaks through the window's side lobes into bin 1).
    const auto dc = mel.extract(std::vector<float>(4000, 0.5f));
    // Band 10 of frame 8 stays below −10 because the zero weight on bin 0 keeps the offset out of
    // the bands.
    EXPECT_LT(dc[8][10], -10.0f);
}

TEST(LuxTtsMel, AgreesWithTheNumpyRecipe) {
    const char* script = std::getenv("LUXTTS_MEL_PEER");
    // The peer script comes from LUXTTS_MEL_PEER; an unset variable fails the test, while a
    // missing numpy only skips it.
    ASSERT_NE(script, nullptr);
    if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "numpy missing";
    platform::fs::TemporaryDirectory temp("luxtts-mel");
    // 300 samples give a single frame; 48077 samples cover two seconds plus a partial hop.
    for (const size_t n : {size_t{300}, size_t{24000 * 2 + 77}}) {
        const auto audio = noiseAndTones(n);
        const auto in = temp.path() / "in.f32", out = temp.path() / "out.f32";
        // Samples go to the script as raw native-order float32, and it writes back frames × 100
        // float32 values in the same row order used for the comparison.
        platform::fs::writeFile(in, std::string_view(reinterpret_cast<const char*>(audio.data()), n * 4));
        const std::string command =
            "/usr/bin/python3 '" + std::string(script) + "' reference '" + in.string() + "' '" + out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string bytes = platform::fs::readFile(out);
        const auto ours = LuxTtsMelExtractor().extract(audio);
        ASSERT_EQ(bytes.size(), ours.size() * 100 * 4) << n;
        const auto* reference = reinterpret_cast<const float*>(bytes.data());
        double worst = 0;
        for (size_t t = 0; t < ours.size(); ++t)
            for (size_t m = 0; m < 100; ++m) worst = std::max(worst, std::abs(double(ours[t][m]) - reference[t * 100 + m]));
        EXPECT_LT(worst, 1e-3) << n;
    }
}

TEST(LuxTtsSolver, TimeStepsTokenIndexAndEulerUpdate) {
    // With u = k / 4 and shift 0.5 the expected steps equal 0.5u / (1 − 0.5u); u = 0.25 gives
    // 0.125 / 0.875 = 1/7 and u = 0.75 gives 0.375 / 0.625 = 0.6. Zero steps leave only the start
    // time.
    const auto t = LuxTtsSolver::timeSteps(4, 0.5);
    const std::vector<double> expected{0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
    ASSERT_EQ(t.size(), expected.size());
    for (size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], expected[i], 1e-15);
    EXPECT_EQ(LuxTtsSolver::timeSteps(0, 0.5), std::vector<double>{0.0});

    // Each token gets floor(10 / 3) = 3 frames, and the one frame left over maps to index 3, the
    // pad slot just past the last token.
    EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 10), (std::vector<int64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(LuxTtsSolver::tokensIndex(2, 4), (std::vector<int64_t>{0, 0, 1, 1}));
    expectError<LuxTtsError>([] { LuxTtsSolver::tokensIndex(20, 10); }, LuxTtsError::Kind::degenerateDuration,
                             "LuxTTS duration estimate is degenerate: features length 10 < token count 20 yields < 1 "
                             "frame per token, which would collapse every frame onto the pad slot (prompt too short "
                             "or too many tokens)");

    // Generated frames scale the prompt frames by text tokens over prompt tokens and divide by
    // speed: 94 × 141 / 47 = 282, and 94 × 139 / 94 / 0.25 = 556.
    EXPECT_EQ(LuxTtsSolver::featuresLength(94, 47, 141, 1.0), 94 + 282);
    EXPECT_EQ(LuxTtsSolver::featuresLength(94, 94, 139, 0.25), 94 + 556);

    const std::vector<double> x{1.0, -2.0}, v{0.5, 4.0};
    // For x = 1, v = 0.5 at t = 0.25 the two anchors are x − t·v = 0.875 and x + (1 − t)·v =
    // 1.375, blended with weights 1 − 0.5 and 0.5 for the next time 0.5.
    const auto mid = LuxTtsSolver::anchorEulerUpdate(x, v, 0.25, 0.5, false);
    EXPECT_DOUBLE_EQ(mid[0], 0.5 * (1.0 - 0.125) + 0.5 * (1.0 + 0.375));
    EXPECT_DOUBLE_EQ(mid[1], 0.5 * (-2.0 - 1.0) + 0.5 * (-2.0 + 3.0));
    // On the last step the update returns the t = 1 anchor alone: 1 + 0.75 × 0.5 = 1.375 and −2 +
    // 0.75 × 4 = 1.
    EXPECT_EQ(LuxTtsSolver::anchorEulerUpdate(x, v, 0.25, 0.5, true), (std::vector<double>{1.375, 1.0}));
}

TEST(LuxTtsSolver, NoiseIsSeededAndSeedZeroIsTheBuiltInSeed) {
    const auto a = LuxTtsSolver::initialNoise(0, 1000);
    EXPECT_EQ(a, LuxTtsSolver::initialNoise(0xDEADBEEFCAFEBABEull, 1000));
    const auto longer = LuxTtsSolver::initialNoise(0, 1200);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), longer.begin())) << "a prefix does not depend on the count";
    EXPECT_NE(a, LuxTtsSolver::initialNoise(1, 1000));
    double mean = 0, square = 0;
    // Over 200000 draws a mean near 0 and a mean square near 1 fit standard normal noise.
    for (float v : LuxTtsSolver::initialNoise(5, 200000)) {
        mean += v;
        square += double(v) * v;
    }
    EXPECT_NEAR(mean / 200000, 0.0, 0.01);
    EXPECT_NEAR(square / 200000, 1.0, 0.02);
}
