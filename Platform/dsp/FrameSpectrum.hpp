#pragma once
// Short-time spectra for log-mel front ends: reflection padding of a signal, and one frame's windowed real DFT with
// its power or magnitude spectrum. Framing (hop, frame count, centring) stays with each front end; this is the part
// they share.
#include <cstddef>
#include <span>
#include <vector>

namespace platform::dsp {

class DftSetup;

// `pad` mirrored samples on each side, the edge sample not repeated (x[pad − t] before, x[n − 2 − t] after), with the
// index clamped to the signal for inputs shorter than the padding. An empty input gives 2 × pad zeros; pad 0 returns
// the input.
std::vector<float> reflectPad(std::span<const float> input, std::size_t pad);

// The buffers of one frame's transform over a caller's forward DFT set-up of nFFT points. Without a set-up (a length
// the platform cannot transform) every spectrum is zeros. One instance serves one thread.
class FrameSpectrum {
public:
    FrameSpectrum(const DftSetup* setup, std::size_t nFFT);

    std::size_t nFFT() const noexcept { return frame_.size(); }
    std::size_t bins() const noexcept { return real_.size(); }

    // frame[offset + j] = samples[j] × window[j] for j below min(count, window.size()), every other point 0, then
    // the forward transform. offset + window.size() must not pass nFFT.
    void transform(const float* samples, std::size_t count, std::span<const float> window, std::size_t offset = 0);

    // re² + im² per bin, each square rounded before the sum.
    void power(float* out) const noexcept;
    // √(re² + im²) per bin.
    void magnitude(float* out) const noexcept;

    const std::vector<float>& real() const noexcept { return real_; }
    const std::vector<float>& imag() const noexcept { return imag_; }

private:
    const DftSetup* setup_;
    std::vector<float> frame_, real_, imag_;
};

}  // namespace platform::dsp
