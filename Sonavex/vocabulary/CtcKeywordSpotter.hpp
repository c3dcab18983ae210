#pragma once
// Finds custom vocabulary terms in 16 kHz audio: runs the CTC model set over the audio (one 15 s window, or
// overlapping windows for longer audio), turns the head's scores into per-frame log-probabilities, and runs the
// keyword search once per term. An immutable value: copy it and use it from several threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/vocabulary/CtcModels.hpp"
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"

namespace sonavex {

class CtcKeywordSpotter {
public:
    struct CtcLogProbResult {
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0;
        int64_t totalFrames = 0;
        int64_t audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;
        int64_t totalFrames = 0;
        int64_t startFrame = 0;
        int64_t endFrame = 0;  // exclusive
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0;
        int64_t totalFrames = 0;
    };

    struct ConstrainedMatch {
        float score = 0;
        int64_t startFrame = 0;
        int64_t endFrame = 0;
    };

    CtcKeywordSpotter(CtcModels models, int64_t blankId);

    int64_t blankId() const { return blankId_; }
    const CtcModels& models() const { return models_; }

    // Empty audio gives an empty result without running the models. Errors of the models and of the output checks
    // are thrown (ASRError::processingFailed for missing outputs, a bad frame count or an unexpected rank).
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    SpotKeywordsResult spotKeywordsFromLogProbs(const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The single best alignment of the tokens inside frames [searchStartFrame, searchEndFrame), clamped to the frames.
    ConstrainedMatch ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                            const std::vector<int64_t>& keywordTokens, int64_t searchStartFrame,
                                            int64_t searchEndFrame) const;
    static std::vector<std::vector<float>> applyLogSoftmax(const std::vector<std::vector<float>>& rawLogits,
                                                           int64_t blankId, float temperature, float blankBias);

    // Inference (one window, or overlapping windows)
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
    // The mel model's "audio" window (its declared element type and rank; zero-filled) and the samples written.
    std::pair<platform::MLMultiArrayPtr, int64_t> prepareAudioArray(std::span<const float> audioSamples) const;
    std::shared_ptr<platform::MLFeatureProvider> makeAudioFeatureProvider(const platform::MLMultiArrayPtr& array,
                                                                          int64_t length) const;
    // `melLength` is the mel model's frame count as read (absent: unknown); it is checked here.
    std::shared_ptr<platform::MLFeatureProvider> makeEncoderInput(const platform::MLMultiArrayPtr& melFeatures,
                                                                  std::optional<double> melLength) const;
    // Rank 3 [1, T, V] or rank 4 [1, V, 1, T], any element type, read through the strides.
    std::vector<std::vector<float>> makeLogProbs(const platform::MLMultiArray& output, float temperature,
                                                 float blankBias) const;
    std::vector<std::vector<float>> trimLogProbs(std::vector<std::vector<float>> logProbs,
                                                 int64_t audioSampleCount) const;
    static std::vector<float> logSoftmax(std::span<const float> row, float temperature);

    int64_t sampleRate() const { return sampleRate_; }
    int64_t maxModelSamples() const { return maxModelSamples_; }
    int64_t chunkOverlapSamples() const { return chunkOverlapSamples_; }
    float temperature() const { return temperature_; }
    float blankBias() const { return blankBias_; }

private:
    std::vector<KeywordDetection> searchTerms(const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                              int64_t totalFrames, const CustomVocabularyContext& vocabulary,
                                              std::optional<float> minScore) const;

    AppLogger logger_{"CtcKeywordSpotter"};
    CtcModels models_;
    int64_t blankId_;
    int64_t sampleRate_ = 16000;
    int64_t maxModelSamples_ = 240000;
    int64_t chunkOverlapSamples_ = 32000;
    bool debugMode_ = false;
    float temperature_ = 1.0f;
    float blankBias_ = 0.0f;
};

}  // namespace sonavex
