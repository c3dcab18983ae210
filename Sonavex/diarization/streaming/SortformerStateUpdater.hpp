#pragma once
// Keeps the Sortformer model's memory between chunks: after each model run it splits the chunk's probabilities into
// confirmed and tentative parts, appends the chunk core to the FIFO, moves the oldest FIFO frames into the speaker
// cache when the FIFO overflows (tracking a mean silence embedding) and compresses the cache back to its fixed size
// with a score-based per-speaker selection.
#include <cstdint>
#include <vector>

#include "Sonavex/diarization/streaming/SortformerTypes.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class SortformerStateUpdater {
public:
    struct TopK {
        std::vector<int64_t> indices;
        std::vector<bool> isDisabled;
    };

    explicit SortformerStateUpdater(SortformerConfig config);

    const SortformerConfig& config() const { return config_; }

    // `chunk`: the chunk's embeddings (left context, core, right context). `preds`: the model's probabilities with
    // rows for the cache, the FIFO and then the chunk. Shortfalls throw insufficientPredsLength or
    // insufficientChunkLength; a state or setting the update cannot work with throws invalidState or
    // configurationError before anything changes.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, const std::vector<float>& chunk,
                                          const std::vector<float>& preds, int64_t leftContext,
                                          int64_t rightContext) const;

    static std::vector<float> applySigmoid(const std::vector<float>& values);

    // The steps of an update, exposed for checking by hand-computed cases.
    void updateSilenceProfile(SortformerStreamingState& state, const float* embs, size_t embCount,
                              const float* preds, size_t predCount, int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(const std::vector<float>& preds, int64_t frameCount) const;
    void disableLowScores(const std::vector<float>& preds, std::vector<float>& scores, int64_t frameCount,
                          int64_t minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k, float scaleFactor) const;
    TopK getTopKIndices(const std::vector<float>& scores, int64_t frameCount, int64_t k) const;

private:
    AppLogger logger_{"SortformerStateUpdater"};
    SortformerConfig config_;
};

}  // namespace sonavex
