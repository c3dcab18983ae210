/*
 * Gives a log name for each precision and builds PocketTTSError values, each carrying a Kind, the
 * bare detail, and a message made from that detail.
 */
#include "Sonavex/tts/pocket/PocketTtsConstants.hpp"

namespace sonavex {

std::string_view precisionName(PocketTtsPrecision precision) {
    // Any precision other than int8 is reported as "fp16".
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

// The Kind becomes the numeric code passed to Error, together with the description and the domain
// string.
PocketTTSError::PocketTTSError(Kind kind, std::string detail, std::string description)
    : Error(std::move(description), "Sonavex.PocketTTSError", static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)) {}

PocketTTSError PocketTTSError::downloadFailed(std::string detail) {
    // The message is built before detail is moved into the error, because the move would leave
    // detail empty.
    std::string text = "Download failed: " + detail;
    return PocketTTSError(Kind::downloadFailed, std::move(detail), std::move(text));
}
PocketTTSError PocketTTSError::corruptedModel(std::string detail) {
    std::string text = "Model " + detail + " is corrupted";
    return PocketTTSError(Kind::corruptedModel, std::move(detail), std::move(text));
}
PocketTTSError PocketTTSError::modelNotFound(std::string detail) {
    std::string text = "Model " + detail + " not found";
    return PocketTTSError(Kind::modelNotFound, std::move(detail), std::move(text));
}
PocketTTSError PocketTTSError::processingFailed(std::string detail) {
    std::string text = "Processing failed: " + detail;
    return PocketTTSError(Kind::processingFailed, std::move(detail), std::move(text));
}

}  // namespace sonavex
