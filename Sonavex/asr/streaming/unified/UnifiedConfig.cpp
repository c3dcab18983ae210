#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"

#include <algorithm>
#include <cmath>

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

void UnifiedMelExtractor::normalize(std::vector<float>& x, int64_t M, int64_t total, int64_t n) {
    if (n < 1) {
        std::fill(x.begin(), x.end(), 0.0f);
        return;
    }
    const float divisor = n == 1 ? 1.0f : static_cast<float>(n - 1);
    for (int64_t m = 0; m < M; ++m) {
        float sum = 0;
        for (int64_t f = 0; f < n; ++f) sum += x[static_cast<size_t>(f * M + m)];
        const float mean = sum / static_cast<float>(n);
        float squares = 0;
        for (int64_t f = 0; f < n; ++f) {
            const float d = x[static_cast<size_t>(f * M + m)] - mean;
            squares += d * d;
        }
        const float std = std::sqrt(squares / divisor) + 1e-5f;
        for (int64_t f = 0; f < n; ++f) {
            float& v = x[static_cast<size_t>(f * M + m)];
            v = (v - mean) / std;
        }
        for (int64_t f = n; f < total; ++f) x[static_cast<size_t>(f * M + m)] = 0.0f;
    }
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(const std::vector<float>& window, int64_t validCount) const {
    if (static_cast<int64_t>(window.size()) != windowSamples)
        throw ASRError::processingFailed("Unified mel window must hold " + std::to_string(windowSamples) + " samples");
    auto flat = mel->computeFlatTransposed(window.data(), window.size(), 0.0f,
                                           AudioMelSpectrogram::PaddingMode::center, static_cast<int>(totalFrames));
    // Time-major: frame f, bin m at f × nMels + m.
    std::vector<float> matrix(static_cast<size_t>(totalFrames * nMels), 0.0f);
    const size_t available = std::min(matrix.size(), flat.mel.size());
    std::copy(flat.mel.begin(), flat.mel.begin() + static_cast<std::ptrdiff_t>(available), matrix.begin());
    const int64_t validFrames = std::min(totalFrames, std::max<int64_t>(validCount, 0) / hopLength);
    normalize(matrix, nMels, totalFrames, validFrames);

    Features out;
    out.mel = MLMultiArray::make({1, nMels, totalFrames}, MLMultiArrayDataType::float32);
    float* dst = out.mel->data<float>();
    for (int64_t m = 0; m < nMels; ++m)
        for (int64_t f = 0; f < totalFrames; ++f)
            dst[m * totalFrames + f] = matrix[static_cast<size_t>(f * nMels + m)];
    out.length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    out.length->set(int64_t{0}, static_cast<double>(validFrames));
    return out;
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
