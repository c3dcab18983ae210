#pragma once
// The auxiliary files of a model repository (tables, voices, tokenizer files) that the repository download does not
// bring: each missing one is fetched with one plain GET from the repository's "main" revision through the hub
// session and written atomically to its fixed path under the model folder.
#include <filesystem>
#include <span>
#include <string_view>

#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex::AuxiliaryFiles {

// For each path in order that is missing from repoDir: creates its folder and fetches it. Errors name the file as
// "<label> <path>" (AssetDownloader::Error::invalidResponse for a non-2xx answer, which writes nothing);
// ModelRegistry::Error::invalidURL, transport errors, offline mode and write errors pass through.
void ensure(Repo repo, const std::filesystem::path& repoDir, std::span<const std::string_view> relativePaths,
            std::string_view label, const AppLogger& logger);

// Removes the files (errors ignored).
void remove(const std::filesystem::path& repoDir, std::span<const std::string_view> relativePaths) noexcept;

}  // namespace sonavex::AuxiliaryFiles
