#pragma once
// The plain value types of the streaming Sortformer diarizer: its error, the speaker cache and FIFO carried from one
// chunk to the next, and what one chunk yields.
//
// Units: a diarization frame is `subsamplingFactor` mel frames (80 ms); cache and FIFO embeddings are frame-major
// with `preEncoderDims` values per frame, probabilities frame-major with `numSpeakers` values per frame.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/system/Error.hpp"
#include "Sonavex/diarization/streaming/SortformerConfig.hpp"

namespace sonavex {

class SortformerError : public platform::Error {
public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    explicit SortformerError(Kind kind, std::string detail = {});

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::string& errorDescription() const { return description(); }

    static SortformerError modelLoadFailed(std::string d) { return SortformerError(Kind::modelLoadFailed, d); }
    static SortformerError inferenceFailed(std::string d) { return SortformerError(Kind::inferenceFailed, d); }
    static SortformerError invalidState(std::string d) { return SortformerError(Kind::invalidState, d); }
    static SortformerError configurationError(std::string d) {
        return SortformerError(Kind::configurationError, d);
    }
    static SortformerError insufficientChunkLength(std::string d) {
        return SortformerError(Kind::insufficientChunkLength, d);
    }
    static SortformerError insufficientPredsLength(std::string d) {
        return SortformerError(Kind::insufficientPredsLength, d);
    }
    static SortformerError notInitialized() { return SortformerError(Kind::notInitialized); }
    static SortformerError invalidAudioData() { return SortformerError(Kind::invalidAudioData); }

private:
    Kind kind_;
    std::string detail_;
};

// The speaker cache, the FIFO and the silence profile that carry speaker identity from one chunk to the next.
struct SortformerStreamingState {
    std::vector<float> spkcache;
    int64_t spkcacheLength = 0;
    // Absent until the first compression needs it.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    int64_t fifoLength = 0;
    // Absent until the first chunk enters the FIFO.
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    int64_t silenceFrameCount = 0;
    // Room the cache compression builds the next cache in; its contents mean nothing.
    std::vector<float> spareSpkcache;

    SortformerStreamingState() = default;
    // Empty cache and FIFO with room for a full cache plus one move and a full FIFO plus one chunk.
    explicit SortformerStreamingState(const SortformerConfig& config);
    // Empties everything, the silence profile included; a fresh state must replace it before the next update.
    void cleanup();
};

// The speaker probabilities one chunk yields: its core (final) and its right context (replaced by later chunks).
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int64_t numSpeakers = 0;

    StreamingUpdateResult() = default;
    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, int64_t numSpeakers);
    // Zero for a zero speaker count rather than a division trap.
    int64_t confirmedFrameCount() const;
    int64_t tentativeFrameCount() const;
};

}  // namespace sonavex
