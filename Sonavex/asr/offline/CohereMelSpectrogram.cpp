#include "Sonavex/asr/offline/CohereMelSpectrogram.hpp"

#include <cmath>
#include <string>

#include "Platform/dsp/Dft.hpp"
#include "Sonavex/asr/offline/CohereAsrConfig.hpp"

namespace sonavex {

namespace {

float hzToMel(float hz) { return hz < 1000.0f ? hz / 66.666664f : 15.0f + std::log(hz / 1000.0f) / 0.068751775f; }

float melToHz(float mel) { return mel < 15.0f ? mel * 66.666664f : 1000.0f * std::exp((mel - 15.0f) * 0.068751775f); }

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    if (config_.hopLength < 1) {
        throw CohereAsrError::invalidInput("hopLength must be positive, got " + std::to_string(config_.hopLength));
    }
    if (config_.winLength < 2) {
        throw CohereAsrError::invalidInput("winLength must be at least 2, got " + std::to_string(config_.winLength));
    }
    // The window and every filter-bank row are sized by the FFT: beyond this they would take gigabytes (and the
    // power-of-two search below would overflow), with no use for speech at any sample rate.
    if (config_.winLength > maxWinLength) {
        throw CohereAsrError::invalidInput("winLength must be at most " + std::to_string(maxWinLength) + ", got " +
                                           std::to_string(config_.winLength));
    }
    if (config_.nMels < 0) {
        throw CohereAsrError::invalidInput("nMels must not be negative, got " + std::to_string(config_.nMels));
    }
    nFFT_ = 2;
    while (nFFT_ < config_.winLength) nFFT_ *= 2;
    dft_ = platform::dsp::DftSetup::create(static_cast<size_t>(nFFT_), platform::dsp::DftDirection::forward);
    if (!dft_) {
        throw CohereAsrError::invalidInput("winLength " + std::to_string(config_.winLength) + " needs an FFT of " +
                                           std::to_string(nFFT_) + " points, which has no set-up");
    }
    std::vector<float> hann(static_cast<size_t>(config_.winLength));
    const float denominator = static_cast<float>(config_.winLength - 1);
    for (int64_t n = 0; n < config_.winLength; ++n) {
        hann[static_cast<size_t>(n)] =
            0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(n) / denominator));
    }
    window_.assign(static_cast<size_t>(nFFT_), 0.0f);
    const int64_t offset = (nFFT_ - config_.winLength) / 2;
    std::copy(hann.begin(), hann.end(), window_.begin() + offset);
    filters_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int64_t sampleRate, int64_t nFFT, int64_t nMels,
                                                                      float fMin, float fMax) {
    const int64_t bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<size_t>(bins));
    for (int64_t k = 0; k < bins; ++k) {
        binHz[static_cast<size_t>(k)] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> pointsHz(static_cast<size_t>(std::max<int64_t>(nMels + 2, 0)));
    for (int64_t j = 0; j < nMels + 2; ++j) {
        const float mel = melMin + static_cast<float>(j) * (melMax - melMin) / static_cast<float>(nMels + 1);
        pointsHz[static_cast<size_t>(j)] = melToHz(mel);
    }
    std::vector<std::vector<float>> filters(static_cast<size_t>(std::max<int64_t>(nMels, 0)),
                                            std::vector<float>(static_cast<size_t>(bins), 0.0f));
    for (int64_t i = 0; i < nMels; ++i) {
        const float left = pointsHz[static_cast<size_t>(i)];
        const float centre = pointsHz[static_cast<size_t>(i + 1)];
        const float right = pointsHz[static_cast<size_t>(i + 2)];
        float rising = centre - left;
        float falling = right - centre;
        if (rising <= 1e-10f) rising = 1e-10f;
        if (falling <= 1e-10f) falling = 1e-10f;
        const float width = right - left;
        const float area = width <= 1e-10f ? 2e10f : 2.0f / width;
        auto& row = filters[static_cast<size_t>(i)];
        for (int64_t k = 0; k < bins; ++k) {
            const float f = binHz[static_cast<size_t>(k)];
            if (f < left || f > right) continue;
            const float weight = f <= centre ? (f - left) / rising : (right - f) / falling;
            row[static_cast<size_t>(k)] = weight * area;
        }
    }
    return filters;
}

int64_t CohereMelSpectrogram::validFrameCount(int64_t samples) const {
    return std::max<int64_t>(samples, 0) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(const std::vector<float>& audio) const {
    const auto n = static_cast<int64_t>(audio.size());
    std::vector<float> emphasized = audio;
    if (config_.preemph != 0.0f && n >= 2) {
        for (int64_t i = 1; i < n; ++i) {
            emphasized[static_cast<size_t>(i)] = audio[static_cast<size_t>(i)] - config_.preemph * audio[static_cast<size_t>(i - 1)];
        }
    }
    const int64_t pad = nFFT_ / 2;
    std::vector<float> padded(static_cast<size_t>(n + 2 * pad), 0.0f);
    std::copy(emphasized.begin(), emphasized.end(), padded.begin() + pad);
    const int64_t frames = (static_cast<int64_t>(padded.size()) - nFFT_) / config_.hopLength + 1;
    const int64_t bins = nFFT_ / 2 + 1;

    // Bin-major power spectrum, so that a band's projection walks contiguous frames.
    std::vector<float> spectrum(static_cast<size_t>(bins * frames));
    std::vector<float> frame(static_cast<size_t>(nFFT_)), re(static_cast<size_t>(bins)), im(static_cast<size_t>(bins));
    for (int64_t t = 0; t < frames; ++t) {
        const float* source = padded.data() + t * config_.hopLength;
        for (int64_t m = 0; m < nFFT_; ++m) frame[static_cast<size_t>(m)] = source[m] * window_[static_cast<size_t>(m)];
        dft_->executeReal(frame.data(), re.data(), im.data());
        for (int64_t k = 0; k < bins; ++k) {
            const float magnitude = std::sqrt(re[static_cast<size_t>(k)] * re[static_cast<size_t>(k)] +
                                              im[static_cast<size_t>(k)] * im[static_cast<size_t>(k)]);
            spectrum[static_cast<size_t>(k * frames + t)] = std::pow(magnitude, config_.magPower);
        }
    }

    Output output;
    output.validFrames = validFrameCount(n);
    output.mel.assign(filters_.size(), std::vector<float>(static_cast<size_t>(frames), 0.0f));
    const int64_t valid = output.validFrames;
    for (size_t b = 0; b < filters_.size(); ++b) {
        auto& row = output.mel[b];
        for (int64_t k = 0; k < bins; ++k) {
            const float weight = filters_[b][static_cast<size_t>(k)];
            const float* bin = spectrum.data() + k * frames;
            for (int64_t t = 0; t < frames; ++t) row[static_cast<size_t>(t)] += weight * bin[t];
        }
        for (float& v : row) v = std::log(config_.logZeroGuard + v);
        if (valid > 1) {
            const int64_t count = std::min(valid, frames);
            // Sums in double: a single-precision running sum of thousands of equal values drifts, so digital
            // silence would not normalise to 0.
            double sum = 0.0;
            for (int64_t t = 0; t < count; ++t) sum += row[static_cast<size_t>(t)];
            const auto mean = static_cast<float>(sum / static_cast<double>(count));
            double squares = 0.0;
            for (int64_t t = 0; t < count; ++t) {
                const double d = static_cast<double>(row[static_cast<size_t>(t)]) - static_cast<double>(mean);
                squares += d * d;
            }
            float deviation = static_cast<float>(std::sqrt(squares / static_cast<double>(count - 1)));
            if (!std::isfinite(deviation)) deviation = 0.0f;
            const float divisor = config_.cmvnEpsilon + deviation;
            for (int64_t t = 0; t < count; ++t) row[static_cast<size_t>(t)] = (row[static_cast<size_t>(t)] - mean) / divisor;
        }
        for (int64_t t = std::max<int64_t>(valid, 0); t < frames; ++t) row[static_cast<size_t>(t)] = 0.0f;
    }
    return output;
}

std::pair<std::vector<std::vector<float>>, int64_t> CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, int64_t validFrames, int64_t fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const int64_t featureLength = std::min(fixedFrames, validFrames);
    const auto width = static_cast<int64_t>(mel.front().size());
    if (width != fixedFrames) {
        for (auto& row : mel) row.resize(static_cast<size_t>(std::max<int64_t>(fixedFrames, 0)), 0.0f);
    }
    return {std::move(mel), featureLength};
}

}  // namespace sonavex
