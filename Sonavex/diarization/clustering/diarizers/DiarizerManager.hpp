#pragma once
// The chunked diarizer: a recording is cut into fixed chunks; each chunk is segmented into frame activity of three
// local speakers, each local speaker gets one embedding from the frames where it talks alone, and the persistent
// speaker database matches or enrols it. Segments carry the database's ids, so speakers found in one call keep their
// ids in the next. One operation at a time per manager, on the caller's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonavex/diarization/clustering/diarizers/DiarizerModels.hpp"
#include "Sonavex/diarization/clustering/DiarizerTypes.hpp"
#include "Sonavex/diarization/clustering/diarizers/EmbeddingExtractor.hpp"
#include "Sonavex/diarization/clustering/SegmentationProcessor.hpp"
#include "Sonavex/diarization/clustering/diarizers/SlidingWindow.hpp"
#include "Sonavex/diarization/clustering/Speaker.hpp"
#include "Sonavex/diarization/clustering/SpeakerManager.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioPostProcessing.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

class DiarizerManager {
public:
    static constexpr double frameStepSeconds = 0.016875;       // 270 samples
    static constexpr double receptiveFieldSeconds = 0.0619375;
    static constexpr int64_t segmentationWindowSamples = 160000;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaults());

    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<platform::MLModel> segmentationModel() const {
        return models_ ? models_->segmentationModel : nullptr;
    }
    const DiarizerConfig& config() const { return config_; }

    // Stores the models and makes a fresh extractor from their embedding model; the speaker database is kept.
    void initialize(DiarizerModels models);
    // Drops the models only.
    void cleanup() { models_.reset(); }

    std::shared_ptr<EmbeddingExtractor> embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
        embeddingExtractor_ = std::move(extractor);
    }
    SpeakerManager speakerManager() const { return speakerManager_; }
    void setSpeakerManager(SpeakerManager manager) { speakerManager_ = std::move(manager); }

    bool validateEmbedding(const std::vector<float>& embedding) const {
        return audioValidation_.validateEmbedding(embedding);
    }
    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return audioValidation_.validateAudio(samples.data(), samples.size());
    }

    // Loads speakers, leaving any whose id is already known (permanent ones preserved).
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One 256-value embedding of all of `audio` (enrolment). DiarizerError::notInitialized without models or
    // extractor; processingFailed when the segmentation model's "segments" output declares no frame count;
    // embeddingExtractionFailed when nothing comes back.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);

    // Diarizes `samples`, every time shifted by `atTime`. The handler receives fractions after each chunk and 1.0 at
    // the end. Errors: notInitialized without models; processingFailed for a chunk step under one sample or a chunk
    // longer than the 10 s segmentation window; model errors pass through.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = 16000,
                                                 double atTime = 0.0,
                                                 const std::function<void(double)>& progressHandler = {});

private:
    struct ChunkDurations {
        double segmentation = 0.0;
        double embedding = 0.0;
        double assignment = 0.0;
    };
    using Segments = SegmentationProcessor::Segments;

    std::vector<TimedSpeakerSegment> processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                                     const DiarizerModels& models, int64_t chunkSize,
                                                                     std::vector<float>& chunkBuffer,
                                                                     ChunkDurations& durations);
    std::vector<TimedSpeakerSegment> createTimedSegments(const Segments& binarizedSegments,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities) const;
    static std::vector<float> calculateSpeakerActivities(const Segments& binarizedSegments);

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    ANEMemoryOptimizer memoryOptimizer_;
    SpeakerManager speakerManager_;
};

}  // namespace sonavex
