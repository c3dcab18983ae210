/*
 * Turns SortformerError kinds into message text and builds the streaming state and the per-chunk
 * result. The state constructor reserves capacity for a full cache and a full FIFO, so appends
 * during an update need not reallocate. cleanup() releases the contents but keeps that capacity.
 * The result derives its frame counts from vector sizes and the speaker count.
 */
#include "Sonavex/diarization/streaming/SortformerTypes.hpp"

namespace sonavex {

// The message names both operands and the operation. For example, a = 9 and b = 3 with operation
// "*" gives "settings overflow 64-bit frame counts (9 * 3)", raised as a configurationError.
void detail::throwSortformerSettingsOverflow(const char* operation, std::int64_t a, std::int64_t b) {
    throw SortformerError::configurationError("settings overflow 64-bit frame counts (" + std::to_string(a) + " " +
                                              operation + " " + std::to_string(b) + ")");
}

namespace {
// Each kind gets a fixed prefix followed by the detail text. notInitialized and invalidAudioData
// ignore the detail and use a complete sentence instead.
std::string sortformerErrorText(SortformerError::Kind kind, const std::string& detail) {
    using K = SortformerError::Kind;
    switch (kind) {
        case K::modelLoadFailed: return "Failed to load Sortformer model: " + detail;
        case K::preprocessorFailed: return "Preprocessor failed: " + detail;
        case K::inferenceFailed: return "Inference failed: " + detail;
        case K::invalidState: return "Invalid state: " + detail;
        case K::configurationError: return "Configuration error: " + detail;
        case K::insufficientChunkLength: return "Insufficient chunk length: " + detail;
        case K::insufficientPredsLength: return "Insufficient preds length: " + detail;
        case K::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case K::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only for a value outside the listed enumerators, since every enumerator returns
    // inside the switch.
    return "Unknown Sortformer error.";
}
}  // namespace

// The numeric error code is the kind's position in the enum, for example 3 for invalidState. The
// detail is kept separately from the composed description.
SortformerError::SortformerError(Kind kind, std::string detail)
    : platform::Error(sortformerErrorText(kind, detail), "Sonavex.SortformerError", static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)) {}

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<size_t>(std::max<int64_t>(config.preEncoderDims, 0)), 0.0f) {
    const auto dims = static_cast<size_t>(std::max<int64_t>(config.preEncoderDims, 0));
    // The sums are formed in 64 bits before clamping. For example, dims 4, spkcacheLen 10 and
    // spkcacheUpdatePeriod 2 reserve 48 floats in each of the two cache buffers.
    const auto cacheFrames = static_cast<size_t>(std::max<int64_t>(config.spkcacheLen + config.spkcacheUpdatePeriod, 0));
    const auto fifoFrames = static_cast<size_t>(std::max<int64_t>(config.fifoLen + config.chunkLen, 0));
    spkcache.reserve(cacheFrames * dims);
    spareSpkcache.reserve(cacheFrames * dims);
    fifo.reserve(fifoFrames * dims);
}

// clear() keeps each vector's capacity. The silence embedding is emptied too, so it no longer has
// preEncoderDims entries.
void SortformerStreamingState::cleanup() {
    spkcache.clear();
    fifo.clear();
    spkcacheLength = 0;
    fifoLength = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
    spareSpkcache.clear();
}

StreamingUpdateResult::StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative,
                                             int64_t numSpeakers)
    : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

// Integer division drops a partial frame. For example, 10 values with 4 speakers count as 2
// frames.
int64_t StreamingUpdateResult::confirmedFrameCount() const {
    return numSpeakers == 0 ? 0 : static_cast<int64_t>(confirmed.size()) / numSpeakers;
}
int64_t StreamingUpdateResult::tentativeFrameCount() const {
    return numSpeakers == 0 ? 0 : static_cast<int64_t>(tentative.size()) / numSpeakers;
}

}  // namespace sonavex
