#pragma once
// The error of the Parakeet model loaders (and of other loaders that report through it).
#include <filesystem>
#include <string>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class AsrModelsError : public Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    // "ASR model '<name>' not found at: <path>"
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
    // "Failed to download ASR models: <detail>"
    static AsrModelsError downloadFailed(std::string detail);
    // "Failed to load ASR models: <detail>"
    static AsrModelsError loadingFailed(std::string detail);
    // "Failed to compile ASR models: <detail>. Try deleting the models and re-downloading."
    static AsrModelsError modelCompilationFailed(std::string detail);

    Kind kind() const { return kind_; }
    // The detail, or the file name of `modelNotFound`.
    const std::string& detail() const { return detail_; }
    const std::filesystem::path& location() const { return location_; }
    const std::string& errorDescription() const { return description(); }

private:
    AsrModelsError(Kind kind, std::string detail, std::filesystem::path location);
    Kind kind_;
    std::string detail_;
    std::filesystem::path location_;
};

}  // namespace sonavex
