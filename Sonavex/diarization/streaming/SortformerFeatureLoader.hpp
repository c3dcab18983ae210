#pragma once
// Computes the log-mel features of a whole recording once and hands them out chunk by chunk with left and right
// context, exactly as the streaming diarizer would cut them.
#include <cstdint>
#include <optional>
#include <vector>

#include "Sonavex/diarization/streaming/SortformerConfig.hpp"

namespace sonavex {

struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;  // frame-major, melFeatures values per mel frame
        int64_t chunkLength = 0;           // mel frames
        int64_t leftOffset = 0;            // mel frames of left context
        int64_t rightOffset = 0;           // mel frames of right context
    };

    int64_t numChunks = 0;
    int64_t lc = 0;
    int64_t rc = 0;
    int64_t chunkLen = 0;
    int64_t melFeatures = 0;
    std::vector<float> featSeq;
    int64_t featLength = 0;
    int64_t featSeqLength = 0;
    int64_t startFeat = 0;
    int64_t endFeat = 0;

    // `audio`: 16 kHz mono samples.
    SortformerFeatureLoader(const SortformerConfig& config, const std::vector<float>& audio);

    // The next chunk whose right context is complete; a final partial chunk is never returned.
    std::optional<Chunk> next();
};

}  // namespace sonavex
