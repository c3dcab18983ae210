#pragma once
// The toolkit's shared log-mel front end: Hann-windowed frames, a forward DFT, the power spectrum, a Slaney-scale
// triangular mel filter bank and a natural logarithm with a floor. Supports pre-emphasis carried across chunks,
// centred or pre-padded framing, an explicit frame count, padding of the frame count to a multiple, and band-major
// or frame-major output.
//
// An instance owns its window, filter bank, DFT set-up and scratch buffers and serves one caller at a time.
#include "Platform/dsp/Dft.hpp"
#include "Platform/dsp/FrameSpectrum.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sonavex {

class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;  // frames computed
        int numFrames = 0;  // frames in `mel` after padding to a multiple of padTo
    };
    struct MatrixResult {
        std::vector<std::vector<std::vector<float>>> mel;  // [1][nMels][frames], or empty
        int melLength = 0;
    };

    // The front end's settings. The defaults are the streaming engines' front end: 16 kHz, 128 bands, 512-point
    // DFT, hop 160, window 400, pre-emphasis 0.97, no frame padding, additive floor 2^-24, symmetric window.
    struct Options {
        int sampleRate = 16000;
        int nMels = 128;
        int nFFT = 512;
        int hopLength = 160;
        int winLength = 400;
        float preemph = 0.97f;
        int padTo = 1;  // frame count padded to a multiple of this (1: none)
        float logFloor = 5.9604645e-8f;
        LogFloorMode logFloorMode = LogFloorMode::additive;
        bool windowPeriodic = false;
    };

    AudioMelSpectrogram();
    explicit AudioMelSpectrogram(const Options& options);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Band-major (band m of frame i at m × numFrames + i), centred framing. `lastAudioSample` is the last raw sample
    // of the previous chunk (0 for the first), for continuous pre-emphasis.
    FlatResult computeFlat(const float* audio, std::size_t count, float lastAudioSample = 0.0f);
    FlatResult computeFlat(const std::vector<float>& audio, float lastAudioSample = 0.0f) {
        return computeFlat(audio.data(), audio.size(), lastAudioSample);
    }
    // Frame-major (band m of frame i at i × nMels + m). A given `expectedFrameCount` replaces the natural count.
    FlatResult computeFlatTransposed(const float* audio, std::size_t count, float lastAudioSample = 0.0f,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt);
    FlatResult computeFlatTransposed(const std::vector<float>& audio, float lastAudioSample = 0.0f,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt) {
        return computeFlatTransposed(audio.data(), audio.size(), lastAudioSample, paddingMode, expectedFrameCount);
    }
    // The framing of computeFlatTransposed (centred) in steps, for callers that keep frames across overlapping
    // windows and compute only the ones they lack: loadCentered() takes the signal, centeredFrameInto() writes the
    // nMels bands of one frame, the values computeFlatTransposed gives for it. Once the scratch has grown to the
    // signal's length nothing is allocated.
    void loadCentered(const float* audio, std::size_t count, float lastAudioSample = 0.0f);
    void centeredFrameInto(std::int64_t frame, float* out);
    // The same frame straight from `audio` (the values loadCentered(audio, count, lastAudioSample) then
    // centeredFrameInto(frame, out) give), pre-emphasising only the samples the frame reads: for callers that need a
    // few frames of a long signal.
    void centeredFrameOf(const float* audio, std::size_t count, float lastAudioSample, std::int64_t frame, float* out);
    // Appends to `out` the first `frames` rows computeFlatTransposed(audio, count, lastAudioSample, paddingMode,
    // frames) gives, for a stream that collects its frames in one buffer (nothing is allocated once `out` has room).
    void appendTransposed(const float* audio, std::size_t count, float lastAudioSample, PaddingMode paddingMode,
                          std::int64_t frames, std::vector<float>& out);
    // Whole-signal matrix without padding or pre-emphasis, window at the start of each DFT frame.
    MatrixResult compute(const std::vector<float>& audio);

    // The bytes of signal scratch kept between calls. The transforms above load the signal a block of frames (about
    // 16k samples) at a time, so what they keep stays bounded whatever the signal's length; loadCentered keeps its
    // whole signal until the next transform gives it back.
    std::size_t retainedScratchBytes() const noexcept {
        return (signal_.capacity() + frameSignal_.capacity()) * sizeof(float);
    }

    const std::vector<std::vector<float>>& getFilterbank() const noexcept { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const noexcept { return hannWindow_; }

    int sampleRate() const noexcept { return sampleRate_; }
    int nFFT() const noexcept { return nFFT_; }
    int hopLength() const noexcept { return hopLength_; }
    int winLength() const noexcept { return winLength_; }
    float fMin() const noexcept { return fMin_; }
    float fMax() const noexcept { return fMax_; }
    float preemph() const noexcept { return preemph_; }
    float logFloor() const noexcept { return logFloor_; }
    LogFloorMode logFloorMode() const noexcept { return logFloorMode_; }
    float padValue() const noexcept { return padValue_; }
    int nMels() const noexcept { return nMels_; }
    int padTo() const noexcept { return padTo_; }
    bool windowPeriodic() const noexcept { return windowPeriodic_; }
    const std::vector<float>& melFilterbankFlat() const noexcept { return melFilterbankFlat_; }
    // False when the platform has no DFT of length nFFT: every band of every frame is then ln(logFloor).
    bool hasFftSetup() const noexcept { return fftSetup_ != nullptr; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

private:
    FlatResult computeFlatImpl(const float* audio, std::size_t count, float lastAudioSample, PaddingMode mode,
                               std::optional<int> expectedFrameCount, bool transposed, bool skipZeroPreemphasis);
    float logOf(float value) const noexcept;
    // Fills signal_ with positions [first, end) of the padded, pre-emphasised signal.
    void loadSpan(const float* audio, std::size_t count, float lastAudioSample, PaddingMode mode,
                  bool skipZeroPreemphasis, std::int64_t first, std::int64_t end);
    // Frames [0, frames) a block at a time: the band sums of each frame into column_, then row(frame).
    template <typename Row>
    void eachFrame(const float* audio, std::size_t count, float lastAudioSample, PaddingMode mode,
                   bool skipZeroPreemphasis, std::int64_t frames, Row row);
    // The band sums of frame i of the loaded signal into column_ (the frame must lie in the loaded span).
    void bandsOf(std::int64_t frame);
    // The band sums of `available` samples (at most a window) into column_.
    void bandsFrom(const float* samples, std::int64_t available);
    // Sample j of the pre-emphasised signal: audio[j] - preemph * audio[j - 1], lastAudioSample before the first.
    float preemphasisedAt(const float* audio, std::int64_t j, float lastAudioSample) const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0.0f;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0.0f;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // Per band, the range of bins with non-zero weight [first, last): the product with the power spectrum skips the
    // zeros, which leaves the in-order sum unchanged.
    std::vector<std::pair<int, int>> bandSupport_;
    std::unique_ptr<platform::dsp::DftSetup> fftSetup_;
    std::unique_ptr<platform::dsp::FrameSpectrum> spectrum_;
    std::vector<float> powerSpec_, column_;
    std::vector<float> signal_;  // a span of the padded signal, reused from call to call
    std::int64_t signalOrigin_ = 0;  // the position of signal_[0] in the padded signal
    std::int64_t paddedLength_ = 0;  // the length of the whole padded signal
    std::vector<float> frameSignal_;  // one frame's samples for centeredFrameOf
};

}  // namespace sonavex
