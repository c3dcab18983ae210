#pragma once
// Turns segmentation chunks into speaker embeddings: one filter-bank prediction per window (in batches), one masked
// embedding prediction per local speaker that is active enough, and the PLDA projection of each embedding. Also
// embeds an arbitrary span of the recording (zero-vote re-embedding).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Channel.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"
#include "Sonavex/diarization/clustering/offline/PLDATransform.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioSampleSource.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

class OfflineEmbeddingExtractor {
public:
    // Shape rules of the model descriptions (public for tests).
    static int64_t resolveElementCount(const std::optional<platform::MLMultiArrayConstraint>& constraint, int64_t fallback);
    static int64_t dimensionHint(const std::optional<platform::MLMultiArrayConstraint>& constraint);
    static std::vector<int64_t> sanitizedShape(const std::optional<platform::MLMultiArrayConstraint>& constraint,
                                               const std::vector<int64_t>& fallback);
    static std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback);

    // Refuses models that lack a required feature ("audio" and "fbank_features" of the filter bank, "fbank_features",
    // "weights" and "embedding" of the embedding model) with OfflineDiarizationError::modelNotLoaded, and a
    // configuration whose window is not a usable sample count with invalidConfiguration.
    OfflineEmbeddingExtractor(std::shared_ptr<platform::MLModel> fbankModel,
                              std::shared_ptr<platform::MLModel> embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    // Reads chunks until the channel ends (its finishing error is rethrown). Blocking; one extraction at a time per
    // extractor (the mask buffers are pooled).
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  platform::Channel<SegmentationChunk>& segmentationStream) const;
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation) const;
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                  const SegmentationOutput& segmentation) const;

    // The raw embedding of [startSeconds, endSeconds) (at most one window, from its start), no PLDA projection.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

    const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
    const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
    int64_t audioSampleCount() const { return audioSampleCount_; }
    int64_t weightFrameCount() const { return weightFrameCount_; }
    int64_t modelBatchLimit() const { return modelBatchLimit_; }
    ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

private:
    struct ChunkBatchInfo {
        int64_t chunkIndex;
        double chunkOffsetSeconds;
        double frameDuration;
        FrameMatrix speakerWeights;
    };
    struct Pending {
        int64_t chunkIndex, speakerIndex, startFrame, endFrame;
        std::vector<float> frameWeights;
        double startTime, endTime;
        std::vector<float> embedding256;
    };
    struct CachedSpeakerEmbedding {
        std::vector<float> mask;
        std::vector<float> embedding;
    };
    struct Run;

    std::shared_ptr<platform::MLMultiArray> prepareFbankInput(const float* samples, int64_t length) const;
    std::shared_ptr<platform::MLMultiArray> prepareWeightsInput(const std::vector<float>& weights) const;
    std::vector<std::shared_ptr<platform::MLMultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<platform::MLMultiArray>>& audioArrays) const;
    std::shared_ptr<platform::MLMultiArray> runFbankModel(const std::shared_ptr<platform::MLMultiArray>& audioArray) const;
    std::vector<float> runEmbeddingModel(const std::shared_ptr<platform::MLMultiArray>& fbankFeatures,
                                         const std::shared_ptr<platform::MLMultiArray>& weightsArray) const;
    void flushFbankBatch(Run& run) const;
    void processChunk(Run& run, const ChunkBatchInfo& info,
                      const std::shared_ptr<platform::MLMultiArray>& fbankFeatures) const;
    void flushPlda(Run& run) const;

    std::shared_ptr<platform::MLModel> fbankModel_;
    std::shared_ptr<platform::MLModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    int64_t windowSamples_ = 0;
    std::vector<int64_t> fbankInputShape_;
    std::vector<int64_t> weightInputShape_;
    int64_t audioSampleCount_ = 0;
    int64_t weightFrameCount_ = 0;
    int64_t modelBatchLimit_ = 1;
};

}  // namespace sonavex
