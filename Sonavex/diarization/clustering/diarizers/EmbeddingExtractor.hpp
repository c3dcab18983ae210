#pragma once
// Speaker embeddings of the chunked diarizer: up to 10 s of 16 kHz audio and one activity mask per local speaker give
// one 256-value embedding per mask, one embedding-network prediction per active mask. One call at a time per
// extractor (the diarizer that owns it serialises its use).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

class EmbeddingExtractor {
public:
    static constexpr int64_t embeddingSize = 256;
    static constexpr int64_t windowSamples = 160000;
    static constexpr int64_t batchRows = 3;

    explicit EmbeddingExtractor(std::shared_ptr<platform::MLModel> embeddingModel);

    // One embedding per mask, in order. A mask whose sum is below `minActivityThreshold`, or a model answer without
    // a usable "embedding" array, gives 256 zeros. Short audio is repeated to fill the 10 s window and the masks are
    // repeated to match. Masks of different lengths are DiarizerError::processingFailed; allocation failures are
    // DiarizerError::memoryAllocationFailed; prediction errors pass through.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    const platform::MLModel& model() const { return *wespeakerModel_; }

private:
    void fillWaveformBuffer(std::span<const float> audio, platform::MLMultiArray& buffer) const;
    std::vector<float> extractEmbeddingOptimized(const std::shared_ptr<platform::MLMultiArray>& output,
                                                 int64_t speakerIndex);

    std::shared_ptr<platform::MLModel> wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonavex
