/*
 * Turns mono audio into a normalised log-mel spectrogram and packs flat lists into typed model
 * arrays. The constructor checks the settings, then builds the forward DFT setup, a zero-padded
 * Hann window and a flat HTK mel filterbank once. compute reuses all three for every frame and
 * keeps no state between calls, so one extractor can serve many recordings. The
 * StyleTTS2MultiArray helpers check that a shape's element product matches the value count before
 * copying values in, and turn any array back into floats in storage order.
 */
#include "Sonavex/tts/styletts2/StyleTTS2MelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "Platform/dsp/Blas.hpp"
#include "Platform/dsp/Dft.hpp"
#include "Platform/dsp/FrameSpectrum.hpp"
#include "Platform/dsp/MelFilterbank.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"

namespace sonavex {

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int64_t nFFT, int64_t winLength, int64_t hopLength, int64_t nMels,
                                             int64_t filterSampleRate, float mean, float std, float logEpsilon)
    : nFFT_(nFFT), winLength_(winLength), hopLength_(hopLength), nMels_(nMels), mean_(mean), std_(std),
      logEps_(logEpsilon), nFreqBins_(nFFT / 2 + 1) {
    // Requiring winLength > 0 and winLength <= nFFT together forces nFFT >= 1, so nFFT needs no
    // check of its own.
    if (winLength > nFFT || winLength <= 0 || hopLength <= 0 || nMels <= 0) {
        throw std::invalid_argument("mel settings out of range");
    }
    // A null setup means the platform has no transform of this length; the constructor throws
    // before building the window or filterbank.
    fft_ = platform::dsp::DftSetup::create(static_cast<size_t>(nFFT), platform::dsp::DftDirection::forward);
    if (!fft_) throw std::invalid_argument("unsupported FFT length " + std::to_string(nFFT));
    window_ = hannWindowPadded(winLength, nFFT);
    // The filters span 0 Hz up to the Nyquist frequency of filterSampleRate, one row of nFreqBins_
    // weights per mel band.
    filterbank_ = htkMelFilterbank(nMels, nFFT, static_cast<double>(filterSampleRate), 0.0,
                                   static_cast<double>(filterSampleRate) / 2.0);
}

StyleTTS2MelExtractor::StyleTTS2MelExtractor()
    : StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
                            StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
                            StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                            StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon) {}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() = default;

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int64_t winLength, int64_t nFFT) {
    // A periodic Hann window of winLength samples is centred inside an nFFT-long frame, so it
    // always lines up with the nFFT input samples that compute transforms. Negative lengths are
    // clamped to 0 before the size_t cast.
    return platform::dsp::centreInFrame(platform::dsp::hannWindow(static_cast<size_t>(std::max<int64_t>(winLength, 0)), /*periodic=*/true),
                                        static_cast<size_t>(nFFT));
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int64_t nMels, int64_t nFFT, double sampleRate,
                                                           double fMin, double fMax) {
    platform::dsp::MelFilterbankOptions bankOptions;
    bankOptions.sampleRate = sampleRate;
    bankOptions.nFFT = static_cast<size_t>(nFFT);
    // Negative band counts become 0 rather than wrapping to a huge size_t.
    bankOptions.nMels = static_cast<size_t>(std::max<int64_t>(nMels, 0));
    bankOptions.fMin = fMin;
    bankOptions.fMax = fMax;
    bankOptions.scale = platform::dsp::MelScale::htk;
    return platform::dsp::melFilterbank(bankOptions);
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> input, int64_t pad) {
    // A zero or negative pad returns a plain copy of the input.
    if (pad <= 0) return {input.begin(), input.end()};
    return platform::dsp::reflectPad(input, static_cast<size_t>(pad));
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    // Reflection padding of nFFT / 2 on each side centres frame t on input sample t × hop. Odd
    // nFFT values round the pad down.
    const auto padded = reflectPad(audio, nFFT_ / 2);
    const int64_t length = static_cast<int64_t>(padded.size());
    // Too little padded audio for one full frame gives an empty Result with frames = 0.
    if (length < nFFT_) return {};
    // The frame count is floor((length − nFFT) / hop) + 1. For example, 100 samples with nFFT 8
    // pad to 108, so a hop of 4 gives (108 − 8) / 4 + 1 = 26 frames.
    const int64_t frames = (length - nFFT_) / hopLength_ + 1;
    Result result;
    result.frames = frames;
    result.mel.assign(static_cast<size_t>(nMels_ * frames), 0.0f);
    // One FrameSpectrum and one power buffer are reused across all frames, so the loop does not
    // allocate per frame.
    platform::dsp::FrameSpectrum frameSpectrum(fft_.get(), static_cast<size_t>(nFFT_));
    std::vector<float> power(static_cast<size_t>(nFreqBins_));
    const int bins = static_cast<int>(nFreqBins_);
    for (int64_t t = 0; t < frames; ++t) {
        frameSpectrum.transform(padded.data() + t * hopLength_, static_cast<size_t>(nFFT_), window_);
        frameSpectrum.power(power.data());
        for (int64_t m = 0; m < nMels_; ++m) {
            // Band m's energy is the dot product of filterbank row m, which starts at m ×
            // nFreqBins_, with the frame's power spectrum.
            const float energy = platform::dsp::blas::sdot(bins, filterbank_.data() + m * nFreqBins_, 1,
                                                           power.data(), 1);
            // Output is bin-major: band m of frame t sits at m × frames + t. logEps_ keeps the log
            // finite when a band's energy is 0, and the log value is then standardised with the
            // stored mean and deviation.
            result.mel[static_cast<size_t>(m * frames + t)] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

namespace {

void checkCount(size_t count, const std::vector<int64_t>& shape) {
    // The expected count is the product of the shape's dimensions, checked against the values
    // before any array is allocated.
    const int64_t expected = platform::elementCount(shape);
    if (expected != static_cast<int64_t>(count)) {
        throw std::invalid_argument("shape " + platform::formatShape(shape) + " holds " + std::to_string(expected) +
                                    " values, got " + std::to_string(count));
    }
}

}  // namespace

platform::MLMultiArrayPtr StyleTTS2MultiArray::makeFloat32(std::span<const float> values,
                                                           const std::vector<int64_t>& shape) {
    checkCount(values.size(), shape);
    auto array = platform::MLMultiArray::make(shape, platform::MLMultiArrayDataType::float32);
    // The copy is skipped for an empty span, so memcpy never receives the data pointer of an empty
    // span.
    if (!values.empty()) std::memcpy(array->data<float>(), values.data(), values.size() * sizeof(float));
    return array;
}

platform::MLMultiArrayPtr StyleTTS2MultiArray::makeInt32(std::span<const int32_t> values,
                                                         const std::vector<int64_t>& shape) {
    checkCount(values.size(), shape);
    auto array = platform::MLMultiArray::make(shape, platform::MLMultiArrayDataType::int32);
    if (!values.empty()) std::memcpy(array->data<int32_t>(), values.data(), values.size() * sizeof(int32_t));
    return array;
}

// Float32 arrays are copied in bulk, float16 values are widened from their raw bits, float64 and
// int32 values are cast, and any other type is read element by element through get().
std::vector<float> StyleTTS2MultiArray::extractFloats(const platform::MLMultiArray& array) {
    const size_t n = static_cast<size_t>(array.count());
    std::vector<float> out(n, 0.0f);
    switch (array.dataType()) {
    case platform::MLMultiArrayDataType::float32:
        if (n) std::memcpy(out.data(), array.data<float>(), n * sizeof(float));
        break;
    case platform::MLMultiArrayDataType::float16: {
        const uint16_t* p = array.data<uint16_t>();
        for (size_t i = 0; i < n; ++i) out[i] = platform::halfBitsToFloat(p[i]);
        break;
    }
    case platform::MLMultiArrayDataType::float64: {
        const double* p = array.data<double>();
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
        break;
    }
    case platform::MLMultiArrayDataType::int32: {
        const int32_t* p = array.data<int32_t>();
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
        break;
    }
    default:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(array.get(static_cast<int64_t>(i)));
    }
    return out;
}

std::vector<int64_t> StyleTTS2MultiArray::shape(const platform::MLMultiArray& array) { return array.shape(); }

}  // namespace sonavex
