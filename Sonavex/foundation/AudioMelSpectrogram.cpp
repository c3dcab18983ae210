#include "Sonavex/foundation/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sonavex {

namespace {

// 2π as the decimal 6.283185 in single precision (one unit in the last place below the nearest float to 2π).
constexpr float kTwoPi = 6.283185f;

float hzToMel(float hz) {
    if (hz < 1000.0f) return hz / 66.666664f;
    return 15.000001f + std::log(hz / 1000.0f) / 0.068751775f;
}

float melToHz(float mel) {
    if (mel >= 15.000001f) return 1000.0f * std::exp((mel - 15.000001f) * 0.068751775f);
    return mel * 66.666664f;
}

}  // namespace

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    if (length <= 0) return {};
    // A one-point symmetric window would divide by zero; its only sensible value is 1.
    if (length == 1 && !periodic) return {1.0f};
    const float denominator = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(static_cast<std::size_t>(length));
    for (int n = 0; n < length; ++n) {
        const float angle = static_cast<float>(n) * kTwoPi / denominator;
        window[static_cast<std::size_t>(n)] = (1.0f - std::cos(angle)) * 0.5f;
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(std::max(nMels, 0)),
                                         std::vector<float>(static_cast<std::size_t>(std::max(bins, 0)), 0.0f));
    if (nMels <= 0 || bins <= 0) return bank;
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i) {
        const float mel = melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1);
        edges[static_cast<std::size_t>(i)] = melToHz(mel);
    }
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binHz[static_cast<std::size_t>(k)] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    for (int m = 0; m < nMels; ++m) {
        const float left = edges[static_cast<std::size_t>(m)];
        const float centre = edges[static_cast<std::size_t>(m) + 1];
        const float right = edges[static_cast<std::size_t>(m) + 2];
        const float scale = 2.0f / (right - left);
        auto& row = bank[static_cast<std::size_t>(m)];
        for (int k = 0; k < bins; ++k) {
            const float b = binHz[static_cast<std::size_t>(k)];
            if (left <= b && b < centre) {
                row[static_cast<std::size_t>(k)] = scale * (b - left) / (centre - left);
            } else if (centre <= b && b <= right) {
                row[static_cast<std::size_t>(k)] = scale * (right - b) / (right - centre);
            }
        }
    }
    return bank;
}

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Options{}) {}

AudioMelSpectrogram::AudioMelSpectrogram(const Options& options)
    : sampleRate_(options.sampleRate),
      nFFT_(options.nFFT),
      hopLength_(options.hopLength),
      winLength_(options.winLength),
      fMax_(static_cast<float>(options.sampleRate) * 0.5f),
      preemph_(options.preemph),
      logFloor_(options.logFloor),
      logFloorMode_(options.logFloorMode),
      nMels_(options.nMels),
      padTo_(options.padTo < 2 ? 1 : options.padTo),
      windowPeriodic_(options.windowPeriodic) {
    const int nFFT = options.nFFT, nMels = options.nMels, hopLength = options.hopLength;
    const int winLength = options.winLength;
    // Framing writes winLength samples centred in an nFFT frame and steps by hopLength: out-of-range values would
    // write outside the frame or never advance.
    if (nFFT < 1 || hopLength < 1 || winLength < 0 || winLength > nFFT || nMels < 0)
        throw std::invalid_argument("AudioMelSpectrogram: invalid parameters (nFFT " + std::to_string(nFFT) +
                                    ", hopLength " + std::to_string(hopLength) + ", winLength " +
                                    std::to_string(winLength) + ", nMels " + std::to_string(nMels) + ")");
    hannWindow_ = createHannWindow(winLength, options.windowPeriodic);
    melFilterbank_ = createMelFilterbank(nFFT, nMels, options.sampleRate, 0.0f, fMax_);
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    melFilterbankFlat_.assign(static_cast<std::size_t>(nMels) * bins, 0.0f);
    bandSupport_.assign(static_cast<std::size_t>(nMels), {0, 0});
    for (std::size_t m = 0; m < static_cast<std::size_t>(nMels); ++m) {
        std::copy(melFilterbank_[m].begin(), melFilterbank_[m].end(), melFilterbankFlat_.begin() + m * bins);
        int first = -1, last = -1;
        for (std::size_t k = 0; k < bins; ++k) {
            if (melFilterbank_[m][k] != 0.0f) {
                if (first < 0) first = static_cast<int>(k);
                last = static_cast<int>(k) + 1;
            }
        }
        if (first >= 0) bandSupport_[m] = {first, last};
    }
    fftSetup_ = platform::dsp::DftSetup::create(static_cast<std::size_t>(nFFT), platform::dsp::DftDirection::forward);
    realOut_.assign(bins, 0.0f);
    imagOut_.assign(bins, 0.0f);
    powerSpec_.assign(bins, 0.0f);
    imagSq_.assign(bins, 0.0f);
    frame_.assign(static_cast<std::size_t>(nFFT), 0.0f);
    column_.assign(static_cast<std::size_t>(nMels), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

float AudioMelSpectrogram::logOf(float value) const noexcept {
    if (logFloorMode_ == LogFloorMode::additive) return std::log(value + logFloor_);
    return value <= logFloor_ ? std::log(logFloor_) : std::log(value);
}

void AudioMelSpectrogram::powerSpectrumOfFrame() {
    if (!fftSetup_) return;  // no transform: the power spectrum keeps its zeros
    fftSetup_->executeReal(frame_.data(), realOut_.data(), imagOut_.data());
    const std::size_t bins = powerSpec_.size();
    for (std::size_t k = 0; k < bins; ++k) {
        powerSpec_[k] = realOut_[k] * realOut_[k];
        imagSq_[k] = imagOut_[k] * imagOut_[k];
        powerSpec_[k] += imagSq_[k];
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(const float* audio, std::size_t count,
                                                                 float lastAudioSample) {
    return computeFlatImpl(audio, count, lastAudioSample, PaddingMode::center, std::nullopt, false, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(const float* audio, std::size_t count,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    return computeFlatImpl(audio, count, lastAudioSample, paddingMode, expectedFrameCount, true, true);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatImpl(const float* audio, std::size_t count,
                                                                     float lastAudioSample, PaddingMode mode,
                                                                     std::optional<int> expectedFrameCount,
                                                                     bool transposed, bool skipZeroPreemphasis) {
    const std::int64_t n = static_cast<std::int64_t>(count);
    const std::int64_t pad = mode == PaddingMode::center ? nFFT_ / 2 : 0;
    const std::int64_t padded = n + 2 * pad;
    std::int64_t frames = mode == PaddingMode::center ? (padded - winLength_) / hopLength_ + 1
                                                      : std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    if (expectedFrameCount) frames = *expectedFrameCount;

    FlatResult result;
    if (frames <= 0 || n == 0) {
        result.mel.assign(static_cast<std::size_t>(nMels_), 0.0f);
        result.melLength = 0;
        result.numFrames = 1;
        return result;
    }
    const std::int64_t paddedFrames = (frames + padTo_ - 1) / padTo_ * padTo_;

    std::vector<float> buffer(static_cast<std::size_t>(padded), 0.0f);
    float* body = buffer.data() + pad;
    if (skipZeroPreemphasis && preemph_ == 0.0f) {
        std::memcpy(body, audio, count * sizeof(float));
    } else {
        const float first = preemph_ * lastAudioSample;
        body[0] = audio[0] - first;
        for (std::int64_t j = 1; j < n; ++j) {
            const float product = preemph_ * audio[j - 1];
            body[j] = audio[j] - product;
        }
    }

    result.mel.assign(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(paddedFrames), 0.0f);
    result.melLength = static_cast<int>(frames);
    result.numFrames = static_cast<int>(paddedFrames);
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    const std::size_t nMels = static_cast<std::size_t>(nMels_);
    for (std::int64_t i = 0; i < frames; ++i) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        const std::int64_t start = i * hopLength_ + offset;
        const std::int64_t available = std::min<std::int64_t>(padded - start, winLength_);
        for (std::int64_t j = 0; j < available; ++j)
            frame_[static_cast<std::size_t>(offset + j)] = buffer[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
        powerSpectrumOfFrame();
        for (std::size_t m = 0; m < nMels; ++m) {
            const auto [first, last] = bandSupport_[m];
            const float* weights = melFilterbankFlat_.data() + m * powerSpec_.size();
            float sum = 0.0f;
            for (int k = first; k < last; ++k) {
                const float product = weights[k] * powerSpec_[static_cast<std::size_t>(k)];
                sum += product;
            }
            column_[m] = sum;
        }
        if (transposed) {
            float* out = result.mel.data() + static_cast<std::size_t>(i) * nMels;
            for (std::size_t m = 0; m < nMels; ++m) out[m] = logOf(column_[m]);
        } else {
            for (std::size_t m = 0; m < nMels; ++m)
                result.mel[m * static_cast<std::size_t>(paddedFrames) + static_cast<std::size_t>(i)] = logOf(column_[m]);
        }
    }
    return result;
}

AudioMelSpectrogram::MatrixResult AudioMelSpectrogram::compute(const std::vector<float>& audio) {
    MatrixResult result;
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames <= 0 || n == 0) return result;
    const std::size_t nMels = static_cast<std::size_t>(nMels_);
    const std::size_t bins = powerSpec_.size();
    result.mel.assign(1, std::vector<std::vector<float>>(nMels, std::vector<float>(static_cast<std::size_t>(frames), 0.0f)));
    result.melLength = static_cast<int>(frames);
    std::vector<float> windowed(static_cast<std::size_t>(nFFT_));
    std::vector<float> re(bins), im(bins), power(bins);
    for (std::int64_t i = 0; i < frames; ++i) {
        std::fill(windowed.begin(), windowed.end(), 0.0f);
        for (std::int64_t j = 0; j < winLength_; ++j) {
            const std::int64_t index = i * hopLength_ + j;
            if (index < n) windowed[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(index)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        if (fftSetup_) {
            fftSetup_->executeReal(windowed.data(), re.data(), im.data());
            for (std::size_t k = 0; k < bins; ++k) {
                const float realSq = re[k] * re[k];
                const float imagSq = im[k] * im[k];
                power[k] = realSq + imagSq;
            }
        } else {
            std::fill(power.begin(), power.end(), 0.0f);
        }
        for (std::size_t m = 0; m < nMels; ++m) {
            const auto& row = melFilterbank_[m];
            const std::size_t limit = std::min(row.size(), power.size());
            float sum = 0.0f;
            for (std::size_t k = 0; k < limit; ++k) {
                const float product = row[k] * power[k];
                sum += product;
            }
            result.mel[0][m][static_cast<std::size_t>(i)] = logOf(sum);
        }
    }
    return result;
}

}  // namespace sonavex
