#pragma once
// Log-mel features of the 24 kHz prompt recording: centred reflect-padded frames of 1024 samples every 256, a
// periodic Hann window, magnitude spectra, a 100-band HTK filter bank without area normalisation, and ln(max(x, 1e-7)).
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace platform::dsp {
class DftSetup;
}

namespace sonavex::luxtts {

class LuxTtsMelExtractor {
public:
    static constexpr int nFFT = 1024;
    static constexpr int hop = 256;
    static constexpr int nMels = 100;
    static constexpr int sampleRate = 24000;
    static constexpr int bins = nFFT / 2 + 1;

    LuxTtsMelExtractor();
    ~LuxTtsMelExtractor();
    LuxTtsMelExtractor(const LuxTtsMelExtractor&) = delete;
    LuxTtsMelExtractor& operator=(const LuxTtsMelExtractor&) = delete;

    // (sampleCount + 128) / 256: the sample count over the hop, rounded half up.
    static size_t frameCount(size_t sampleCount);
    // T frames of 100 natural-log mel magnitudes; none for fewer than 128 samples.
    std::vector<std::vector<float>> extract(std::span<const float> audio) const;

    // The shared tables: the periodic window (1024) and the filter bank, row-major by band (100 × 513).
    static const std::vector<float>& hannWindow();
    static const std::vector<float>& melFilterbankFlat();

private:
    std::unique_ptr<platform::dsp::DftSetup> fftSetup_;
};

}  // namespace sonavex::luxtts
