// The spotter's inference: audio window -> mel model -> encoder -> per-frame log-probabilities, and the chunked
// path that runs overlapping windows one after another and blends their rows.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Platform/ml/FeatureArrays.hpp"
#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"
#include "Sonavex/vocabulary/CtcScoreArray.hpp"

namespace sonavex {

namespace {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayPtr;

// Natural log of 2. blend subtracts it to turn the log of a sum into the log of a mean.
constexpr float ln2 = 0.6931472f;

// Wraps a length as the one-element int32 array the models take for audio_length and mel_length.
// makeEncoderInput range-checks its value before calling this, and prepareAudioArray's count never
// exceeds maxModelSamples_.
MLMultiArrayPtr int32Scalar(int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

// Formats a double to fixed decimals for the debug log lines. snprintf truncates output that does
// not fit the buffer.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// The probability-domain average of two log-probabilities.
float blend(float a, float b) {
    // Factoring out the larger value keeps exp from overflowing. For example, a = b = -2 gives -2
    // + log 2 - ln 2 = -2, and a = 0, b = -infinity gives 0 + log 1 - ln 2 ≈ -0.693, half the
    // probability.
    const float m = std::max(a, b);
    // When both inputs are -infinity, a - m would be NaN, so that case returns -infinity directly.
    if (m == -std::numeric_limits<float>::infinity()) return m;
    return m + std::log(std::exp(a - m) + std::exp(b - m)) - ln2;
}

}  // namespace

std::pair<MLMultiArrayPtr, int64_t> CtcKeywordSpotter::prepareAudioArray(std::span<const float> audioSamples) const {
    // Samples beyond maxModelSamples_ are dropped. The returned n is what was actually written,
    // and it later serves as audio_length, the trimming count and the numerator of the frame
    // duration.
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(audioSamples.size()), maxModelSamples_);
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    bool twoDimensional = false;
    const auto& inputs = models_.melSpectrogram->modelDescription().inputDescriptionsByName;
    // Element type and rank follow the mel model's declared "audio" input: float16 is written as
    // half bits and anything else as float32, and a two-dimensional input gets shape [1, N]
    // instead of [N]. Without a declared constraint, float32 and rank 1 apply.
    if (auto it = inputs.find("audio"); it != inputs.end() && it->second.multiArrayConstraint) {
        if (it->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16) {
            type = MLMultiArrayDataType::float16;
        }
        twoDimensional = it->second.multiArrayConstraint->shape.size() == 2;
    }
    std::vector<int64_t> shape = twoDimensional ? std::vector<int64_t>{1, maxModelSamples_}
                                                : std::vector<int64_t>{maxModelSamples_};
    // A new array is zero-filled and contiguous: the padding after the samples is silence.
    auto array = MLMultiArray::make(std::move(shape), type);
    if (type == MLMultiArrayDataType::float16) {
        uint16_t* out = array->data<uint16_t>();
        for (int64_t i = 0; i < n; ++i) out[i] = platform::floatToHalfBits(audioSamples[static_cast<size_t>(i)]);
    } else {
        std::copy_n(audioSamples.data(), n, array->data<float>());
    }
    // Statistics cover only the written samples. The check n > 0 guards the division for the mean.
    if (debugMode_ && n > 0) {
        double absMax = 0, sum = 0;
        for (int64_t i = 0; i < n; ++i) {
            absMax = std::max(absMax, static_cast<double>(std::fabs(audioSamples[static_cast<size_t>(i)])));
            sum += audioSamples[static_cast<size_t>(i)];
        }
        logger_.debug("  Audio input: count=" + std::to_string(n) + "/" + std::to_string(maxModelSamples_) +
                      ", abs_max=" + fixed(absMax, 4) + ", mean=" + fixed(sum / static_cast<double>(n), 6));
    }
    return {array, n};
}

std::shared_ptr<platform::MLFeatureProvider> CtcKeywordSpotter::makeAudioFeatureProvider(const MLMultiArrayPtr& array,
                                                                                         int64_t length) const {
    // The mel model gets the full zero-padded window together with the real sample count as
    // audio_length.
    return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"audio", MLFeatureValue(array)}, {"audio_length", MLFeatureValue(int32Scalar(length))}});
}

std::shared_ptr<platform::MLFeatureProvider> CtcKeywordSpotter::makeEncoderInput(const MLMultiArrayPtr& melFeatures,
                                                                                 std::optional<double> melLength) const {
    const auto invalid = [] { return ASRError::processingFailed("Invalid mel_length for CTC encoder input"); };
    // Without a reported length, the last dimension of the mel features stands in. An array with
    // no dimensions has none to offer and is refused.
    if (!melLength) {
        if (melFeatures->shape().empty()) throw invalid();
        melLength = static_cast<double>(melFeatures->shape().back());
    }
    // The model's own count is untrusted: NaN, below 1 or beyond the input's 32-bit range is refused.
    const double length = std::trunc(*melLength);
    // Truncation comes before the range check, so 0.9 becomes 0 and is refused, while 1.7 passes
    // as 1.
    if (std::isnan(length) || length < 1 || length > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        throw invalid();
    }
    std::map<std::string, MLFeatureValue> features{
        {"melspectrogram_features", MLFeatureValue(melFeatures)},
        {"mel_length", MLFeatureValue(int32Scalar(static_cast<int64_t>(length)))}};
    // An extra input_1 entry holding a single float16 1.0 is added whenever the array can be
    // built. If building it throws, the provider is returned without it.
    try {
        auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
        one->data<uint16_t>()[0] = platform::floatToHalfBits(1.0f);
        features.emplace("input_1", MLFeatureValue(one));
    } catch (const std::exception&) {
        // The encoder may not need it; leave it out.
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// Divides by the temperature, then subtracts the row maximum before exponentiating, so the largest
// term is exp(0) = 1 and the sum cannot overflow. For example, [1, 1] becomes [-ln 2, -ln 2] ≈
// [-0.693, -0.693]. An empty row gives an empty result, and a temperature of 1 skips the division.
std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> row, float temperature) {
    if (row.empty()) return {};
    std::vector<float> scaled(row.begin(), row.end());
    if (temperature != 1.0f) {
        for (float& x : scaled) x = x / temperature;
    }
    float m = scaled[0];
    for (float x : scaled) {
        if (x > m) m = x;
    }
    float sum = 0.0f;
    for (float x : scaled) sum += std::exp(x - m);
    const float logSum = std::log(sum);
    for (float& x : scaled) x = x - m - logSum;
    return scaled;
}

std::vector<std::vector<float>> CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output, float temperature,
                                                                float blankBias) const {
    std::vector<std::vector<float>> rows;
    // The rank selects the layout reader. Both readers yield one row per frame, indexed by
    // vocabulary id.
    if (output.rank() == 3) {
        rows = ctcscores::readFrameMajor(output);
    } else if (output.rank() == 4) {
        rows = ctcscores::readVocabularyMajor(output);
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + platform::formatShape(output.shape()));
    }
    // Each row then gets the same log-softmax and blank bias as applyLogSoftmax, using the
    // spotter's own blank id.
    for (auto& row : rows) {
        row = logSoftmax(row, temperature);
        if (blankBias != 0.0f && blankId_ >= 0 && blankId_ < static_cast<int64_t>(row.size())) {
            row[static_cast<size_t>(blankId_)] -= blankBias;
        }
    }
    return rows;
}

// The model always sees a full maxModelSamples_ window, so frames past the real audio describe
// zero padding. Frames are taken as evenly spread over the window. For example, 240000 samples
// over 188 frames is about 1276.6 samples per frame, so 100000 real samples keep ceil(78.33) = 79
// frames. A full window is returned untouched.
std::vector<std::vector<float>> CtcKeywordSpotter::trimLogProbs(std::vector<std::vector<float>> logProbs,
                                                                int64_t audioSampleCount) const {
    const int64_t frames = static_cast<int64_t>(logProbs.size());
    if (frames == 0 || audioSampleCount >= maxModelSamples_) return logProbs;
    const double samplesPerFrame = static_cast<double>(maxModelSamples_) / static_cast<double>(frames);
    const double valid = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
    // The value is clamped while still a double, before the cast to int64.
    const int64_t validFrames = valid >= static_cast<double>(frames) ? frames : static_cast<int64_t>(valid);
    // The lower bound of 1 keeps one frame even when the sample count is zero.
    const int64_t kept = std::max<int64_t>(1, std::min(frames, validFrames));
    if (debugMode_) {
        logger_.debug("[DEBUG]   totalFrames=" + std::to_string(frames) + ", sampleCount=" +
                      std::to_string(audioSampleCount) + ", maxModelSamples=" + std::to_string(maxModelSamples_));
        logger_.debug("[DEBUG]   samplesPerFrame=" + fixed(samplesPerFrame, 2) + ", validFrames=" +
                      std::to_string(validFrames) + ", clampedFrames=" + std::to_string(kept));
    }
    logProbs.resize(static_cast<size_t>(kept));
    return logProbs;
}

// Runs one window end to end: pad and convert the audio, run the mel model, feed its features and
// length to the encoder, read the CTC head, normalize, and trim to the real audio.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    std::span<const float> audioSamples) const {
    auto [audio, n] = prepareAudioArray(audioSamples);
    const platform::MLPredictionOptions noBackings;
    auto melOutput = models_.melSpectrogram->prediction(*makeAudioFeatureProvider(audio, n), noBackings);
    MLMultiArrayPtr features = platform::multiArrayFeature(*melOutput, "melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    std::optional<double> melLength;
    // Length precedence: the mel model's mel_length output comes first, then the last feature
    // dimension. For rank-4 features, the third dimension below replaces both.
    if (MLMultiArrayPtr lengthArray = platform::multiArrayFeature(*melOutput, "mel_length")) {
        // An empty array has no count to read: NaN makes the check below refuse it.
        melLength = lengthArray->count() > 0 ? lengthArray->get(int64_t{0}) : std::nan("");
    } else if (!features->shape().empty()) {
        melLength = static_cast<double>(features->shape().back());
    }
    if (features->rank() == 4) melLength = static_cast<double>(features->shape()[2]);
    if (debugMode_) {
        logger_.debug("Mel features shape: " + platform::formatShape(features->shape()) + ", mel_length: " +
                      (melLength ? std::to_string(*melLength) : std::string("nil")));
    }

    auto encoderOutput = models_.encoder->prediction(*makeEncoderInput(features, melLength), noBackings);
    // The raw head output is preferred over ctc_head_output. Either way, makeLogProbs applies
    // log-softmax to the rows.
    MLMultiArrayPtr head = platform::multiArrayFeature(*encoderOutput, "ctc_head_raw_output");
    if (!head) head = platform::multiArrayFeature(*encoderOutput, "ctc_head_output");
    if (!head) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }
    std::vector<std::vector<float>> all = makeLogProbs(*head, temperature_, blankBias_);
    const int64_t totalRows = static_cast<int64_t>(all.size());
    std::vector<std::vector<float>> kept = trimLogProbs(std::move(all), n);
    const int64_t rows = static_cast<int64_t>(kept.size());
    if (debugMode_) {
        logger_.debug("Log-probs: " + std::to_string(rows) + " frames (total: " + std::to_string(totalRows) +
                      "), vocab size: " + std::to_string(kept.empty() ? 0 : kept.front().size()));
    }
    CtcLogProbResult result;
    // Frame duration is the real audio's duration divided by the kept frames. For example, 240000
    // samples at 16000 Hz over 188 frames gives 15 / 188 ≈ 0.0798 s. Zero rows give 0, which the
    // chunked merge treats as having no result.
    result.frameDuration =
        rows > 0 ? static_cast<double>(n) / static_cast<double>(rows) / static_cast<double>(sampleRate_) : 0.0;
    result.logProbs = std::move(kept);
    result.totalFrames = rows;
    result.audioSamplesUsed = n;
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    std::span<const float> audioSamples) const {
    const int64_t count = static_cast<int64_t>(audioSamples.size());
    // Windows of maxModelSamples_ start every stride samples (208000 by default). Each window is
    // run on its own. For example, 500000 samples give [0, 240000), [208000, 448000) and [416000,
    // 500000).
    const int64_t stride = maxModelSamples_ - chunkOverlapSamples_;
    std::vector<std::pair<int64_t, int64_t>> chunks;
    // A stride of zero or less (overlap at least as long as the window) produces no chunks and so
    // an empty result.
    if (stride > 0) {
        for (int64_t start = 0; start < count;) {
            const int64_t unclippedEnd = start + maxModelSamples_;
            chunks.emplace_back(start, std::min(unclippedEnd, count));
            // The loop stops once a window reaches the end or the next start would land at or past
            // it, so no empty trailing window is run.
            if (unclippedEnd >= count || start + stride >= count) break;
            start += stride;
        }
    }
    if (debugMode_) {
        logger_.debug("Total samples: " + std::to_string(count) + " (" +
                      fixed(static_cast<double>(count) / static_cast<double>(sampleRate_), 2) + "s)");
        logger_.debug("Number of chunks: " + std::to_string(chunks.size()));
    }

    std::vector<CtcLogProbResult> results;
    results.reserve(chunks.size());
    for (const auto& [start, end] : chunks) {
        results.push_back(computeWithStagedModels(audioSamples.subspan(static_cast<size_t>(start),
                                                                       static_cast<size_t>(end - start))));
    }
    CtcLogProbResult merged;
    // The first window's frame duration must be positive (the negated test also catches NaN);
    // otherwise the result is empty. That duration sets the overlap frame count for every
    // boundary.
    if (results.empty() || !(results.front().frameDuration > 0)) return merged;

    const double firstFrameDuration = results.front().frameDuration;
    // Overlap frames are the overlap seconds divided by the frame duration, truncated. For
    // example, 32000 samples is 2 s, which at 0.0798 s per frame is 25 frames. The 9e18 guard
    // keeps the cast inside int64 when durations are tiny.
    const double overlap =
        static_cast<double>(chunkOverlapSamples_) / static_cast<double>(sampleRate_) / firstFrameDuration;
    const int64_t overlapFrames = overlap >= 9.0e18 ? std::numeric_limits<int64_t>::max()
                                                    : static_cast<int64_t>(overlap);
    auto& rows = merged.logProbs;
    for (size_t c = 0; c < results.size(); ++c) {
        auto& chunkRows = results[c].logProbs;
        if (chunkRows.empty()) continue;
        // The first non-empty window's rows are taken whole. Each later window blends its first k
        // rows into the last k rows collected so far and appends the rest.
        if (c == 0) {
            rows = std::move(chunkRows);
            continue;
        }
        const int64_t available = static_cast<int64_t>(chunkRows.size());
        // k is limited by the incoming rows, the rows already collected and the overlap, so a
        // short tail window or a short first window cannot index out of range.
        const int64_t k = std::min(available, std::min(static_cast<int64_t>(rows.size()), overlapFrames));
        for (int64_t j = 0; j < k; ++j) {
            std::vector<float>& target = rows[rows.size() - static_cast<size_t>(k) + static_cast<size_t>(j)];
            const std::vector<float>& incoming = chunkRows[static_cast<size_t>(j)];
            // Only the shared vocabulary width survives the blend, so a wider row loses its extra
            // entries.
            const size_t width = std::min(target.size(), incoming.size());
            if (width == 0) continue;
            std::vector<float> blended(width);
            for (size_t v = 0; v < width; ++v) blended[v] = blend(target[v], incoming[v]);
            target = std::move(blended);
        }
        for (int64_t j = k; j < available; ++j) rows.push_back(std::move(chunkRows[static_cast<size_t>(j)]));
    }
    if (debugMode_) {
        logger_.debug("Concatenated: " + std::to_string(rows.size()) + " total frames");
        logger_.debug("Overlap frames averaged: " + std::to_string(overlapFrames) + " per boundary");
    }
    merged.frameDuration = firstFrameDuration;
    merged.totalFrames = static_cast<int64_t>(rows.size());
    // Unlike the single-window count, which is capped at the window size, this counts every input
    // sample.
    merged.audioSamplesUsed = count;
    return merged;
}

}  // namespace sonavex
