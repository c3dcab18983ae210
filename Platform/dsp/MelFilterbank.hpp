#pragma once
// The pieces every log-mel front end builds its tables from: Hann windows and triangular mel filter banks on the
// Slaney or HTK scale. Front ends keep their own settings; where two of them round a formula differently, the
// difference is an option here so that each keeps its stored outputs to the bit.
#include <cstddef>
#include <vector>

namespace platform::dsp {

// The single-precision 2π most front ends use (0x40C90FDA, one unit in the last place below the nearest float to 2π).
inline constexpr float kHannTwoPi = 6.283185f;

// w[n] = (1 − cos(n · twoPi / d)) / 2 in single precision, d = length (periodic) or length − 1 (symmetric). A
// one-point symmetric window is {1}; a zero-point window is empty.
std::vector<float> hannWindow(std::size_t length, bool periodic, float twoPi = kHannTwoPi);

// `window` centred in `frameLength` points of zeros (from (frameLength − window.size()) / 2); frameLength must not
// be below the window's length.
std::vector<float> centreInFrame(const std::vector<float>& window, std::size_t frameLength);

enum class MelScale {
    // Linear below 1 kHz, logarithmic above; computed in single precision.
    slaney,
    // 2595 · log10(1 + f / 700); computed in double precision, stored as float.
    htk,
};

// How a Slaney band's weight is rounded. Both give triangles of area-normalised height 2 / (right − left).
enum class SlaneyRounding {
    // (2 / (right − left)) · (f − edge) / (centre − edge): the peak bin belongs to the falling side.
    heightFirst,
    // ((f − edge) / rise) · 2 / (right − left), rise and width floored at 1e-10: the peak belongs to the rising side.
    heightLast,
};

struct MelFilterbankOptions {
    double sampleRate = 16000;
    std::size_t nFFT = 512;
    std::size_t nMels = 128;
    double fMin = 0;
    double fMax = 8000;
    MelScale scale = MelScale::slaney;
    // Slaney only: the mel value at 1 kHz where the scale turns logarithmic (front ends round it differently).
    float slaneyBreakMel = 15.0f;
    SlaneyRounding slaneyRounding = SlaneyRounding::heightLast;
};

// nMels rows of nFFT / 2 + 1 weights, row-major (band m, bin k at m × bins + k). Slaney banks are area-normalised;
// HTK banks peak at 1 with no normalisation.
std::vector<float> melFilterbank(const MelFilterbankOptions& bankOptions);

}  // namespace platform::dsp
