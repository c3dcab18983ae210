/*
 * Builds Hann windows and triangular mel filter banks. Band edges are spaced evenly in mel between
 * fMin and fMax, converted back to hertz, and each band's triangle is sampled at the bin
 * frequencies k × sampleRate / nFFT. melFilterbank sizes and zeroes the bank first. Then one of
 * two fill routines writes into it: the Slaney fill touches only bins inside each band, while the
 * HTK fill writes every weight.
 */
#include "Platform/dsp/MelFilterbank.hpp"

#include <algorithm>
#include <cmath>

namespace platform::dsp {

namespace {

// Below 1 kHz the scale is linear. Above it, the value is breakMel plus a logarithm of hz / 1000,
// so the caller's breakMel sets where the two branches join.
float slaneyHzToMel(float hz, float breakMel) {
    if (hz < 1000.0f) return hz / 66.666664f;
    return breakMel + std::log(hz / 1000.0f) / 0.068751775f;
}

// Inverts slaneyHzToMel branch by branch, choosing the branch by comparing mel with breakMel.
float slaneyMelToHz(float mel, float breakMel) {
    if (mel < breakMel) return mel * 66.666664f;
    return 1000.0f * std::exp((mel - breakMel) * 0.068751775f);
}

double htkHzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

double htkMelToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

void fillSlaneyBank(const MelFilterbankOptions& bankOptions, std::size_t bins, std::vector<float>& bank) {
    const std::size_t nMels = bankOptions.nMels;
    const float sampleRate = static_cast<float>(bankOptions.sampleRate);
    const float melMin = slaneyHzToMel(static_cast<float>(bankOptions.fMin), bankOptions.slaneyBreakMel);
    const float melMax = slaneyHzToMel(static_cast<float>(bankOptions.fMax), bankOptions.slaneyBreakMel);
    // nMels bands need nMels + 2 edges, since band m uses edges m, m + 1 and m + 2; neighbouring
    // triangles therefore share edges.
    std::vector<float> edges(nMels + 2);
    for (std::size_t i = 0; i < nMels + 2; ++i) {
        const float mel = melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1);
        edges[i] = slaneyMelToHz(mel, bankOptions.slaneyBreakMel);
    }
    std::vector<float> binHz(bins);
    // Example: 16000 Hz and nFFT 512 put the bins 31.25 Hz apart.
    for (std::size_t k = 0; k < bins; ++k)
        binHz[k] = sampleRate * static_cast<float>(k) / static_cast<float>(bankOptions.nFFT);
    for (std::size_t m = 0; m < nMels; ++m) {
        const float left = edges[m];
        const float centre = edges[m + 1];
        const float right = edges[m + 2];
        float* row = bank.data() + m * bins;
        if (bankOptions.slaneyRounding == SlaneyRounding::heightFirst) {
            // At f == centre the first branch's test fails, so the peak takes the falling formula.
            // Bins outside [left, right] keep the zeros melFilterbank wrote.
            const float height = 2.0f / (right - left);
            for (std::size_t k = 0; k < bins; ++k) {
                const float f = binHz[k];
                if (left <= f && f < centre) {
                    row[k] = height * (f - left) / (centre - left);
                } else if (centre <= f && f <= right) {
                    row[k] = height * (right - f) / (right - centre);
                }
            }
        } else {
            // The floors keep the divisions finite when neighbouring edges coincide.
            const float rise = std::max(centre - left, 1e-10f);
            const float fall = std::max(right - centre, 1e-10f);
            const float width = right - left;
            const float height = width <= 1e-10f ? 2e10f : 2.0f / width;
            for (std::size_t k = 0; k < bins; ++k) {
                const float f = binHz[k];
                if (f < left || f > right) continue;
                // At f == centre the rising formula applies, so the peak belongs to the rising
                // side.
                const float weight = f <= centre ? (f - left) / rise : (right - f) / fall;
                row[k] = weight * height;
            }
        }
    }
}

void fillHtkBank(const MelFilterbankOptions& bankOptions, std::size_t bins, std::vector<float>& bank) {
    const std::size_t nMels = bankOptions.nMels;
    const double melMin = htkHzToMel(bankOptions.fMin);
    const double melMax = htkHzToMel(bankOptions.fMax);
    std::vector<double> edges(nMels + 2);
    for (std::size_t i = 0; i < nMels + 2; ++i)
        edges[i] = htkMelToHz(melMin + (melMax - melMin) * static_cast<double>(i) / static_cast<double>(nMels + 1));
    for (std::size_t m = 0; m < nMels; ++m) {
        const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        for (std::size_t k = 0; k < bins; ++k) {
            // Frequencies and edges stay in double, and only the final weight is rounded to float.
            const double f = static_cast<double>(k) * bankOptions.sampleRate / static_cast<double>(bankOptions.nFFT);
            double w = 0.0;
            if (f < left || f > right) {
                w = 0.0;
            } else if (f <= centre) {
                // A zero-width side gives weight 0 instead of dividing by zero.
                w = centre > left ? (f - left) / (centre - left) : 0.0;
            } else {
                w = right > centre ? (right - f) / (right - centre) : 0.0;
            }
            bank[m * bins + k] = static_cast<float>(std::max(0.0, w));
        }
    }
}

}  // namespace

std::vector<float> hannWindow(std::size_t length, bool periodic, float twoPi) {
    // Example: length 4 periodic gives 0, 0.5, 1, 0.5, while length 4 symmetric (d = 3) gives 0,
    // 0.75, 0.75, 0.
    if (length == 0) return {};
    // A one-point symmetric window would divide by zero; its only sensible value is 1.
    if (length == 1 && !periodic) return {1.0f};
    const float denominator = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(length);
    for (std::size_t n = 0; n < length; ++n) {
        const float angle = static_cast<float>(n) * twoPi / denominator;
        window[n] = (1.0f - std::cos(angle)) * 0.5f;
    }
    return window;
}

std::vector<float> centreInFrame(const std::vector<float>& window, std::size_t frameLength) {
    // Example: a 400-point window in 512 points starts at offset 56. If frameLength is below the
    // window's size, the frame takes the window's size with offset 0, so the window comes back
    // unchanged.
    std::vector<float> frame(std::max(frameLength, window.size()), 0.0f);
    const std::size_t offset = (frame.size() - window.size()) / 2;
    std::copy(window.begin(), window.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset));
    return frame;
}

std::vector<float> melFilterbank(const MelFilterbankOptions& bankOptions) {
    const std::size_t bins = bankOptions.nFFT / 2 + 1;
    std::vector<float> bank(bankOptions.nMels * bins, 0.0f);
    // Zero bands, or a zero nFFT, return the zero-filled bank without reaching the division by
    // nFFT. When nFFT is 0, bins is 1, so the bank is nMels zeros.
    if (bankOptions.nMels == 0 || bankOptions.nFFT == 0) return bank;
    if (bankOptions.scale == MelScale::slaney) {
        fillSlaneyBank(bankOptions, bins, bank);
    } else {
        fillHtkBank(bankOptions, bins, bank);
    }
    return bank;
}

}  // namespace platform::dsp
