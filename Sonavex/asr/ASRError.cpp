/*
 * Builds ASRError values. Each factory fills only the fields its kind uses. describeKind turns the
 * kind and those fields into the message handed to the Error base, along with a fixed domain
 * string, the kind as a numeric code and the underlying exception. The detail and path are also
 * kept on the error.
 */
#include "Sonavex/asr/ASRError.hpp"

namespace sonavex {

namespace {
std::string describeKind(ASRError::Kind kind, const std::string& detail, const std::filesystem::path& url,
                         const std::exception_ptr& underlying) {
    using K = ASRError::Kind;
    switch (kind) {
        case K::processingFailed: return "ASR processing failed: " + detail;
        case K::unsupportedPlatform: return detail;
        // The message includes the underlying exception's description instead of a detail string.
        case K::streamingConversionFailed: return "Streaming audio conversion failed: " + describe(underlying);
        case K::fileAccessFailed:
            return "Failed to access audio file at " + url.string() + ": " + describe(underlying);
        case K::encoderInstantiationFailed: return "Encoder failed to instantiate: " + detail;
        case K::notInitialized: return "AsrManager not initialized. Call initialize() first.";
        case K::invalidAudioData: return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
        case K::modelLoadFailed: return "Failed to load Parakeet models.";
        case K::modelCompilationFailed: return "Model compilation failed after recovery attempts.";
    }
    // Reached only when kind holds a value outside the enumerators, such as one produced by a
    // cast.
    return "ASR processing failed: " + detail;
}
}  // namespace

// The base class is initialized before any member, so describeKind reads detail before it is moved
// into detail_.
ASRError::ASRError(Kind kind, std::string detail, std::filesystem::path url, std::exception_ptr underlying)
    : Error(describeKind(kind, detail, url, underlying), "Sonavex.ASRError", static_cast<long>(kind), underlying),
      kind_(kind), detail_(std::move(detail)), url_(std::move(url)) {}

// Detail-only kinds pass an empty path and no underlying exception.
ASRError ASRError::processingFailed(std::string detail) { return {Kind::processingFailed, std::move(detail), {}, nullptr}; }
ASRError ASRError::unsupportedPlatform(std::string detail) {
    return {Kind::unsupportedPlatform, std::move(detail), {}, nullptr};
}
ASRError ASRError::streamingConversionFailed(std::exception_ptr error) {
    return {Kind::streamingConversionFailed, {}, {}, std::move(error)};
}
// Only this kind carries a path, which describeKind puts into the message.
ASRError ASRError::fileAccessFailed(std::filesystem::path url, std::exception_ptr error) {
    return {Kind::fileAccessFailed, {}, std::move(url), std::move(error)};
}
ASRError ASRError::encoderInstantiationFailed(std::string detail) {
    return {Kind::encoderInstantiationFailed, std::move(detail), {}, nullptr};
}
// These kinds have fixed messages and carry no detail, path or underlying error.
ASRError ASRError::notInitialized() { return {Kind::notInitialized, {}, {}, nullptr}; }
ASRError ASRError::invalidAudioData() { return {Kind::invalidAudioData, {}, {}, nullptr}; }
ASRError ASRError::modelLoadFailed() { return {Kind::modelLoadFailed, {}, {}, nullptr}; }
ASRError ASRError::modelCompilationFailed() { return {Kind::modelCompilationFailed, {}, {}, nullptr}; }

}  // namespace sonavex
