/*
 * Repairs stage bundles that lack flexible input shapes. A bundle counts as current when its
 * model.mil can be memory-mapped and contains the marker. repairIfNeeded takes the folder lock,
 * resolves leftovers from an earlier run, moves each stale bundle to a backup name, downloads the
 * repository, checks the replacements, and deletes the backups only after that check. Every
 * failure path calls rollback before rethrowing. A backup name left on disk is the only record of
 * an unfinished repair; recoverInterruptedMigration reads it on the next run.
 */
#include "Sonavex/tts/kokoro/VudiriDarModelCacheMigration.hpp"

#include <algorithm>
#include <exception>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/MappedFile.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/KokoroNames.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"

namespace sonavex {

namespace fs = std::filesystem;

namespace {

// For example, bundle "X" is backed up as "X.pre-flexible-shape-migration" beside it.
fs::path backupOf(const fs::path& folder, const std::string& name) {
    return folder / (name + std::string(VudiriDarModelCompatibility::backupSuffix));
}

// Whether the bundle's model.mil reads and holds the marker.
bool declaresFlexibleShapes(const fs::path& bundle) {
    // Any failure to open or map the file, including a missing model.mil, counts as lacking the
    // marker.
    try {
        auto mil = platform::fs::MappedFile::open(bundle / "model.mil");
        return mil->bytes().find(VudiriDarModelCompatibility::flexibleShapeAttribute()) != std::string_view::npos;
    } catch (...) {
        return false;
    }
}

std::set<std::string> stageBundleNames() { return ModelNames::VudiriDar::requiredModelBundles(); }

}  // namespace

namespace VudiriDarModelCompatibility {

std::string_view flexibleShapeAttribute() {
    static const std::string marker = "[FlexibleShapeInformation =";
    return marker;
}

// A missing bundle is neither stale nor current, so the two checks are not opposites.
bool isStale(const fs::path& folder, const std::string& name) {
    const fs::path bundle = folder / name;
    if (!platform::fs::exists(bundle)) return false;
    return !declaresFlexibleShapes(bundle);
}

bool isCurrent(const fs::path& folder, const std::string& name) {
    const fs::path bundle = folder / name;
    return platform::fs::exists(bundle) && declaresFlexibleShapes(bundle);
}

std::vector<std::string> existingBundlesRequiringMigration(const fs::path& folder,
                                                           const std::set<std::string>& modelNames) {
    std::vector<std::string> stale;
    for (const auto& name : modelNames)
        if (isStale(folder, name)) stale.push_back(name);
    std::sort(stale.begin(), stale.end());
    return stale;
}

}  // namespace VudiriDarModelCompatibility

VudiriDarModelCacheMigrationCoordinator& VudiriDarModelCacheMigrationCoordinator::shared() {
    static VudiriDarModelCacheMigrationCoordinator coordinator;
    return coordinator;
}

void VudiriDarModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                              const fs::path& repoDirectory,
                                                              const DownloadProgressHandler& progressHandler) {
    // The lock is held through the download as well, until the backups are removed.
    ModelHub::FolderLock lock(repoDirectory);
    const std::set<std::string> names = stageBundleNames();
    // A leftover backup would make the moveNoReplace below fail, so leftovers are resolved before
    // the stale bundles are moved aside.
    recoverInterruptedMigration(repoDirectory, names);

    const std::vector<std::string> stale =
        VudiriDarModelCompatibility::existingBundlesRequiringMigration(repoDirectory, names);
    if (stale.empty()) return;

    std::vector<std::string> moved;
    // `moved` records only the moves that succeeded, so rollback restores exactly those and leaves
    // the other bundles alone.
    for (const auto& name : stale) {
        try {
            platform::fs::moveNoReplace(repoDirectory / name, backupOf(repoDirectory, name));
        } catch (...) {
            rollback(moved, repoDirectory);
            throw;
        }
        moved.push_back(name);
    }

    try {
        ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaults(), progressHandler,
                           std::nullopt);
    } catch (...) {
        rollback(moved, repoDirectory);
        throw;
    }

    std::vector<std::string> stillStale;
    // Only the replaced bundles are checked; a missing replacement fails isCurrent too.
    for (const auto& name : moved)
        if (!VudiriDarModelCompatibility::isCurrent(repoDirectory, name)) stillStale.push_back(name);
    if (!stillStale.empty()) {
        // The rollback restores every moved bundle, including replacements that passed the check,
        // so the folder returns to its state before the repair.
        rollback(moved, repoDirectory);
        std::string joined;
        // For example, stillStale {"A", "B"} is joined as "A, B".
        for (const auto& name : stillStale) joined += (joined.empty() ? "" : ", ") + name;
        throw VudiriDarError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " + joined);
    }

    // A backup that cannot be removed is only logged; the next recovery deletes it, because a
    // current bundle now sits beside it.
    for (const auto& name : moved) {
        const fs::path backup = backupOf(repoDirectory, name);
        try {
            platform::fs::removeAll(backup);
        } catch (const std::exception& e) {
            logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " + platform::describe(e));
        }
    }
}

void VudiriDarModelCacheMigrationCoordinator::recoverInterruptedMigration(const fs::path& folder,
                                                                          const std::set<std::string>& modelNames) {
    for (const auto& name : modelNames) {  // std::set: ascending
        const fs::path backup = backupOf(folder, name);
        if (!platform::fs::exists(backup)) continue;
        // A current bundle beside a backup means the earlier repair got through the download and
        // the check, so only the backup is left to delete.
        if (VudiriDarModelCompatibility::isCurrent(folder, name)) {
            try {
                platform::fs::removeAll(backup);
            } catch (const std::exception& e) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                                platform::describe(e));
            }
            continue;
        }
        const fs::path bundle = folder / name;
        // Otherwise the bundle is missing or partial; it is removed first because moveNoReplace
        // does not overwrite.
        if (platform::fs::exists(bundle)) platform::fs::removeAll(bundle);
        platform::fs::moveNoReplace(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

void VudiriDarModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& moved,
                                                       const fs::path& folder) noexcept {
    // Restored in reverse order of the moves; each name's failure is caught so the remaining names
    // are still tried.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const std::string& name = *it;
        try {
            const fs::path bundle = folder / name;
            // Whatever sits at the original name, whether a fresh download or a partial one, is
            // deleted before the backup is moved back.
            if (platform::fs::exists(bundle)) platform::fs::removeAll(bundle);
            const fs::path backup = backupOf(folder, name);
            if (platform::fs::exists(backup)) platform::fs::moveNoReplace(backup, bundle);
        } catch (const std::exception& e) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + name + ": " + platform::describe(e));
        } catch (...) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + name);
        }
    }
}

}  // namespace sonavex
