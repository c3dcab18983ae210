// StyleTTS2 glue math, seeded noise, the noise schedule, the reference mel and model arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Platform/dsp/Half.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2GlueOps.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2MelExtractor.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using sonavex::testing::expectError;

namespace {

// Logits whose sigmoids add up to the wanted sums: one bin per token at logit(sum), the rest far negative.
platform::MLMultiArrayPtr logitsFor(const std::vector<double>& sums, int bins) {
    auto array = platform::MLMultiArray::make({1, static_cast<int64_t>(sums.size()), bins},
                                              platform::MLMultiArrayDataType::float32);
    // Fills each token's bins greedily: every bin takes up to 1 of the remaining sum, so 2.5 over
    // 8 bins becomes 1, 1, 0.5 and five zeros.
    for (size_t t = 0; t < sums.size(); ++t) {
        double rest = sums[t];
        for (int c = 0; c < bins; ++c) {
            const double p = std::min(rest, 1.0);
            rest -= p;
            // A full bin gets logit 40 and an empty one −40, whose sigmoids are 1 and 0 to within
            // float precision; a part bin gets log(p/(1−p)), e.g. 0.5 gives 0 and sigmoid 0.5.
            const double logit = p >= 1.0 ? 40.0 : p <= 0.0 ? -40.0 : std::log(p / (1.0 - p));
            array->set({0, static_cast<int64_t>(t), c}, logit);
        }
    }
    return array;
}

}  // namespace

// Each duration is the rounded sigmoid sum with a floor of 1: 0.4 and 0.0 both give 1, 2.5 rounds
// up to 3, 3.49 down to 3, 6.6 up to 7.
TEST(StyleTTS2Glue, RoundDurations) {
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*logitsFor({0.4, 2.5, 3.49, 0.0, 6.6}, 8)),
              (std::vector<int>{1, 3, 3, 1, 7}));
    // Zero tokens give no durations, while a 2-D array is refused with both shapes quoted in the
    // message.
    EXPECT_TRUE(StyleTTS2GlueOps::roundDurations(*logitsFor({}, 4)).empty());
    auto flat = platform::MLMultiArray::make({2, 3}, platform::MLMultiArrayDataType::float32);
    expectError<StyleTTS2Error>([&] { StyleTTS2GlueOps::roundDurations(*flat); },
                                StyleTTS2Error::Kind::invalidTensorShape,
                                "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [2, 3]");
    // A single NaN logit makes the call fail as inferenceFailed instead of yielding a duration.
    auto nan = logitsFor({1.0}, 2);
    nan->set({0, 0, 1}, std::nan(""));
    expectError<StyleTTS2Error>([&] { StyleTTS2GlueOps::roundDurations(*nan); },
                                StyleTTS2Error::Kind::inferenceFailed);
}

TEST(StyleTTS2Glue, AlignmentProductTransposeShiftAndBlend) {
    // Durations 1, 3, 2 give 6 frames; row t of the 3×6 matrix has ones over the frames token t
    // covers.
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix({1, 3, 2});
    ASSERT_EQ(alignment.totalFrames, 6);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 0, 0, 0, 0, 0,  //
                                                    0, 1, 1, 1, 0, 0,  //
                                                    0, 0, 0, 0, 1, 1}));
    // Two channels of three tokens spread over the frames.
    const std::vector<float> features{1, 2, 3, 10, 20, 30};
    // Features are 2 channels by 3 tokens; multiplying by the alignment repeats each token's value
    // over its frames, so channel 0 becomes 1, 2, 2, 2, 3, 3.
    EXPECT_EQ(StyleTTS2GlueOps::matmulAligned(features, 2, 3, alignment.matrix, 6),
              (std::vector<float>{1, 2, 2, 2, 3, 3, 10, 20, 20, 20, 30, 30}));
    // The 2×3 row-major array becomes 3×2, interleaving the two channels.
    EXPECT_EQ(StyleTTS2GlueOps::transposeLast2D(features, 2, 3), (std::vector<float>{1, 10, 2, 20, 3, 30}));
    // Each row of 3 moves one place right and repeats its first value: 1, 2, 3 becomes 1, 1, 2 and
    // 7, 8, 9 becomes 7, 7, 8.
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift({1, 2, 3, 7, 8, 9}, 2, 3), (std::vector<float>{1, 1, 2, 7, 7, 8}));
    EXPECT_EQ(StyleTTS2GlueOps::buildAlignmentMatrix({}).totalFrames, 0);

    // Predicted holds 0..255 and reference all −1, so each blend is traceable: ref128 weighs the
    // first half by the first factor, giving 0.25·4 + 0.75·(−1) at index 4; s128 weighs the second
    // half by the second factor, so with 1.0 index 4 is predicted[132] = 132.
    std::vector<float> predicted(256), reference(256);
    for (int i = 0; i < 256; ++i) {
        predicted[i] = static_cast<float>(i);
        reference[i] = -1.0f;
    }
    const auto blended = StyleTTS2GlueOps::blendStyle(predicted, reference, 0.25f, 1.0f);
    EXPECT_FLOAT_EQ(blended.ref128[4], 0.25f * 4 - 0.75f);
    EXPECT_FLOAT_EQ(blended.s128[4], 132.0f);
    // With both factors 0, both halves are the reference's values alone.
    const auto referenceOnly = StyleTTS2GlueOps::blendStyle(predicted, reference, 0.0f, 0.0f);
    EXPECT_EQ(referenceOnly.ref128, std::vector<float>(128, -1.0f));
    EXPECT_EQ(referenceOnly.s128, std::vector<float>(128, -1.0f));
    // A 2-element predicted vector instead of 256 is refused as a shape error.
    expectError<StyleTTS2Error>([&] { StyleTTS2GlueOps::blendStyle({1, 2}, reference, 0.3f, 0.7f); },
                                StyleTTS2Error::Kind::invalidTensorShape);
}

TEST(StyleTTS2Noise, SeededSequences) {
    // Seed 0 is replaced by the fixed nonzero state shown, so seed 0 and that constant give the
    // same sequence.
    StyleTTS2NoiseSource zero(0), replacement(0xdeadbeefcafebabeULL), a(42), b(42), c(43);
    EXPECT_EQ(zero.state, 0xdeadbeefcafebabeULL);
    EXPECT_EQ(zero.nextGaussianArray(16), replacement.nextGaussianArray(16));
    // The array call draws the same values as repeated single calls.
    const auto first = a.nextGaussianArray(3);
    std::vector<float> one{b.nextGaussian(), b.nextGaussian(), b.nextGaussian()};
    EXPECT_EQ(first, one);
    // Three draws advance the state by six steps of the constant, two per Gaussian, with unsigned
    // wrap-around.
    EXPECT_EQ(a.state, 42 + 6 * 0x9e3779b97f4a7c15ULL);
    EXPECT_NE(c.nextGaussianArray(3), first);
    EXPECT_TRUE(a.nextGaussianArray(0).empty());

    // A standard normal: mean near 0 and variance near 1 over many draws.
    StyleTTS2NoiseSource many(7);
    // Over 20000 draws the mean's standard error is about 1/√20000 ≈ 0.007, so 0.03 is about four
    // standard errors; the mean of squares has standard error about √2/√20000 ≈ 0.01, so 0.05 is
    // about five.
    const auto draws = many.nextGaussianArray(20000);
    double sum = 0, squares = 0;
    for (float v : draws) {
        sum += v;
        squares += double(v) * v;
    }
    EXPECT_NEAR(sum / draws.size(), 0.0, 0.03);
    EXPECT_NEAR(squares / draws.size(), 1.0, 0.05);
}

TEST(StyleTTS2Schedule, KarrasSigmas) {
    const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(
        StyleTTS2Constants::diffusionSteps, StyleTTS2Constants::sigmaMin, StyleTTS2Constants::sigmaMax,
        StyleTTS2Constants::rhoSchedule);
    const std::vector<double> expected{3.0, 0.5579, 0.07036, 0.004758, 0.0001};
    // Five decreasing sigmas from 3.0 to 0.0001 plus a trailing 0 make six entries; the ratio
    // check is a 0.1% relative tolerance, which one absolute bound couldn't give across four
    // orders of magnitude.
    ASSERT_EQ(sigmas.size(), 6u);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i] / expected[i], 1.0, 1e-3) << i;
    EXPECT_EQ(sigmas[5], 0.0);
}

TEST(StyleTTS2Mel, WindowFilterBankAndPadding) {
    StyleTTS2MelExtractor mel;
    const auto& window = mel.window();
    // A 2048-sample frame with 424 zeros at each end, leaving 1200 nonzero samples whose value at
    // their middle index 600 is 1.
    ASSERT_EQ(window.size(), 2048u);
    for (int i = 0; i < 424; ++i) {
        EXPECT_EQ(window[i], 0.0f);
        EXPECT_EQ(window[2047 - i], 0.0f);
    }
    EXPECT_FLOAT_EQ(window[424 + 600], 1.0f);
    const auto& bank = mel.melFilterbankFlat();
    // 80 mel filters over 1025 frequency bins (2048/2 + 1), stored filter-major, so filter m, bin
    // j sits at m·1025 + j; each filter must rise above 0.5 somewhere.
    ASSERT_EQ(bank.size(), 80u * 1025u);
    for (int m = 0; m < 80; ++m) {
        float peak = 0;
        for (int j = 0; j < 1025; ++j) peak = std::max(peak, bank[m * 1025 + j]);
        EXPECT_GT(peak, 0.5f) << m;
    }
    EXPECT_NEAR(bank[79 * 1025 + 1024], 0.0f, 1e-6f);  // the top filter's right edge falls on the last bin
    EXPECT_GT(bank[79 * 1025 + 1023], 0.0f);

    // The padding itself is tested with Platform/dsp's reflectPad; a non-positive pad returns the input.
    const std::vector<float> abcd{1, 2, 3, 4};
    // A pad of 0 or below returns the input unchanged.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(abcd, 0), abcd);
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(abcd, -2), abcd);
}

TEST(StyleTTS2Mel, FrameCountsAndSilence) {
    StyleTTS2MelExtractor mel;
    // The pairs fit frames = floor(n/300) + 1: 24000 gives 81, 300 gives 2, 299 and 1 give 1; the
    // mel holds 80 values per frame.
    for (const auto& [samples, frames] : std::vector<std::pair<size_t, int64_t>>{{24000, 81}, {300, 2}, {299, 1},
                                                                                 {1, 1}}) {
        const auto result = mel.compute(std::vector<float>(samples, 0.1f));
        EXPECT_EQ(result.frames, frames) << samples;
        EXPECT_EQ(result.mel.size(), static_cast<size_t>(80 * frames)) << samples;
    }
    // Empty audio still yields one frame, and every bin holds the log of the 0.00001 floor shifted
    // by 4 and divided by 4, about −1.878.
    const auto empty = mel.compute({});
    ASSERT_EQ(empty.frames, 1);
    ASSERT_EQ(empty.mel.size(), 80u);
    const float floor = (std::log(0.00001f) + 4.0f) / 4.0f;
    for (float v : empty.mel) EXPECT_FLOAT_EQ(v, floor);
    EXPECT_NEAR(floor, -1.878, 1e-3);
}

TEST(StyleTTS2Mel, AgreesWithTheNumpyRecipe) {
    // The test fails, not skips, when STYLETTS2_MEL_PEER is unset; only missing numpy skips it.
    const char* script = std::getenv("STYLETTS2_MEL_PEER");
    ASSERT_NE(script, nullptr);
    if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "numpy missing";
    platform::fs::TemporaryDirectory temp("styletts2-mel");
    // Fixed seed 11 makes the signal repeatable: tones at 220 Hz and 2900 Hz sampled at 24000 Hz
    // plus Gaussian noise of deviation 0.05, for 700 and 72000 samples.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (const size_t n : {size_t{700}, size_t{72000}}) {
        std::vector<float> audio(n);
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / 24000.0;
            audio[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 2900 * t)) +
                       noise(rng);
        }
        const auto in = temp.path() / "in.f32", out = temp.path() / "out.f32";
        // The audio goes out as raw float32 bytes, 4 per sample, and the script's output is read
        // back the same way, so its size must be 4 bytes per mel value of ours.
        platform::fs::writeFile(in, std::string_view(reinterpret_cast<const char*>(audio.data()), n * 4));
        // The script gets the mode "reference" and the input and output paths, each single-quoted
        // for the shell.
        const std::string command =
            "/usr/bin/python3 '" + std::string(script) + "' reference '" + in.string() + "' '" + out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string bytes = platform::fs::readFile(out);
        const auto ours = StyleTTS2MelExtractor().compute(audio);
        ASSERT_EQ(bytes.size(), ours.mel.size() * 4) << n;
        const auto* reference = reinterpret_cast<const float*>(bytes.data());
        double worst = 0;
        for (size_t i = 0; i < ours.mel.size(); ++i) worst = std::max(worst, std::abs(double(ours.mel[i]) - reference[i]));
        // The largest absolute difference over all mel values must stay below 1e-4.
        EXPECT_LT(worst, 1e-4) << n;
    }
}

TEST(StyleTTS2MultiArray, PackAndReadBack) {
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    // Values are laid out row-major, so index {0, 1, 2} of shape 1×2×3 is flat index 5, value 6.
    const auto array = StyleTTS2MultiArray::makeFloat32(values, {1, 2, 3});
    EXPECT_EQ(array->get({0, 1, 2}), 6.0);
    EXPECT_EQ(StyleTTS2MultiArray::shape(*array), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*array), values);
    const std::vector<int32_t> ids{0, 43, 44};
    const auto tokens = StyleTTS2MultiArray::makeInt32(ids, {1, 3});
    EXPECT_EQ(tokens->dataType(), platform::MLMultiArrayDataType::int32);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*tokens), (std::vector<float>{0, 43, 44}));
    // An empty shape holds a single scalar, while a 2×2 shape for six values throws
    // invalid_argument.
    EXPECT_EQ(StyleTTS2MultiArray::makeFloat32(std::vector<float>{7}, {})->get(int64_t{0}), 7.0);
    EXPECT_THROW(StyleTTS2MultiArray::makeFloat32(values, {2, 2}), std::invalid_argument);

    // The half and double values are exact in both formats, so extractFloats must return them
    // without loss.
    auto half = platform::MLMultiArray::make({3}, platform::MLMultiArrayDataType::float16);
    half->assign(std::vector<float>{0.5f, -2.0f, 1.25f});
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*half), (std::vector<float>{0.5f, -2.0f, 1.25f}));
    auto wide = platform::MLMultiArray::make({2}, platform::MLMultiArrayDataType::float64);
    wide->assign(std::vector<float>{3.5f, -1.0f});
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*wide), (std::vector<float>{3.5f, -1.0f}));
}
