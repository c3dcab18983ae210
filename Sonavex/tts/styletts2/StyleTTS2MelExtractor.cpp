#include "Sonavex/tts/styletts2/StyleTTS2MelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "Platform/dsp/Blas.hpp"
#include "Platform/dsp/Dft.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"

namespace sonavex {

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int64_t nFFT, int64_t winLength, int64_t hopLength, int64_t nMels,
                                             int64_t filterSampleRate, float mean, float std, float logEpsilon)
    : nFFT_(nFFT), winLength_(winLength), hopLength_(hopLength), nMels_(nMels), mean_(mean), std_(std),
      logEps_(logEpsilon), nFreqBins_(nFFT / 2 + 1) {
    if (winLength > nFFT || winLength <= 0 || hopLength <= 0 || nMels <= 0) {
        throw std::invalid_argument("mel settings out of range");
    }
    fft_ = platform::dsp::DftSetup::create(static_cast<size_t>(nFFT), platform::dsp::DftDirection::forward);
    if (!fft_) throw std::invalid_argument("unsupported FFT length " + std::to_string(nFFT));
    window_ = hannWindowPadded(winLength, nFFT);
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
    std::vector<float> window(static_cast<size_t>(nFFT), 0.0f);
    const int64_t offset = (nFFT - winLength) / 2;
    for (int64_t i = 0; i < winLength; ++i) {
        const float phase = 6.283185f * static_cast<float>(i) / static_cast<float>(winLength);
        window[static_cast<size_t>(offset + i)] = 0.5f * (1.0f - std::cos(phase));
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int64_t nMels, int64_t nFFT, double sampleRate,
                                                           double fMin, double fMax) {
    const int64_t bins = nFFT / 2 + 1;
    auto toMel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    auto toHz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    const double melMin = toMel(fMin), melMax = toMel(fMax);
    std::vector<double> points(static_cast<size_t>(nMels + 2));
    for (int64_t i = 0; i < nMels + 2; ++i) {
        points[static_cast<size_t>(i)] =
            toHz(melMin + (melMax - melMin) * static_cast<double>(i) / static_cast<double>(nMels + 1));
    }
    std::vector<float> bank(static_cast<size_t>(nMels * bins), 0.0f);
    for (int64_t m = 0; m < nMels; ++m) {
        const double left = points[static_cast<size_t>(m)], centre = points[static_cast<size_t>(m + 1)],
                     right = points[static_cast<size_t>(m + 2)];
        for (int64_t j = 0; j < bins; ++j) {
            const double f = static_cast<double>(j) * sampleRate / static_cast<double>(nFFT);
            double w = 0.0;
            if (f < left || f > right) {
                w = 0.0;
            } else if (f <= centre) {
                w = centre > left ? (f - left) / (centre - left) : 0.0;
            } else {
                w = right > centre ? (right - f) / (right - centre) : 0.0;
            }
            bank[static_cast<size_t>(m * bins + j)] = static_cast<float>(std::max(0.0, w));
        }
    }
    return bank;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> input, int64_t pad) {
    const int64_t n = static_cast<int64_t>(input.size());
    if (pad <= 0) return {input.begin(), input.end()};
    std::vector<float> out(static_cast<size_t>(n + 2 * pad), 0.0f);
    if (n == 0) return out;  // nothing to reflect: the padding stays silent
    for (int64_t t = 0; t < pad; ++t) out[static_cast<size_t>(t)] = input[static_cast<size_t>(std::min(pad - t, n - 1))];
    std::copy(input.begin(), input.end(), out.begin() + pad);
    for (int64_t t = 0; t < pad; ++t) {
        out[static_cast<size_t>(pad + n + t)] = input[static_cast<size_t>(std::max<int64_t>(n - 2 - t, 0))];
    }
    return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const auto padded = reflectPad(audio, nFFT_ / 2);
    const int64_t length = static_cast<int64_t>(padded.size());
    if (length < nFFT_) return {};
    const int64_t frames = (length - nFFT_) / hopLength_ + 1;
    Result result;
    result.frames = frames;
    result.mel.assign(static_cast<size_t>(nMels_ * frames), 0.0f);
    std::vector<float> frame(static_cast<size_t>(nFFT_)), re(static_cast<size_t>(nFreqBins_)),
        im(static_cast<size_t>(nFreqBins_)), power(static_cast<size_t>(nFreqBins_));
    const int bins = static_cast<int>(nFreqBins_);
    for (int64_t t = 0; t < frames; ++t) {
        const float* src = padded.data() + t * hopLength_;
        for (int64_t i = 0; i < nFFT_; ++i) frame[static_cast<size_t>(i)] = src[i] * window_[static_cast<size_t>(i)];
        fft_->executeReal(frame.data(), re.data(), im.data());
        for (int k = 0; k < bins; ++k) power[static_cast<size_t>(k)] = re[k] * re[k] + im[k] * im[k];
        for (int64_t m = 0; m < nMels_; ++m) {
            const float energy = platform::dsp::blas::sdot(bins, filterbank_.data() + m * nFreqBins_, 1,
                                                           power.data(), 1);
            result.mel[static_cast<size_t>(m * frames + t)] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

namespace {

void checkCount(size_t count, const std::vector<int64_t>& shape) {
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
