#pragma once
// The normalised log-mel spectrogram of a reference recording, and packing of lists into model arrays.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace platform::dsp {
class DftSetup;
}

namespace sonavex {

class StyleTTS2MelExtractor {
public:
    struct Result {
        std::vector<float> mel;  // nMels × frames, bin-major
        int64_t frames = 0;
    };

    // Throws std::invalid_argument for a window longer than nFFT or an FFT length the platform cannot transform.
    StyleTTS2MelExtractor(int64_t nFFT, int64_t winLength, int64_t hopLength, int64_t nMels,
                          int64_t filterSampleRate, float mean, float std, float logEpsilon);
    // The engine's settings.
    StyleTTS2MelExtractor();
    ~StyleTTS2MelExtractor();
    StyleTTS2MelExtractor(const StyleTTS2MelExtractor&) = delete;
    StyleTTS2MelExtractor& operator=(const StyleTTS2MelExtractor&) = delete;

    Result compute(std::span<const float> audio) const;

    int64_t nFreqBins() const { return nFreqBins_; }
    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& melFilterbankFlat() const { return filterbank_; }

    static std::vector<float> hannWindowPadded(int64_t winLength, int64_t nFFT);
    static std::vector<float> htkMelFilterbank(int64_t nMels, int64_t nFFT, double sampleRate, double fMin,
                                               double fMax);
    // Clamped reflection: short inputs repeat their edge samples; an empty input gives 2 × pad zeros.
    static std::vector<float> reflectPad(std::span<const float> input, int64_t pad);

private:
    int64_t nFFT_, winLength_, hopLength_, nMels_;
    float mean_, std_, logEps_;
    std::vector<float> window_;
    std::vector<float> filterbank_;
    int64_t nFreqBins_;
    std::unique_ptr<platform::dsp::DftSetup> fft_;
};

struct StyleTTS2MultiArray {
    // Throw std::invalid_argument when the shape's product differs from the value count.
    static platform::MLMultiArrayPtr makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape);
    static platform::MLMultiArrayPtr makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape);
    // Values in storage order (the chain's outputs are dense).
    static std::vector<float> extractFloats(const platform::MLMultiArray& array);
    static std::vector<int64_t> shape(const platform::MLMultiArray& array);
};

}  // namespace sonavex
