#pragma once
// Repairs a Kokoro repository folder whose stage bundles were compiled without flexible input shapes: such bundles
// are set aside under a backup name, replaced by fresh downloads, verified, and only then are the backups deleted.
// Any failure puts the backups back, and a repair cut short (a crash, a killed process) is finished or undone by the
// next repair. The folder never loses a bundle for good.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

namespace VudiriDarModelCompatibility {
// "[FlexibleShapeInformation =" as bytes: the declaration a current bundle's model.mil holds.
std::string_view flexibleShapeAttribute();
// The suffix of a bundle set aside during a repair.
inline constexpr std::string_view backupSuffix = ".pre-flexible-shape-migration";
// A bundle that exists and whose model.mil is unreadable or lacks the marker. Missing bundles are not stale.
bool isStale(const std::filesystem::path& folder, const std::string& name);
// Exists, its model.mil reads, and it holds the marker.
bool isCurrent(const std::filesystem::path& folder, const std::string& name);
// The stale bundles among `modelNames` in `folder`, sorted. Never throws.
std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder,
                                                           const std::set<std::string>& modelNames);
}  // namespace VudiriDarModelCompatibility

class VudiriDarModelCacheMigrationCoordinator {
public:
    static VudiriDarModelCacheMigrationCoordinator& shared();

    // Recovers an interrupted repair, then replaces every stale stage bundle of `repoDirectory` with a fresh download
    // of `repo` into `modelsDirectory`. Nothing stale: returns without any network traffic. Throws the platform's file
    // error (a backup that cannot be restored or a bundle that cannot be moved aside), the download's error, or
    // VudiriDarError::downloadFailed when a replacement still lacks the marker; the folder is restored first.
    //
    // The whole repair holds the hub's lock of `repoDirectory`, so a second repair of the same folder waits instead
    // of restoring backups over bundles that are still arriving.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                        const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler = {});

    // Resolves leftover backups: beside a current bundle the backup is deleted, otherwise it is put back. Throws the
    // platform's file error when a backup cannot be restored (names after it are not examined).
    void recoverInterruptedMigration(const std::filesystem::path& folder, const std::set<std::string>& modelNames);
    // Puts the moved bundles back, last moved first. Never throws; failures are logged.
    void rollback(const std::vector<std::string>& moved, const std::filesystem::path& folder) noexcept;

private:
    VudiriDarModelCacheMigrationCoordinator() = default;
    AppLogger logger_{"VudiriDarModelCacheMigration"};
};

}  // namespace sonavex
