// Platform/dsp's log-mel building blocks: Hann windows, Slaney and HTK filter banks, reflection padding and one
// frame's power and magnitude spectrum. The front ends built on them test their own framing and constants.
#include "Platform/dsp/Dft.hpp"
#include "Platform/dsp/FrameSpectrum.hpp"
#include "Platform/dsp/MelFilterbank.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace platform::dsp;

namespace {

std::vector<float> bandRow(const std::vector<float>& bank, std::size_t bins, std::size_t m) {
    return {bank.begin() + static_cast<std::ptrdiff_t>(m * bins), bank.begin() + static_cast<std::ptrdiff_t>((m + 1) * bins)};
}

MelFilterbankOptions slaneyBank(SlaneyRounding rounding, float breakMel) {
    MelFilterbankOptions bankOptions;
    bankOptions.sampleRate = 16000;
    bankOptions.nFFT = 512;
    bankOptions.nMels = 128;
    bankOptions.fMin = 0;
    bankOptions.fMax = 8000;
    bankOptions.scale = MelScale::slaney;
    bankOptions.slaneyBreakMel = breakMel;
    bankOptions.slaneyRounding = rounding;
    return bankOptions;
}

}  // namespace

TEST(HannWindow, SymmetricPeriodicAndDegenerateLengths) {
    const auto symmetric = hannWindow(400, false);
    ASSERT_EQ(symmetric.size(), 400u);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-7);
    EXPECT_NEAR(symmetric[200], 1.0f, 1e-4);
    for (std::size_t n = 0; n < 200; ++n) ASSERT_NEAR(symmetric[n], symmetric[399 - n], 1e-6f) << n;
    const auto periodic = hannWindow(400, true);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_EQ(periodic[200], 1.0f);  // the peak sits at length / 2 exactly
    EXPECT_NEAR(periodic[100], 0.5f, 1e-6f);
    EXPECT_TRUE(hannWindow(0, true).empty());
    EXPECT_EQ(hannWindow(1, false), std::vector<float>{1.0f});
    EXPECT_EQ(hannWindow(1, true), std::vector<float>{0.0f});
    // The 2π a front end passes is the one used: the nearest float to 2π differs from the default in some points.
    const auto nearest = hannWindow(400, false, 6.2831855f);
    EXPECT_NE(nearest, symmetric);
    for (std::size_t n = 0; n < 400; ++n) ASSERT_NEAR(nearest[n], symmetric[n], 1e-6f) << n;
}

TEST(HannWindow, CentredInAFrame) {
    const auto frame = centreInFrame(hannWindow(400, false), 512);
    ASSERT_EQ(frame.size(), 512u);
    for (std::size_t n = 0; n < 56; ++n) {
        ASSERT_EQ(frame[n], 0.0f);
        ASSERT_EQ(frame[511 - n], 0.0f);
    }
    EXPECT_EQ(frame[56], 0.0f);  // the window's own first point
    EXPECT_GT(frame[57], 0.0f);
    EXPECT_EQ(centreInFrame(hannWindow(4, true), 4), hannWindow(4, true));
}

TEST(MelFilterbank, SlaneyBanksAreAreaNormalisedTrianglesInBothRoundings) {
    for (const auto rounding : {SlaneyRounding::heightFirst, SlaneyRounding::heightLast}) {
        for (const float breakMel : {15.0f, 15.000001f}) {
            SCOPED_TRACE(static_cast<int>(rounding));
            const auto bank = melFilterbank(slaneyBank(rounding, breakMel));
            ASSERT_EQ(bank.size(), 128u * 257u);
            // The first band spans 0 to about 2 × 26.7 Hz (mel spacing below 1 kHz), peaking near bin 1 (31.25 Hz).
            EXPECT_EQ(bank[0], 0.0f);
            EXPECT_GT(bank[1], 0.0f);
            EXPECT_EQ(bank[3], 0.0f);
            for (std::size_t m = 0; m < 128; ++m) {
                const auto row = bandRow(bank, 257, m);
                float total = 0;
                for (float w : row) {
                    ASSERT_GE(w, 0.0f);
                    total += w;
                }
                ASSERT_GT(total, 0.0f) << m;
                // Each triangle's area in hertz is 1: for bands many bins wide, weights × bin width (31.25 Hz) sum close.
                if (m >= 64) {
                    ASSERT_NEAR(total * 31.25f, 1.0f, 0.15f) << m;
                }
            }
        }
    }
    // The two roundings agree to a few units in the last place.
    const auto first = melFilterbank(slaneyBank(SlaneyRounding::heightFirst, 15.0f));
    const auto last = melFilterbank(slaneyBank(SlaneyRounding::heightLast, 15.0f));
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], last[i], 1e-7f + 1e-5f * last[i]) << i;
}

TEST(MelFilterbank, SlaneyBandWithoutABinStaysEmpty) {
    auto bankOptions = slaneyBank(SlaneyRounding::heightLast, 15.0f);
    bankOptions.nMels = 256;  // below 1 kHz the bands are narrower than a bin
    const auto bank = melFilterbank(bankOptions);
    bool someEmpty = false;
    for (std::size_t m = 0; m < 256 && !someEmpty; ++m) {
        const auto row = bandRow(bank, 257, m);
        someEmpty = std::all_of(row.begin(), row.end(), [](float w) { return w == 0.0f; });
    }
    EXPECT_TRUE(someEmpty);
    bankOptions.nMels = 0;
    EXPECT_TRUE(melFilterbank(bankOptions).empty());
}

TEST(MelFilterbank, HtkBanksPeakAtOneAndEndOnTheLastBin) {
    MelFilterbankOptions bankOptions;
    bankOptions.sampleRate = 24000;
    bankOptions.nFFT = 2048;
    bankOptions.nMels = 80;
    bankOptions.fMin = 0;
    bankOptions.fMax = 12000;
    bankOptions.scale = MelScale::htk;
    const auto bank = melFilterbank(bankOptions);
    ASSERT_EQ(bank.size(), 80u * 1025u);
    for (std::size_t m = 0; m < 80; ++m) {
        const auto row = bandRow(bank, 1025, m);
        const float peak = *std::max_element(row.begin(), row.end());
        ASSERT_GT(peak, 0.5f) << m;
        ASSERT_LE(peak, 1.0f) << m;
        ASSERT_GE(*std::min_element(row.begin(), row.end()), 0.0f) << m;
    }
    for (std::size_t m = 0; m < 80; ++m) ASSERT_EQ(bank[m * 1025], 0.0f) << m;  // 0 Hz is every band's left edge or below
    EXPECT_NEAR(bank[79 * 1025 + 1024], 0.0f, 1e-6f);  // the top band's right edge falls on the last bin
    EXPECT_GT(bank[79 * 1025 + 1023], 0.0f);
    // Neighbouring HTK triangles cross at half height: rising and falling weights of adjacent bands sum to 1 in between.
    for (std::size_t k = 100; k < 900; k += 37) {
        float sum = 0;
        for (std::size_t m = 0; m < 80; ++m) sum += bank[m * 1025 + k];
        ASSERT_NEAR(sum, 1.0f, 1e-5f) << k;
    }
}

TEST(ReflectPad, MirrorsWithoutTheEdgeAndClampsShortInputs) {
    const std::vector<float> abcd{1, 2, 3, 4};
    EXPECT_EQ(reflectPad(abcd, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    EXPECT_EQ(reflectPad(abcd, 0), abcd);
    const std::vector<float> one{0.5f};
    EXPECT_EQ(reflectPad(one, 3), std::vector<float>(7, 0.5f));
    EXPECT_EQ(reflectPad({}, 4), std::vector<float>(8, 0.0f));
    // Padding longer than the input repeats the far edge rather than reading outside it.
    EXPECT_EQ(reflectPad(std::vector<float>{1, 2}, 3), (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
}

TEST(FrameSpectrum, PowerAndMagnitudeOfAWindowedTone) {
    const std::size_t nFFT = 512;
    const auto setup = DftSetup::create(nFFT, DftDirection::forward);
    ASSERT_TRUE(setup);
    FrameSpectrum spectrum(setup.get(), nFFT);
    EXPECT_EQ(spectrum.bins(), 257u);
    // A cosine on bin 32 through a rectangular window: all of its energy lands in bin 32, (N/2)² in power.
    std::vector<float> tone(nFFT);
    for (std::size_t n = 0; n < nFFT; ++n) tone[n] = std::cos(2.0f * 3.14159265f * 32.0f * static_cast<float>(n) / 512.0f);
    spectrum.transform(tone.data(), nFFT, std::vector<float>(nFFT, 1.0f));
    std::vector<float> power(257), magnitude(257);
    spectrum.power(power.data());
    spectrum.magnitude(magnitude.data());
    EXPECT_NEAR(power[32], 256.0f * 256.0f, 10.0f);
    EXPECT_NEAR(magnitude[32], 256.0f, 0.05f);
    for (std::size_t k = 0; k < 257; ++k) {
        ASSERT_EQ(power[k], spectrum.real()[k] * spectrum.real()[k] + spectrum.imag()[k] * spectrum.imag()[k]) << k;
        ASSERT_EQ(magnitude[k], std::sqrt(power[k])) << k;
        if (k != 32) {
            ASSERT_LT(power[k], 1e-3f) << k;
        }
    }
}

TEST(FrameSpectrum, WindowPlacementShortInputsAndNoTransform) {
    const std::size_t nFFT = 16;
    const auto setup = DftSetup::create(nFFT, DftDirection::forward);
    ASSERT_TRUE(setup);
    FrameSpectrum spectrum(setup.get(), nFFT);
    std::vector<float> power(9);
    // One sample at offset 4 with a window of 1: an impulse, flat power 1 across the bins.
    const float one = 1.0f;
    spectrum.transform(&one, 1, std::vector<float>{1.0f}, 4);
    spectrum.power(power.data());
    for (float p : power) ASSERT_FLOAT_EQ(p, 1.0f);
    // Fewer samples than window points: the rest of the frame is zeros (only bin 0 of two ones is 4 in power).
    const std::vector<float> twoOnes{1.0f, 1.0f};
    spectrum.transform(twoOnes.data(), 2, std::vector<float>(16, 1.0f));
    spectrum.power(power.data());
    EXPECT_FLOAT_EQ(power[0], 4.0f);
    EXPECT_NEAR(power[8], 0.0f, 1e-6f);
    // A length with no DFT set-up: every spectrum is zeros.
    FrameSpectrum none(nullptr, 400);
    std::vector<float> values(400, 1.0f), out(201, -1.0f);
    none.transform(values.data(), values.size(), values);
    none.magnitude(out.data());
    for (float v : out) ASSERT_EQ(v, 0.0f);
}
