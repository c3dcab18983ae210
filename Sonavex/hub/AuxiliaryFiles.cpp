/*
 * Fetches a repository's missing auxiliary files one at a time through AssetDownloader, and
 * removes them again on request.
 */
#include "Sonavex/hub/AuxiliaryFiles.hpp"

#include <system_error>

#include "Platform/system/Files.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"

namespace sonavex::AuxiliaryFiles {

namespace fs = std::filesystem;

void ensure(Repo repo, const fs::path& repoDir, std::span<const std::string_view> relativePaths,
            std::string_view label, const AppLogger& logger) {
    for (const std::string_view path : relativePaths) {
        const fs::path destination = repoDir / fs::path(std::string(path));
        // Present files are skipped before any network use, so a fully populated folder needs no
        // connection even in offline mode.
        if (platform::fs::exists(destination)) continue;
        platform::fs::createDirectories(destination.parent_path());
        // The URL always names the "main" revision.
        const std::string url = ModelRegistry::resolveModel(repo.remotePath(), path, "main");
        const std::string description = std::string(label) + " " + std::string(path);
        logger.info("Fetching " + description + " from " + url);
        AssetDownloader::Descriptor descriptor;
        descriptor.description = description;
        descriptor.remoteURL = url;
        descriptor.destinationURL = destination;
        // Existence was already checked above, so the second check is turned off; the default data
        // mode writes the bytes atomically.
        descriptor.skipIfExists = false;
        AssetDownloader::ensure(descriptor, HFClient::session(), logger);
    }
}

void remove(const fs::path& repoDir, std::span<const std::string_view> relativePaths) noexcept {
    for (const std::string_view path : relativePaths) {
        std::error_code ec;
        // Every path is attempted even after earlier failures; errors land in ec and are dropped.
        fs::remove(repoDir / fs::path(std::string(path)), ec);
    }
}

}  // namespace sonavex::AuxiliaryFiles
