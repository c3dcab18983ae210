#pragma once
// Cuts a recording into overlapping windows, runs the powerset segmentation model over batches of up to 32 windows
// and decodes every window into per-frame class log-probabilities and hard activities of three local speakers.
// Each decoded chunk goes at once to an optional handler (see `channelChunkHandler`), so that embedding extraction
// can start before segmentation ends.
#include <functional>
#include <memory>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Channel.hpp"
#include "Platform/system/Signposter.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioSampleSource.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

// A handler that yields every chunk into `channel` and answers `stop` once the channel has ended.
SegmentationChunkHandler channelChunkHandler(std::shared_ptr<platform::Channel<SegmentationChunk>> channel);

class OfflineSegmentationProcessor {
public:
    static constexpr int64_t maxWindowsPerBatch = 32;
    static constexpr int64_t speakersPerChunk = 3;

    OfflineSegmentationProcessor();

    // Blocking. Reads the window geometry from `config` (validated by the caller). The model takes "audio"
    // [B, 1, W] float32 and answers "segments" (else "log_probs", else its first multi-array) as float32
    // [B', F, C] (or [F, C] for a batch of one), read through its strides. An output batch smaller than the input
    // batch is processingFailed. One processor runs one call at a time (its pooled input tensors are shared).
    SegmentationOutput process(const AudioSampleSource& audioSource, const platform::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config,
                               const SegmentationChunkHandler& chunkHandler = {}) const;

    // Local speakers of each class of the powerset.
    static const std::vector<std::vector<int>>& powerset();

    // The pool of input tensors (keys "offline_segmentation_audio_<B>_<W>" and the warm-up's).
    ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

private:
    AppLogger logger_{"OfflineSegmentation"};
    platform::Signposter signposter_{"com.sonavex.diarization", std::string(platform::Signposter::pointsOfInterest)};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonavex
