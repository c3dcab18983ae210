/*
 * Reflection-pads signals and turns one windowed frame into a real-input spectrum. FrameSpectrum
 * keeps its frame buffer and bin arrays so that repeated frames reuse them, and power and
 * magnitude read whatever bins the last transform left.
 */
#include "Platform/dsp/FrameSpectrum.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/dsp/Dft.hpp"

namespace platform::dsp {

std::vector<float> reflectPad(std::span<const float> input, std::size_t pad) {
    const std::size_t n = input.size();
    if (pad == 0) return {input.begin(), input.end()};
    std::vector<float> out(n + 2 * pad, 0.0f);
    if (n == 0) return out;  // nothing to reflect: the padding stays silent
    // Example: n = 5 and pad = 2 put x2, x1 before and x3, x2 after. With n = 2 and pad = 3 the
    // indices are clamped, giving x1, x1, x1 before and x0, x0, x0 after.
    for (std::size_t t = 0; t < pad; ++t) out[t] = input[std::min(pad - t, n - 1)];
    std::copy(input.begin(), input.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
    for (std::size_t t = 0; t < pad; ++t) out[pad + n + t] = input[n >= 2 + t ? n - 2 - t : 0];
    return out;
}

FrameSpectrum::FrameSpectrum(const DftSetup* setup, std::size_t nFFT)
    : setup_(setup), frame_(nFFT, 0.0f), real_(nFFT / 2 + 1, 0.0f), imag_(nFFT / 2 + 1, 0.0f) {}

void FrameSpectrum::transform(const float* samples, std::size_t count, std::span<const float> window,
                              std::size_t offset) {
    // Zeroing first clears points that a shorter window or a different offset would otherwise
    // carry over from the previous frame.
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    const std::size_t used = std::min(count, window.size());
    for (std::size_t j = 0; j < used; ++j) frame_[offset + j] = samples[j] * window[j];
    // Without a set-up, the bins keep the zeros they were built with.
    if (setup_) setup_->executeReal(frame_.data(), real_.data(), imag_.data());
}

void FrameSpectrum::power(float* out) const noexcept {
    for (std::size_t k = 0; k < real_.size(); ++k) {
        const float realSquared = real_[k] * real_[k];
        const float imagSquared = imag_[k] * imag_[k];
        out[k] = realSquared + imagSquared;
    }
}

void FrameSpectrum::magnitude(float* out) const noexcept {
    power(out);
    for (std::size_t k = 0; k < real_.size(); ++k) out[k] = std::sqrt(out[k]);
}

}  // namespace platform::dsp
