// The load side of the hub: loadModels, loadWithRecovery, the size diagnosis after a second failure, cache clearing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "Sonavex/foundation/SystemInfo.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/DownloadUtils.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelHubInternal.hpp"
#include "Sonavex/hub/ModelNames.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "Sonavex/hub/StorageFull.hpp"

namespace sonavex::ModelHub {

namespace fs = std::filesystem;

namespace {

// The view borrows from `variant`, so it stays valid only while the caller's optional lives.
std::optional<std::string_view> variantView(const std::optional<std::string>& variant) {
    return variant ? std::optional<std::string_view>(*variant) : std::nullopt;
}

// The revision a cached folder must record to count as current. Both the load check and the size
// diagnosis use it, so they agree on what "current" means.
std::string expectedRevision(Repo repo) { return ModelRegistry::mapRevision(repo.remotePath(), repo.revision()); }

// Iterating a std::set yields its names in order with no duplicates, so the result is sorted.
std::vector<std::string> sorted(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

// Offline mode, cancellation, transient network failures and a full device keep the cache (a purge would only throw
// away what the next run resumes from); anything else calls for a purge.
bool passesThrough(const std::exception_ptr& error) {
    // Offline mode is checked first, so while offline every error passes through whatever its
    // kind.
    return offlineMode() || RetryPolicy::isCancellation(error) || RetryPolicy::isRetryable(error) ||
           StorageFullError::isStorageFull(error);
}

// Gives 12.3456 as "12.35". snprintf truncates to the buffer rather than writing past it.
std::string twoDecimals(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                            const DownloadConfig& config, const DownloadProgressHandler& progressHandler) {
    // Only the parent directory is created here; filling the repo folder below it is left to the
    // download.
    platform::fs::createDirectories(directory);
    const fs::path folder = directory / repo.folderName();
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variantView(variant));
    // The download receives only the requested names outside the required set as its additional
    // names.
    std::set<std::string> additional;
    for (const auto& name : modelNames)
        if (!required.count(name)) additional.insert(name);
    // The union is what must be on disk, and offline mode reports all of it as missing when the
    // revision does not match.
    std::set<std::string> all = required;
    all.insert(additional.begin(), additional.end());

    bool needsDownload = false;
    if (!ModelCache::revisionMatches(folder, expectedRevision(repo))) {
        if (offlineMode()) throw DownloadError::modelMissing(repo.folderName(), sorted(all));
        needsDownload = true;
    } else {
        // Present is not enough: a bundle whose download was cut between its files is taken up again.
        auto missing = ModelCache::incompleteFiles(folder, all);
        if (!missing.empty()) {
            if (offlineMode()) throw DownloadError::modelMissing(repo.folderName(), missing);
            needsDownload = true;
        } else if (progressHandler) {
            progressHandler(DownloadProgress(0.5, DownloadPhase::downloading(0, 0)));
        }
    }
    if (needsDownload)
        detail::downloadRepository(repo, directory, variant, additional, config, progressHandler, std::nullopt);

    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    LoadedModels models;
    // Only names in `modelNames` are loaded; required names missing from that list are checked on
    // disk but not loaded.
    const size_t n = modelNames.size();
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = modelNames[i];
        const fs::path bundle = folder / name;
        // A malformed bundle throws here, before loading. Through withRecovery, that can lead to a
        // purge and a fresh download.
        ModelCache::validateCompiledModelLayout(bundle, name);
        if (progressHandler)
            progressHandler(DownloadProgress(0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
                                             DownloadPhase::compiling(name)));
        auto start = std::chrono::steady_clock::now();
        // A name repeated in `modelNames` is loaded again and replaces the earlier entry.
        models[name] = platform::MLModel::load(bundle, configuration);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        DownloadUtils::logger().info("Loaded " + name + " in " + twoDecimals(ms) + " ms");
    }
    if (progressHandler) progressHandler(DownloadProgress(1.0, DownloadPhase::compiling("")));
    return models;
}

// The names of `requiredFiles` the folder lacks (all of them when the revision does not match), sorted.
std::vector<std::string> filesToFetch(Repo repo, const fs::path& folder, const std::set<std::string>& requiredFiles) {
    if (!ModelCache::revisionMatches(folder, expectedRevision(repo))) return sorted(requiredFiles);
    return ModelCache::incompleteFiles(folder, requiredFiles);
}

// Runs before the load attempt rather than inside it. Offline, it throws `modelMissing` naming
// exactly the files that are absent, and it does nothing when all are present.
void fetchMissing(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                  const std::set<std::string>& additional, const std::optional<std::string>& variant,
                  const DownloadConfig& config, const DownloadProgressHandler& progressHandler) {
    const fs::path folder = directory / repo.folderName();
    auto list = filesToFetch(repo, folder, requiredFiles);
    if (list.empty()) return;
    if (offlineMode()) throw DownloadError::modelMissing(repo.folderName(), list);
    detail::downloadRepository(repo, directory, variant, additional, config, progressHandler, std::nullopt);
}

}  // namespace

namespace {

// The recovery policy both load paths share: under the folder's lock, `prepare` (fetch what is missing) and
// `attempt`; when the attempt fails with anything but offline mode, cancellation or a transient network error, the
// folder is purged and both run once more, and a second failure writes the size diagnosis of `diagnosed`. A wait for
// another process's hold of the folder is reported to `progressHandler`.
void withRecovery(Repo repo, const fs::path& directory, const DownloadProgressHandler& progressHandler,
                  const std::function<void()>& prepare, const std::function<void()>& attempt,
                  const std::function<std::set<std::string>()>& diagnosed) {
    SystemInfoReporter::shared().logIfNeeded(logger());
    const fs::path folder = directory / repo.folderName();
    // The lock lives until the function returns or throws, so it covers both attempts and the
    // purge between them.
    FolderLock lock(folder, progressHandler);
    // A failure in `prepare` is not caught, so it propagates with no purge, retry or diagnosis.
    prepare();
    std::exception_ptr first;
    try {
        attempt();
        return;
    } catch (...) {
        // The error is kept outside the catch, so the purge and the second run happen with no
        // exception in flight.
        first = std::current_exception();
    }
    // Pass-through errors are rethrown unchanged and the cache is kept for the next run.
    if (passesThrough(first)) std::rethrow_exception(first);
    logger().warning("Loading " + repo.folderName() + " failed (" + describe(first) +
                     "); purging the folder and downloading it again");
    ModelCache::purgeCorruptedCache(folder);
    // The second `prepare` fetches again what the purge removed, so the retry starts from a fresh
    // copy.
    prepare();
    try {
        attempt();
    } catch (...) {
        // A cancelled retry skips the diagnosis, which needs a network listing. Any other failure
        // is diagnosed first. Either way the second error is the one rethrown, and the first is
        // dropped.
        if (!RetryPolicy::isCancellation(std::current_exception()))
            logLoadFailureSizeDiagnosis(repo, directory, diagnosed());
        throw;
    }
}

}  // namespace

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const DownloadConfig& config, const DownloadProgressHandler& progressHandler) {
    // Each attempt checks the folder and downloads what it lacks itself, so a failed download is recovered too.
    LoadedModels models;
    // The prepare step is empty because `loadModelsOnce` downloads within the attempt. `models` is
    // assigned only when an attempt succeeds.
    withRecovery(
        repo, directory, progressHandler, [] {},
        [&] { models = loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler); },
        [&] {
            // The diagnosis checks the required set together with every requested name.
            std::set<std::string> names = ModelNames::getRequiredModelNames(repo, variantView(variant));
            names.insert(modelNames.begin(), modelNames.end());
            return names;
        });
    return models;
}

void loadWithRecoveryErased(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                            const std::optional<std::string>& variant, const DownloadConfig& config,
                            const DownloadProgressHandler& progressHandler, const std::function<void()>& load) {
    // The split into required and additional names is made once, before the lock, and reused by
    // both prepare runs.
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variantView(variant));
    std::set<std::string> additional;
    for (const auto& name : requiredFiles)
        if (!required.count(name)) additional.insert(name);
    // A download error while fetching what is missing is thrown at once: only the load is recovered.
    withRecovery(
        repo, directory, progressHandler,
        [&] { fetchMissing(repo, directory, requiredFiles, additional, variant, config, progressHandler); }, load,
        [&] { return requiredFiles; });
}

// Builds a one-line verdict after a second load failure. It lists the published files under the
// bundles, compares their sizes with the cache, and reports either truncation or a problem
// downloading cannot fix.
std::string loadFailureSizeDiagnosis(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles) {
    const std::optional<std::string>& subPath = repo.subPath();
    std::vector<std::string> patterns;
    // With a sub path, each pattern is prefixed: "s" and "a.mlmodelc" give "s/a.mlmodelc".
    for (const auto& name : requiredFiles) patterns.push_back(subPath ? *subPath + "/" + name : name);
    // A path is kept when it equals a pattern or lies under one. A directory is also kept when a
    // pattern lies under it, so the lister can descend: pattern "s/a.mlmodelc" keeps directory "s"
    // and file "s/a.mlmodelc/x.bin".
    auto rule = [patterns](const std::string& path, bool isDirectory) {
        return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
            if (p == path || path.rfind(p + "/", 0) == 0) return true;
            return isDirectory && p.rfind(path + "/", 0) == 0;
        });
    };
    const fs::path folder = directory / repo.folderName();
    std::vector<RemoteFile> listed;
    try {
        listed = HFTreeLister::listTree(repo.remotePath(), expectedRevision(repo), subPath.value_or(""), rule,
                                        HFTreeLister::fetch(session()));
    } catch (...) {
        // A listing failure becomes the message instead of an exception, so the caller still has
        // something to log.
        return "Size diagnosis for " + repo.folderName() + " unavailable: " + describe(std::current_exception());
    }
    auto undersized = ModelCache::undersizedFiles(listed, folder, subPath);
    if (!undersized.empty()) {
        std::string joined;
        for (size_t i = 0; i < undersized.size(); ++i) joined += (i ? ", " : "") + undersized[i];
        return std::to_string(undersized.size()) + " file(s) in " + repo.folderName() +
               " are smaller than the hub publishes: the cache is truncated. Clear it with "
               "ModelHub::clearCache and download again. Undersized: " +
               joined;
    }
    return "All " + std::to_string(listed.size()) + " listed files of " + repo.folderName() +
           " match their published sizes: downloading again cannot help. The model may not run on this hardware or "
           "system; try another precision or variant.";
}

void logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory,
                                 const std::set<std::string>& requiredFiles) noexcept {
    // Offline, no listing is attempted and nothing is logged.
    if (offlineMode()) return;
    try {
        logger().error(loadFailureSizeDiagnosis(repo, directory, requiredFiles));
    } catch (...) {
    }
}

// Clears wait for downloads and loads in the folder; a cancelled wait leaves everything in place.
void clearCache(Repo repo, const fs::path& directory) noexcept {
    try {
        const fs::path folder = directory / repo.folderName();
        // No progress handler is given, so a wait for another holder is not reported. A cancelled
        // wait throws, is swallowed, and removes nothing.
        FolderLock lock(folder);
        std::error_code ec;
        // The error_code overload means a failed removal is ignored silently.
        fs::remove_all(folder, ec);
    } catch (...) {
    }
}

void clearAllCaches() noexcept {
    std::optional<FolderLock> lock;
    fs::path models;
    try {
        models = MLModelConfigurationUtils::defaultModelsDirectory();
        // The lock covers the whole models directory, so it waits for every repo folder's holder.
        lock.emplace(models);
    } catch (const platform::CancellationError&) {
        // A cancelled wait returns before anything is removed.
        return;
    } catch (...) {
    }
    std::error_code ec;
    // If looking up the directory failed, `models` is empty and this removal is skipped. If only
    // the lock failed, the directory is still removed, but without the lock.
    if (!models.empty()) fs::remove_all(models, ec);
    try {
        // The `sonavex` folder under the cache home is removed whatever happened to the models
        // directory.
        fs::remove_all(platform::paths::cacheHome() / "sonavex", ec);
    } catch (...) {
    }
}

}  // namespace sonavex::ModelHub
