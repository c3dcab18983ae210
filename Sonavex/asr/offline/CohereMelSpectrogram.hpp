#pragma once
// The Cohere recognizer's own log-mel front end: symmetric Hann window, Slaney filter bank, unnormalised DFT
// magnitudes, natural logarithm and per-band normalisation over the frames that carry audio.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace platform::dsp {
class DftSetup;
}

namespace sonavex {

class CohereMelSpectrogram {
public:
    struct Config {
        int64_t sampleRate = 16000;
        int64_t winLength = 400;
        int64_t hopLength = 160;
        int64_t nMels = 128;
        float fMin = 0;
        float fMax = 8000;
        float preemph = 0.97f;
        float magPower = 2;
        float logZeroGuard = 5.9604645e-8f;
        float cmvnEpsilon = 1e-5f;
    };
    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows of frame values
        int64_t validFrames = 0;
    };

    // Throws CohereAsrError::invalidInput naming the field for a hop below 1, a window below 2 points, a negative
    // band count, or a window whose FFT length has no DFT set-up.
    // The longest analysis window accepted (an FFT of 65536 points).
    static constexpr int64_t maxWinLength = 65536;

    explicit CohereMelSpectrogram(Config config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const { return config_; }
    int64_t nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return window_; }
    const std::vector<std::vector<float>>& filterBank() const { return filters_; }

    int64_t validFrameCount(int64_t samples) const;
    // Safe to call from several threads: every call has its own buffers.
    Output compute(const std::vector<float>& audio) const;

    // Fits every row to `fixedFrames` values (cut or zero-extended); featureLength = min(fixedFrames, validFrames).
    static std::pair<std::vector<std::vector<float>>, int64_t> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                            int64_t validFrames, int64_t fixedFrames);
    // Slaney-scale triangular bank of nMels rows over nFFT / 2 + 1 bins, area-normalised, in single precision.
    static std::vector<std::vector<float>> slaneyMelFilter(int64_t sampleRate, int64_t nFFT, int64_t nMels, float fMin,
                                                           float fMax);

private:
    Config config_;
    int64_t nFFT_ = 1;
    std::vector<float> window_;
    std::vector<std::vector<float>> filters_;
    std::unique_ptr<platform::dsp::DftSetup> dft_;
};

}  // namespace sonavex
