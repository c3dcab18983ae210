#pragma once
// The segmentation step of the chunked diarizer: one chunk of 16 kHz mono samples through the powerset segmentation
// network, whose per-frame scores over seven classes become a 0/1 activity matrix of three local speakers.
// A processor serves one chunk at a time (its scratch arrays come from its own pool).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

class SegmentationProcessor {
public:
    // [batch][frame][speaker], every value 0.0 or 1.0; batch is 1 here.
    using Segments = std::vector<std::vector<std::vector<float>>>;

    struct Result {
        Segments segments;
        std::shared_ptr<platform::MLFeatureProvider> featureProvider;  // the network's raw outputs
    };

    // Local speakers active in each powerset class, by class index.
    static constexpr int classCount = 7;
    static constexpr int speakerCount = 3;

    SegmentationProcessor() = default;

    // Feeds the first `chunkSize` samples (zero-padded when shorter) as "audio" [1, 1, chunkSize] and decodes
    // "segments" [1, frames, 7]. Allocation and prediction errors are thrown unchanged; a missing output, or one that
    // is not a Float32 array of rank 3 with at least one batch entry and seven classes, is
    // DiarizerError::processingFailed.
    Result getSegments(std::span<const float> audioChunk, const platform::MLModel& segmentationModel,
                       int64_t chunkSize);

private:
    Segments processSegmentsOptimized(const platform::MLMultiArray& output);
    // [batch][frame][class] scores to [batch][frame][speaker] activity: the first highest class of each frame.
    // Rows hold seven scores (an empty row is a silent frame).
    Segments powersetConversionOptimized(const std::vector<std::vector<std::vector<float>>>& scores);
    static Segments powersetConversionFallback(const std::vector<std::vector<std::vector<float>>>& scores);

    AppLogger logger_{"Segmentation"};
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonavex
