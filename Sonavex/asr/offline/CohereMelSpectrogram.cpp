/*
 * Turns a sample vector into per-band log-mel features: it pre-emphasises the samples, zero-pads
 * half an FFT on each side, takes a windowed spectrum per hop, projects it onto Slaney mel
 * filters, takes the log and normalises each band over the frames that real samples cover. The
 * constructor validates the configuration and builds the FFT set-up, window and filter rows once,
 * so compute can run repeatedly on a const object. padOrTruncate then fits the feature rows to a
 * fixed frame count while keeping the valid length.
 */
#include "Sonavex/asr/offline/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/dsp/Dft.hpp"
#include "Platform/dsp/FrameSpectrum.hpp"
#include "Platform/dsp/MelFilterbank.hpp"
#include "Sonavex/asr/offline/CohereAsrConfig.hpp"

namespace sonavex {

namespace {

// This front end's window uses the nearest float to 2π.
constexpr float kCohereTwoPi = 6.2831855f;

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
    // The FFT size is the smallest power of two, at least 2, that holds the window: winLength 400
    // gives 512, and winLength 2 gives 2.
    nFFT_ = 2;
    while (nFFT_ < config_.winLength) nFFT_ *= 2;
    dft_ = platform::dsp::DftSetup::create(static_cast<size_t>(nFFT_), platform::dsp::DftDirection::forward);
    if (!dft_) {
        throw CohereAsrError::invalidInput("winLength " + std::to_string(config_.winLength) + " needs an FFT of " +
                                           std::to_string(nFFT_) + " points, which has no set-up");
    }
    window_ = platform::dsp::centreInFrame(
        platform::dsp::hannWindow(static_cast<size_t>(config_.winLength), /*periodic=*/false, kCohereTwoPi),
        static_cast<size_t>(nFFT_));
    filters_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int64_t sampleRate, int64_t nFFT, int64_t nMels,
                                                                      float fMin, float fMax) {
    platform::dsp::MelFilterbankOptions bankOptions;
    bankOptions.sampleRate = static_cast<double>(sampleRate);
    bankOptions.nFFT = static_cast<size_t>(nFFT);
    // Negative band counts give an empty filter list here as well, independent of the
    // constructor's check.
    bankOptions.nMels = static_cast<size_t>(std::max<int64_t>(nMels, 0));
    bankOptions.fMin = fMin;
    bankOptions.fMax = fMax;
    bankOptions.scale = platform::dsp::MelScale::slaney;
    bankOptions.slaneyBreakMel = 15.0f;
    bankOptions.slaneyRounding = platform::dsp::SlaneyRounding::heightLast;
    const std::vector<float> flat = platform::dsp::melFilterbank(bankOptions);
    // The filter bank comes back flat, band after band, each nFFT/2 + 1 bins long (257 for an FFT
    // of 512), and is split into one row per band.
    const size_t bins = static_cast<size_t>(nFFT / 2 + 1);
    std::vector<std::vector<float>> filters(bankOptions.nMels);
    for (size_t m = 0; m < bankOptions.nMels; ++m)
        filters[m].assign(flat.begin() + static_cast<std::ptrdiff_t>(m * bins),
                          flat.begin() + static_cast<std::ptrdiff_t>((m + 1) * bins));
    return filters;
}

int64_t CohereMelSpectrogram::validFrameCount(int64_t samples) const {
    // Only whole hops count, and negative counts give 0: 16000 samples at hop 160 give 100 valid
    // frames.
    return std::max<int64_t>(samples, 0) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(const std::vector<float>& audio) const {
    const auto n = static_cast<int64_t>(audio.size());
    std::vector<float> emphasized = audio;
    // Each sample subtracts preemph times the previous original sample, not the emphasised one;
    // the first sample is kept, and fewer than two samples pass through unchanged.
    if (config_.preemph != 0.0f && n >= 2) {
        for (int64_t i = 1; i < n; ++i) {
            emphasized[static_cast<size_t>(i)] = audio[static_cast<size_t>(i)] - config_.preemph * audio[static_cast<size_t>(i - 1)];
        }
    }
    const int64_t pad = nFFT_ / 2;
    std::vector<float> padded(static_cast<size_t>(n + 2 * pad), 0.0f);
    std::copy(emphasized.begin(), emphasized.end(), padded.begin() + pad);
    // Padding adds nFFT samples in all, so frames = n / hop + 1: 16000 samples at hop 160 give 101
    // frames, one more than the valid count, and empty audio still yields one frame.
    const int64_t frames = (static_cast<int64_t>(padded.size()) - nFFT_) / config_.hopLength + 1;
    const int64_t bins = nFFT_ / 2 + 1;

    // Bin-major power spectrum, so that a band's projection walks contiguous frames.
    std::vector<float> spectrum(static_cast<size_t>(bins * frames));
    platform::dsp::FrameSpectrum frameSpectrum(dft_.get(), static_cast<size_t>(nFFT_));
    std::vector<float> magnitude(static_cast<size_t>(bins));
    for (int64_t t = 0; t < frames; ++t) {
        // Frame t starts at t × hop in the padded signal and spans nFFT samples.
        frameSpectrum.transform(padded.data() + t * config_.hopLength, static_cast<size_t>(nFFT_), window_);
        frameSpectrum.magnitude(magnitude.data());
        for (int64_t k = 0; k < bins; ++k)
            spectrum[static_cast<size_t>(k * frames + t)] = std::pow(magnitude[static_cast<size_t>(k)], config_.magPower);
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
        // logZeroGuard keeps silent bins from taking the log of 0.
        for (float& v : row) v = std::log(config_.logZeroGuard + v);
        // Normalising needs at least two valid frames because the deviation divides by count − 1;
        // with a single valid frame its log value is kept as is.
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
            // A non-finite deviation is treated as 0, leaving cmvnEpsilon as the whole divisor.
            if (!std::isfinite(deviation)) deviation = 0.0f;
            const float divisor = config_.cmvnEpsilon + deviation;
            for (int64_t t = 0; t < count; ++t) row[static_cast<size_t>(t)] = (row[static_cast<size_t>(t)] - mean) / divisor;
        }
        // Frames at or past the valid count, such as the extra frame from padding, are zeroed
        // after normalisation.
        for (int64_t t = std::max<int64_t>(valid, 0); t < frames; ++t) row[static_cast<size_t>(t)] = 0.0f;
    }
    return output;
}

std::pair<std::vector<std::vector<float>>, int64_t> CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, int64_t validFrames, int64_t fixedFrames) {
    // With no bands there is nothing to resize, and the valid length is reported as 0.
    if (mel.empty()) return {std::move(mel), 0};
    // The valid length never exceeds the fixed width: 120 valid frames in a 100-frame window
    // report 100.
    const int64_t featureLength = std::min(fixedFrames, validFrames);
    const auto width = static_cast<int64_t>(mel.front().size());
    // Only the first row's width is checked; then every row is cut or zero-extended to
    // fixedFrames, with a negative width treated as 0.
    if (width != fixedFrames) {
        for (auto& row : mel) row.resize(static_cast<size_t>(std::max<int64_t>(fixedFrames, 0)), 0.0f);
    }
    return {std::move(mel), featureLength};
}

}  // namespace sonavex
