#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Sonavex/asr/ASRError.hpp"

namespace sonavex {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

int64_t checkedMul(int64_t a, int64_t b, const char* what) {
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) throw ASRError::processingFailed(std::string(what) + " overflows");
    return out;
}

int64_t checkedAdd(int64_t a, int64_t b, const char* what) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) throw ASRError::processingFailed(std::string(what) + " overflows");
    return out;
}

// Each band of the `n` time-major rows of `x` (M bands each), normalised over those rows, into band-major `dst`
// (T values per band). Also built for AVX2 and picked at run time: the wider vectors run the same IEEE operations
// lane by lane (nothing is contracted, each band still sums its frames in time order), so both give the same values.
[[gnu::always_inline]] inline void normaliseBandsBody(const float* x, size_t n, size_t M, size_t T, float* mean,
                                                      float* scale, float* dst) {
    std::fill(mean, mean + M, 0.0f);
    std::fill(scale, scale + M, 0.0f);
    for (size_t f = 0; f < n; ++f)
        for (size_t m = 0; m < M; ++m) mean[m] += x[f * M + m];
    for (size_t m = 0; m < M; ++m) mean[m] = mean[m] / static_cast<float>(n);
    for (size_t f = 0; f < n; ++f) {
        for (size_t m = 0; m < M; ++m) {
            const float d = x[f * M + m] - mean[m];
            scale[m] += d * d;
        }
    }
    const float divisor = n == 1 ? 1.0f : static_cast<float>(n - 1);
    for (size_t m = 0; m < M; ++m) scale[m] = std::sqrt(scale[m] / divisor) + 1e-5f;
    // Transposed in blocks of frames, so that the rows read stay in cache.
    constexpr size_t block = 16;
    for (size_t f0 = 0; f0 < n; f0 += block) {
        const size_t f1 = std::min(n, f0 + block);
        for (size_t m = 0; m < M; ++m) {
            float* band = dst + m * T;
            for (size_t f = f0; f < f1; ++f) band[f] = (x[f * M + m] - mean[m]) / scale[m];
        }
    }
}

using NormaliseBands = void (*)(const float*, size_t, size_t, size_t, float*, float*, float*);

void normaliseBandsDefault(const float* x, size_t n, size_t M, size_t T, float* mean, float* scale, float* dst) {
    normaliseBandsBody(x, n, M, T, mean, scale, dst);
}

__attribute__((target("avx2"))) void normaliseBandsAvx2(const float* x, size_t n, size_t M, size_t T, float* mean,
                                                         float* scale, float* dst) {
    normaliseBandsBody(x, n, M, T, mean, scale, dst);
}

// The variant is chosen at first use, not by an IFUNC resolver: a resolver runs while the program is relocated,
// before a sanitizer's runtime is up, and crashes every program that links this file in those builds.
void normaliseBands(const float* x, size_t n, size_t M, size_t T, float* mean, float* scale, float* dst) {
    static const NormaliseBands chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? &normaliseBandsAvx2 : &normaliseBandsDefault;
    }();
    chosen(x, n, M, T, mean, scale, dst);
}

}  // namespace

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

int64_t UnifiedConfig::windowSamples() const {
    const int64_t frames = checkedAdd(checkedAdd(leftFrames, chunkFrames, "windowSamples"), rightFrames, "windowSamples");
    return checkedMul(frames, frameSamples, "windowSamples");
}

int64_t UnifiedConfig::chunkSamples() const { return checkedMul(chunkFrames, frameSamples, "chunkSamples"); }

int64_t UnifiedConfig::rightSamples() const { return checkedMul(rightFrames, frameSamples, "rightSamples"); }

int64_t UnifiedConfig::latencyMs() const {
    if (sampleRate <= 0) throw ASRError::processingFailed("latencyMs needs a positive sampleRate");
    const int64_t samples = checkedMul(checkedAdd(chunkFrames, rightFrames, "latencyMs"), frameSamples, "latencyMs");
    return checkedMul(samples, 1000, "latencyMs") / sampleRate;
}

void UnifiedConfig::validate() const {
    auto refuse = [](const std::string& field, const std::string& rule) {
        throw ASRError::processingFailed("Invalid unified configuration: " + field + " must be " + rule);
    };
    if (chunkFrames < 1) refuse("chunkFrames", "at least 1");
    if (leftFrames < 0) refuse("leftFrames", "0 or more");
    if (rightFrames < 0) refuse("rightFrames", "0 or more");
    if (frameSamples <= 0) refuse("frameSamples", "positive");
    if (sampleRate <= 0) refuse("sampleRate", "positive");
    if (melFeatures <= 0) refuse("melFeatures", "positive");
    if (decoderLayers <= 0) refuse("decoderLayers", "positive");
    if (decoderHidden <= 0) refuse("decoderHidden", "positive");
    if (maxSymbolsPerFrame < 1) refuse("maxSymbolsPerFrame", "at least 1");
    // The derived counts must be representable.
    (void)windowSamples();
    (void)latencyMs();
    (void)checkedMul(sampleRate, 15, "sampleRate");
}

UnifiedConfig UnifiedConfig::streaming(int64_t chunkFrames, int64_t rightFrames) {
    return UnifiedConfig{70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10};
}

UnifiedConfig UnifiedConfig::offline() { return streaming(13, 13); }

UnifiedMelExtractor::UnifiedMelExtractor(int64_t bins, int64_t window)
    : mel(std::make_shared<AudioMelSpectrogram>(AudioMelSpectrogram::Options{.nMels = static_cast<int>(bins)})),
      nMels(bins),
      windowSamples(window),
      totalFrames(window / 160 + 1) {}

void UnifiedMelExtractor::forgetFrames() {
    keptFirst_ = 0;
    keptEnd_ = 0;
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(const std::vector<float>& window, int64_t validCount,
                                                            std::optional<int64_t> streamStart) {
    if (static_cast<int64_t>(window.size()) != windowSamples)
        throw ASRError::processingFailed("Unified mel window must hold " + std::to_string(windowSamples) + " samples");
    const int64_t validFrames = std::min(totalFrames, std::max<int64_t>(validCount, 0) / hopLength);
    const auto M = static_cast<size_t>(nMels);
    const auto T = static_cast<size_t>(totalFrames);

    // Frame i reads window samples [i·hop + offset − pad, … + winLength). It is the same in every window of the
    // stream when that span holds only real audio and skips sample 0, whose pre-emphasis sees no predecessor here.
    const int64_t hop = mel->hopLength();
    const int64_t reach = (mel->nFFT() - mel->winLength()) / 2 - mel->nFFT() / 2;
    const int64_t stableFirst = std::max<int64_t>(0, (1 - reach + hop - 1) / hop);
    const int64_t room = std::max<int64_t>(validCount, 0) - mel->winLength() - reach;
    const int64_t stableEnd = room < 0 ? stableFirst : std::clamp(room / hop + 1, stableFirst, std::max(stableFirst, validFrames));
    const bool keep = streamStart && *streamStart >= 0 && *streamStart % hop == 0;
    const int64_t streamFrame = keep ? *streamStart / hop : 0;
    const int64_t storeRows = 2 * totalFrames;
    if (store_.size() != static_cast<size_t>(storeRows) * M) {
        store_.assign(static_cast<size_t>(storeRows) * M, 0.0f);
        storeBase_ = streamFrame;
        keptFirst_ = keptEnd_ = 0;
    }
    if (streamFrame < storeBase_ || streamFrame + totalFrames > storeBase_ + storeRows) {
        // The window's first frame becomes row 0; the kept rows still in range move down with it.
        const int64_t first = std::max(keptFirst_, streamFrame);
        const int64_t end = std::min(keptEnd_, streamFrame + storeRows);
        if (first < end) {
            std::memmove(store_.data() + static_cast<size_t>(first - streamFrame) * M,
                         store_.data() + static_cast<size_t>(first - storeBase_) * M,
                         static_cast<size_t>(end - first) * M * sizeof(float));
            keptFirst_ = first;
            keptEnd_ = end;
        } else {
            keptFirst_ = keptEnd_ = 0;
        }
        storeBase_ = streamFrame;
    }
    float* rows = store_.data() + static_cast<size_t>(streamFrame - storeBase_) * M;
    // Frames at or past validFrames are zeroed by the normalisation: they are not computed. A frame computed here
    // outside the stable range may overwrite a kept row of the same stream frame; it then leaves the kept range below.
    for (int64_t i = 0; i < validFrames; ++i) {
        const int64_t frame = streamFrame + i;
        if (keep && i >= stableFirst && i < stableEnd && frame >= keptFirst_ && frame < keptEnd_) continue;
        mel->centeredFrameOf(window.data(), window.size(), 0.0f, i, rows + static_cast<size_t>(i) * M);
    }
    keptFirst_ = keep ? streamFrame + stableFirst : 0;
    keptEnd_ = keep ? streamFrame + stableEnd : 0;

    // Band-major into the model's input. Each band is normalised over the real frames, (x − mean) / (sd + 1e-5) with
    // the sample deviation (divisor n − 1, or 1 for one frame); the frames past them are zero. The sums run frame by
    // frame over all bands at once: each band still adds its frames in time order.
    if (!melOut_ || melOut_.use_count() > 1)
        melOut_ = MLMultiArray::make({1, nMels, totalFrames}, MLMultiArrayDataType::float32);
    if (!lengthOut_ || lengthOut_.use_count() > 1) lengthOut_ = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    float* dst = melOut_->data<float>();
    const auto n = static_cast<size_t>(validFrames);
    for (size_t m = 0; m < M; ++m) std::fill(dst + m * T + n, dst + (m + 1) * T, 0.0f);
    if (n > 0) {
        mean_.resize(M);
        scale_.resize(M);
        normaliseBands(rows, n, M, T, mean_.data(), scale_.data(), dst);
    }
    lengthOut_->set(int64_t{0}, static_cast<double>(validFrames));
    return Features{melOut_, lengthOut_};
}

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(std::shared_ptr<MLMultiArray> mel,
                                                             std::shared_ptr<MLMultiArray> melLength)
    : mel_(MLFeatureValue::fromMultiArray(std::move(mel))), melLength_(MLFeatureValue::fromMultiArray(std::move(melLength))) {}

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const { return {"mel", "mel_length"}; }

std::optional<MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& name) const {
    return name.size() == 3 ? mel_ : melLength_;
}

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(std::shared_ptr<MLMultiArray> hIn,
                                                             std::shared_ptr<MLMultiArray> cIn,
                                                             std::shared_ptr<MLMultiArray> targets,
                                                             std::shared_ptr<MLMultiArray> targetLength)
    : hIn_(MLFeatureValue::fromMultiArray(std::move(hIn))),
      cIn_(MLFeatureValue::fromMultiArray(std::move(cIn))),
      targets_(MLFeatureValue::fromMultiArray(std::move(targets))),
      targetLength_(MLFeatureValue::fromMultiArray(std::move(targetLength))) {}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
    return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& name) const {
    if (name.size() == 7) return targets_;
    if (name.size() == 4) return name[0] == 'h' ? hIn_ : cIn_;
    return targetLength_;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(std::shared_ptr<MLMultiArray> encoderStep,
                                                                         std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep_(MLFeatureValue::fromMultiArray(std::move(encoderStep))),
      decoderStep_(MLFeatureValue::fromMultiArray(std::move(decoderStep))) {}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

std::optional<MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(const std::string& name) const {
    return !name.empty() && name[0] == 'e' ? encoderStep_ : decoderStep_;
}

std::optional<UnifiedStreamingWindower::Plan> UnifiedStreamingWindower::nextWindow(int64_t totalSamples, bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    const int64_t fs = config.frameSamples;
    const int64_t need = consumedSamples == 0 ? checkedMul(config.chunkFrames + config.rightFrames, fs, "window")
                                              : config.chunkSamples();
    int64_t end = checkedAdd(consumedSamples, need, "window end");
    if (totalSamples < end) {
        const bool flush = isFinal && (consumedSamples < totalSamples ||
                                       (totalSamples > 0 && totalSamples == consumedSamples));
        if (!flush) return std::nullopt;
        end = totalSamples;
    }
    const bool final = isFinal && end >= totalSamples;
    if (final) finalFlushEmitted = true;
    int64_t start = std::max<int64_t>(end - config.windowSamples(), 0);
    if (start % fs != 0) start += fs - start % fs;
    consumedSamples = end;
    return Plan{start, end, start / fs, final ? 0 : config.rightFrames};
}

}  // namespace sonavex
