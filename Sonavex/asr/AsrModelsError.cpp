/*
 * Builds AsrModelsError values. Each factory fixes the kind and fills detail and location. The
 * constructor derives the description sentence from them and hands it to the Error base, together
 * with a domain name and the kind's ordinal as the code.
 */
#include "Sonavex/asr/AsrModelsError.hpp"

namespace sonavex {

namespace {
std::string describeKind(AsrModelsError::Kind kind, const std::string& detail, const std::filesystem::path& location) {
    using K = AsrModelsError::Kind;
    switch (kind) {
        case K::modelNotFound: return "ASR model '" + detail + "' not found at: " + location.string();
        case K::downloadFailed: return "Failed to download ASR models: " + detail;
        case K::loadingFailed: return "Failed to load ASR models: " + detail;
        case K::modelCompilationFailed:
            return "Failed to compile ASR models: " + detail + ". Try deleting the models and re-downloading.";
    }
    // Reached only for a Kind value outside the four enumerators; it falls back to the loading
    // message.
    return "Failed to load ASR models: " + detail;
}
}  // namespace

AsrModelsError::AsrModelsError(Kind kind, std::string detail, std::filesystem::path location)
    : Error(describeKind(kind, detail, location), "Sonavex.AsrModelsError", static_cast<long>(kind)), kind_(kind),
      detail_(std::move(detail)), location_(std::move(location)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path location) {
    return {Kind::modelNotFound, std::move(name), std::move(location)};
}
// Only modelNotFound carries a location; the other factories store an empty path.
AsrModelsError AsrModelsError::downloadFailed(std::string detail) { return {Kind::downloadFailed, std::move(detail), {}}; }
AsrModelsError AsrModelsError::loadingFailed(std::string detail) { return {Kind::loadingFailed, std::move(detail), {}}; }
AsrModelsError AsrModelsError::modelCompilationFailed(std::string detail) {
    return {Kind::modelCompilationFailed, std::move(detail), {}};
}

}  // namespace sonavex
