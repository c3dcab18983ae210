/*
 * Builds the text, error domain and numeric code of each DiarizerError from its kind and hands
 * them to the shared Error base. The factories are one line each. Only processingFailed carries a
 * caller's detail; every other factory passes an empty detail, and its message is a fixed
 * sentence.
 */
#include "Sonavex/foundation/DiarizerError.hpp"

namespace sonavex {

namespace {
// Only processingFailed folds `detail` into its message. The other cases ignore it, so a detail
// passed with them never shows in the description.
std::string describeKind(DiarizerError::Kind kind, const std::string& detail) {
    using K = DiarizerError::Kind;
    switch (kind) {
        case K::processingFailed: return "Processing failed: " + detail;
        case K::notInitialized: return "Diarization system not initialized. Call initialize() first.";
        case K::modelDownloadFailed: return "Failed to download required models.";
        case K::modelCompilationFailed: return "Failed to compile models.";
        case K::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
        case K::invalidAudioData: return "Invalid audio data provided.";
        case K::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
        case K::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only for a Kind value outside the listed cases. That value gets the processingFailed
    // wording, so every value yields some text.
    return "Processing failed: " + detail;
}
}  // namespace

// The message is built from `detail` before `detail_` takes it by move. Moving first would leave
// the message with an empty detail. The numeric code is the kind's position in the enum.
DiarizerError::DiarizerError(Kind kind, std::string detail)
    : Error(describeKind(kind, detail), "Sonavex.DiarizerError", static_cast<long>(kind)), kind_(kind),
      detail_(std::move(detail)) {}

DiarizerError DiarizerError::processingFailed(std::string detail) { return {Kind::processingFailed, std::move(detail)}; }
DiarizerError DiarizerError::notInitialized() { return {Kind::notInitialized, {}}; }
DiarizerError DiarizerError::modelDownloadFailed() { return {Kind::modelDownloadFailed, {}}; }
DiarizerError DiarizerError::modelCompilationFailed() { return {Kind::modelCompilationFailed, {}}; }
DiarizerError DiarizerError::embeddingExtractionFailed() { return {Kind::embeddingExtractionFailed, {}}; }
DiarizerError DiarizerError::invalidAudioData() { return {Kind::invalidAudioData, {}}; }
DiarizerError DiarizerError::memoryAllocationFailed() { return {Kind::memoryAllocationFailed, {}}; }
DiarizerError DiarizerError::invalidArrayBounds() { return {Kind::invalidArrayBounds, {}}; }

}  // namespace sonavex
