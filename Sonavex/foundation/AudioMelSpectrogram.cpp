/*
 * Turns mono float audio into log-mel spectrogram frames. Each frame is a Hann-windowed slice of
 * the signal, optionally centre-padded and pre-emphasised, which becomes a power spectrum, is
 * summed through Slaney mel filters and then passed through logOf. The constructor builds the
 * window, the filterbank in row and flat form, each band's nonzero bin range and the transform
 * once. Every compute path reuses the instance's scratch members. computeFlat,
 * computeFlatTransposed and appendTransposed walk frames in blocks through eachFrame, which loads
 * a span with loadSpan and reduces each frame with bandsOf and bandsFrom; loadCentered followed by
 * centeredFrameInto reads single frames from one whole loaded signal.
 */
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/dsp/MelFilterbank.hpp"

namespace sonavex {

namespace {

// The Slaney scale here turns logarithmic at this mel value, one unit in the last place above 15 (the tables this
// front end's models were trained with).
constexpr float kAudioMelBreakMel = 15.000001f;

// Transforms load the padded signal about this many samples at a time (a block of frames), so that the scratch an
// instance keeps stays bounded whatever the length of the signal (a whole recording once left a padded copy of
// itself behind).
constexpr std::int64_t kBlockSamples = std::int64_t{1} << 14;

}  // namespace

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    // A non-positive length gives an empty window, which the constructor reaches when winLength is
    // 0.
    if (length <= 0) return {};
    return platform::dsp::hannWindow(static_cast<std::size_t>(length), periodic);
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    // Real input of nFFT points has nFFT/2 + 1 distinct bins; nFFT 512 gives 257.
    const int bins = nFFT / 2 + 1;
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(std::max(nMels, 0)),
                                         std::vector<float>(static_cast<std::size_t>(std::max(bins, 0)), 0.0f));
    // A zero or negative mel count or bin count returns the zero-filled, possibly empty, bank
    // without calling the filterbank builder.
    if (nMels <= 0 || bins <= 0) return bank;
    platform::dsp::MelFilterbankOptions bankOptions;
    bankOptions.sampleRate = sampleRate;
    bankOptions.nFFT = static_cast<std::size_t>(nFFT);
    bankOptions.nMels = static_cast<std::size_t>(nMels);
    bankOptions.fMin = fMin;
    bankOptions.fMax = fMax;
    bankOptions.scale = platform::dsp::MelScale::slaney;
    bankOptions.slaneyBreakMel = kAudioMelBreakMel;
    bankOptions.slaneyRounding = platform::dsp::SlaneyRounding::heightFirst;
    // The builder returns nMels rows of `bins` weights back to back, so row m is copied from
    // offset m × bins.
    const std::vector<float> flat = platform::dsp::melFilterbank(bankOptions);
    const auto width = static_cast<std::size_t>(bins);
    for (std::size_t m = 0; m < bank.size(); ++m)
        std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(m * width), width, bank[m].begin());
    return bank;
}

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Options{}) {}

// fMax is fixed at Nyquist (a 16000 Hz rate gives 8000), and a padTo below 2 becomes 1 so frame
// counts are never rounded up.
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
    // The flat copy puts band m at offset m × bins, the stride bandsFrom uses through
    // powerSpec_.size().
    melFilterbankFlat_.assign(static_cast<std::size_t>(nMels) * bins, 0.0f);
    bandSupport_.assign(static_cast<std::size_t>(nMels), {0, 0});
    // A band's support is the half-open bin range [first, last) of its nonzero weights, so
    // bandsFrom sums only those bins; a band with no nonzero weight keeps {0, 0} and sums to 0.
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
    // Without a transform every spectrum is zeros.
    spectrum_ = std::make_unique<platform::dsp::FrameSpectrum>(fftSetup_.get(), static_cast<std::size_t>(nFFT));
    // Per-frame scratch sized once: powerSpec_ holds one frame's bins and column_ one frame's mel
    // sums, both overwritten for every frame.
    powerSpec_.assign(bins, 0.0f);
    column_.assign(static_cast<std::size_t>(nMels), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

float AudioMelSpectrogram::logOf(float value) const noexcept {
    // Additive mode always adds the floor, so a value of 0 gives log(floor); clamp mode maps
    // anything at or below the floor to log(floor) and leaves larger values unchanged.
    if (logFloorMode_ == LogFloorMode::additive) return std::log(value + logFloor_);
    return value <= logFloor_ ? std::log(logFloor_) : std::log(value);
}

// Mel-major output with centre padding and the natural frame count; pre-emphasis runs even when
// its coefficient is 0.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(const float* audio, std::size_t count,
                                                                 float lastAudioSample) {
    return computeFlatImpl(audio, count, lastAudioSample, PaddingMode::center, std::nullopt, false, false);
}

// Frame-major output, where row i holds frame i's nMels values; a zero pre-emphasis coefficient
// copies the body instead of computing it.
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
    // Centre padding adds nFFT/2 zeros on each side; n 16000, nFFT 512, winLength 400 and
    // hopLength 160 give padded 16512 and (16512 − 400) / 160 + 1 = 101 frames.
    const std::int64_t pad = mode == PaddingMode::center ? nFFT_ / 2 : 0;
    const std::int64_t padded = n + 2 * pad;
    std::int64_t frames = mode == PaddingMode::center ? (padded - winLength_) / hopLength_ + 1
                                                      : std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    // An expected count replaces the computed one, whether larger or smaller; frames past the
    // signal are read short by bandsOf.
    if (expectedFrameCount) frames = *expectedFrameCount;

    FlatResult result;
    // No audio or no frames still yields one zeroed column with melLength 0 and numFrames 1, so
    // callers always get nMels values.
    if (frames <= 0 || n == 0) {
        result.mel.assign(static_cast<std::size_t>(nMels_), 0.0f);
        result.melLength = 0;
        result.numFrames = 1;
        return result;
    }
    // Rounds up to a multiple of padTo, so 101 frames with padTo 16 give 112; the columns from
    // melLength up to numFrames stay 0 rather than a log value.
    const std::int64_t paddedFrames = (frames + padTo_ - 1) / padTo_ * padTo_;

    result.mel.assign(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(paddedFrames), 0.0f);
    result.melLength = static_cast<int>(frames);
    result.numFrames = static_cast<int>(paddedFrames);
    const std::size_t nMels = static_cast<std::size_t>(nMels_);
    eachFrame(audio, count, lastAudioSample, mode, skipZeroPreemphasis, frames, [&](std::int64_t i) {
        if (transposed) {
            float* out = result.mel.data() + static_cast<std::size_t>(i) * nMels;
            for (std::size_t m = 0; m < nMels; ++m) out[m] = logOf(column_[m]);
        } else {
            // The mel-major index is m × paddedFrames + i, so each band's row uses the padded
            // stride.
            for (std::size_t m = 0; m < nMels; ++m)
                result.mel[m * static_cast<std::size_t>(paddedFrames) + static_cast<std::size_t>(i)] = logOf(column_[m]);
        }
    });
    return result;
}

template <typename Row>
void AudioMelSpectrogram::eachFrame(const float* audio, std::size_t count, float lastAudioSample, PaddingMode mode,
                                    bool skipZeroPreemphasis, std::int64_t frames, Row row) {
    const std::int64_t pad = mode == PaddingMode::center ? nFFT_ / 2 : 0;
    const std::int64_t padded = static_cast<std::int64_t>(count) + 2 * pad;
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    // Frames per block come from kBlockSamples: a hopLength of 160 gives 16384 / 160 = 102 frames,
    // and a hop above 16384 still gives 1.
    const std::int64_t blockFrames = std::max<std::int64_t>(1, kBlockSamples / hopLength_);
    // A whole signal left by loadCentered is given back: no block needs more than this.
    const std::int64_t blockSpan = (blockFrames - 1) * hopLength_ + winLength_;
    if (static_cast<std::int64_t>(signal_.capacity()) > blockSpan) std::vector<float>().swap(signal_);
    for (std::int64_t i0 = 0; i0 < frames; i0 += blockFrames) {
        const std::int64_t i1 = std::min(frames, i0 + blockFrames);
        // A block's span runs from its first frame's window start to its last frame's window end,
        // clipped to the padded length so loadSpan stops at the zero tail.
        const std::int64_t first = std::min(padded, i0 * hopLength_ + offset);
        const std::int64_t end = std::min(padded, (i1 - 1) * hopLength_ + offset + winLength_);
        // Each block reloads signal_ and resets signalOrigin_, so bandsOf is only valid for frames
        // of the current block.
        loadSpan(audio, count, lastAudioSample, mode, skipZeroPreemphasis, first, end);
        // row(i) reads column_, which bandsOf has just overwritten, so the callback has to consume
        // it before the next frame.
        for (std::int64_t i = i0; i < i1; ++i) {
            bandsOf(i);
            row(i);
        }
    }
}

// Computes y[j] = x[j] − preemph × x[j − 1], with sample 0 using lastAudioSample (the previous
// chunk's final sample) so that chunked audio matches one continuous pass.
float AudioMelSpectrogram::preemphasisedAt(const float* audio, std::int64_t j, float lastAudioSample) const {
    // The product is rounded before the subtraction (no contraction), as every caller's results rely on.
    const float previous = j == 0 ? lastAudioSample : audio[j - 1];
    const float product = preemph_ * previous;
    return audio[j] - product;
}

void AudioMelSpectrogram::loadSpan(const float* audio, std::size_t count, float lastAudioSample, PaddingMode mode,
                                   bool skipZeroPreemphasis, std::int64_t first, std::int64_t end) {
    const std::int64_t n = static_cast<std::int64_t>(count);
    const std::int64_t pad = mode == PaddingMode::center ? nFFT_ / 2 : 0;
    // An inverted range, with first past end, loads nothing instead of a negative size.
    end = std::max(first, end);
    // paddedLength_ records the whole padded length and signalOrigin_ where signal_ starts within
    // it; bandsOf needs both to locate and clip a frame.
    paddedLength_ = n + 2 * pad;
    signalOrigin_ = first;
    const auto size = static_cast<std::size_t>(end - first);
    if (size > signal_.capacity()) signal_.reserve(size);  // exactly: a block's span bounds what is kept
    signal_.resize(size);
    // Positions [first, end) of the padded signal: zeros, then the pre-emphasised body [pad, pad + n), then zeros.
    float* out = signal_.data();
    // Clamping the pad boundaries into [first, end) fills only the zero stretches this span
    // overlaps; pad 256 with the span [300, 700) fills nothing before the body.
    std::fill(out, out + (std::clamp(pad, first, end) - first), 0.0f);
    std::fill(out + (std::clamp(pad + n, first, end) - first), out + (end - first), 0.0f);
    const std::int64_t bodyFirst = std::max(first, pad), bodyEnd = std::min(end, pad + n);
    if (bodyFirst >= bodyEnd) return;
    float* body = out + (bodyFirst - first);
    // A zero coefficient skips the arithmetic only when the caller asks; otherwise the subtraction
    // of 0 × previous still runs.
    if (skipZeroPreemphasis && preemph_ == 0.0f) {
        std::copy(audio + (bodyFirst - pad), audio + (bodyEnd - pad), body);
    } else {
        for (std::int64_t j = bodyFirst - pad; j < bodyEnd - pad; ++j)
            *body++ = preemphasisedAt(audio, j, lastAudioSample);
    }
}

void AudioMelSpectrogram::bandsOf(std::int64_t frame) {
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    // Frames forced past the signal (an expected count above the natural one) read only what is there.
    const std::int64_t start = frame * hopLength_ + offset;
    // available is the window length clipped to what remains of the padded signal and never
    // negative; a frame starting past the end passes 0 samples and a pointer that is not read.
    const std::int64_t available = std::max<std::int64_t>(0, std::min<std::int64_t>(paddedLength_ - start, winLength_));
    bandsFrom(available > 0 ? signal_.data() + (start - signalOrigin_) : signal_.data(), available);
}

// Needs no loaded span: it rebuilds one centre-padded frame from the raw audio, leaves signal_
// untouched, and skips pre-emphasis at a zero coefficient just as loadCentered does.
void AudioMelSpectrogram::centeredFrameOf(const float* audio, std::size_t count, float lastAudioSample,
                                          std::int64_t frame, float* out) {
    // The samples bandsOf would read from the loaded signal (padding, then the pre-emphasised body, then padding),
    // each computed as loadSpan() computes it.
    const std::int64_t n = static_cast<std::int64_t>(count);
    const std::int64_t pad = nFFT_ / 2;
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    const std::int64_t start = frame * hopLength_ + offset;
    const std::int64_t available = std::max<std::int64_t>(0, std::min<std::int64_t>(n + 2 * pad - start, winLength_));
    // Kept at one element or more so that data() is usable when winLength is 0.
    frameSignal_.resize(static_cast<std::size_t>(std::max(winLength_, 1)));
    const bool copyOnly = preemph_ == 0.0f;
    for (std::int64_t k = 0; k < available; ++k) {
        const std::int64_t j = start + k - pad;
        float value = 0.0f;
        // Positions before the body (j < 0) and after it (j ≥ n) are padding and stay 0.
        if (j >= 0 && j < n) value = copyOnly ? audio[j] : preemphasisedAt(audio, j, lastAudioSample);
        frameSignal_[static_cast<std::size_t>(k)] = value;
    }
    bandsFrom(frameSignal_.data(), available);
    for (std::size_t m = 0; m < static_cast<std::size_t>(nMels_); ++m) out[m] = logOf(column_[m]);
}

void AudioMelSpectrogram::bandsFrom(const float* samples, std::int64_t available) {
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    // The window sits at offset within the nFFT frame, where framing starts reading; only
    // `available` samples are passed, so a short final frame carries fewer samples.
    spectrum_->transform(samples, static_cast<std::size_t>(available), hannWindow_, static_cast<std::size_t>(offset));
    spectrum_->power(powerSpec_.data());
    for (std::size_t m = 0; m < static_cast<std::size_t>(nMels_); ++m) {
        const auto [first, last] = bandSupport_[m];
        const float* weights = melFilterbankFlat_.data() + m * powerSpec_.size();
        float sum = 0.0f;
        // Each product is rounded before it is added, and bins are summed in ascending order over
        // the band's support only.
        for (int k = first; k < last; ++k) {
            const float product = weights[k] * powerSpec_[static_cast<std::size_t>(k)];
            sum += product;
        }
        column_[m] = sum;
    }
}

void AudioMelSpectrogram::loadCentered(const float* audio, std::size_t count, float lastAudioSample) {
    // Loads the whole padded signal [0, n + 2 × (nFFT/2)) in one piece for centeredFrameInto; the
    // next eachFrame call gives its capacity back if it exceeds one block span.
    loadSpan(audio, count, lastAudioSample, PaddingMode::center, true, 0,
             static_cast<std::int64_t>(count) + 2 * (nFFT_ / 2));
}

void AudioMelSpectrogram::appendTransposed(const float* audio, std::size_t count, float lastAudioSample,
                                           PaddingMode paddingMode, std::int64_t frames, std::vector<float>& out) {
    // Zero frames or no audio appends nothing, unlike the placeholder column of computeFlatImpl.
    if (frames <= 0 || count == 0) return;
    const std::size_t nMels = static_cast<std::size_t>(nMels_);
    const std::size_t at = out.size();
    // Rows are written after the existing contents at their frame offset, so out can collect
    // several chunks in turn.
    out.resize(at + static_cast<std::size_t>(frames) * nMels);
    eachFrame(audio, count, lastAudioSample, paddingMode, true, frames, [&](std::int64_t i) {
        float* row = out.data() + at + static_cast<std::size_t>(i) * nMels;
        for (std::size_t m = 0; m < nMels; ++m) row[m] = logOf(column_[m]);
    });
}

// Reads whatever signal was loaded last, by loadCentered or by eachFrame's final block, and the
// frame has to lie within that span.
void AudioMelSpectrogram::centeredFrameInto(std::int64_t frame, float* out) {
    bandsOf(frame);
    for (std::size_t m = 0; m < static_cast<std::size_t>(nMels_); ++m) out[m] = logOf(column_[m]);
}

// An unpadded path: frames start at i × hopLength with no window offset and no pre-emphasis, and
// 16000 samples with winLength 400 and hop 160 give (15600 / 160) + 1 = 98 frames.
AudioMelSpectrogram::MatrixResult AudioMelSpectrogram::compute(const std::vector<float>& audio) {
    MatrixResult result;
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames <= 0 || n == 0) return result;
    const std::size_t nMels = static_cast<std::size_t>(nMels_);
    const std::size_t bins = powerSpec_.size();
    // One matrix shaped [1][nMels][frames]; an empty input or no frames returns the result with an
    // empty mel.
    result.mel.assign(1, std::vector<std::vector<float>>(nMels, std::vector<float>(static_cast<std::size_t>(frames), 0.0f)));
    result.melLength = static_cast<int>(frames);
    std::vector<float> power(bins);
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t start = i * hopLength_;
        // Passes every sample remaining after start, with the window but no offset.
        spectrum_->transform(audio.data() + start, static_cast<std::size_t>(n - start), hannWindow_);
        spectrum_->power(power.data());
        for (std::size_t m = 0; m < nMels; ++m) {
            // Uses the row filterbank over every bin rather than the band support that bandsFrom
            // uses.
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
