#pragma once
// The toolkit's operations on model repositories: the process-wide offline switch, repository downloads (one file
// after another, or one sub-folder with several files in flight), small authenticated fetches, and the load side
// every engine uses: load from the repository folder, downloading what is missing; on failure pass offline mode,
// cancellation and transient network errors on, and otherwise purge the folder, download again and load once more.
//
// All operations block and are cancelled by the calling thread's current CancellationToken. Operations on one
// repository folder are serialised within the process (two loads of one folder never download into it at once).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/net/URLSession.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex::ModelHub {

using SessionConfiguration = platform::net::SessionConfiguration;

// The process-wide offline switch (HFClient's). While it is on, every network step throws
// DownloadError::networkDisabled and every load that would download throws DownloadError::modelMissing.
bool offlineMode();
void setOfflineMode(bool on);
// The shared hub session.
std::shared_ptr<platform::net::URLSession> session();
const AppLogger& logger();

// Which tree entries a repository download takes (see the .cpp for the table): without a sub-path the folders of
// required bundles and the folders leading to them, every file inside a required bundle, required plain files by
// name, and loose .json/.txt files; with a sub-path every ordinary folder below it, required bundles only, and loose
// .json/.model/.bin files below it.
HFTreeLister::IncludeRule repoIncludeRule(const std::optional<std::string>& subPath,
                                          const std::vector<std::string>& patterns);

// Makes the files `repo` needs (its required names for `variant`, plus `additionalModelNames`) present in
// directory/<folderName>, listing the repository and fetching missing files one after another with resume and
// retries. Progress runs from 0 to 0.5. Throws DownloadError (networkDisabled, modelNotFound, the transfer's error),
// the lister's errors, file-system errors, ModelRegistry::Error.
void download(Repo repo, const std::filesystem::path& directory,
              const std::optional<std::string>& variant = std::nullopt,
              const std::set<std::string>& additionalModelNames = {},
              const DownloadConfig& config = DownloadConfig::defaults(),
              const DownloadProgressHandler& progressHandler = {},
              const std::optional<SessionConfiguration>& configuration = std::nullopt);

// The sub-folder of a repository to fetch with files in parallel.
struct Subdirectory {
    std::string path;  // repository-relative, e.g. "optimized/ami"
};
// Fetches every file of one repository folder into `to`, which mirrors the repository root (a file lands at
// to/<its repository path>), keeping at most config.maxConcurrentFiles transfers in flight. Progress runs from 0 to
// 1 and never decreases. `shouldSkip` vetoes repository paths (a skipped folder is not entered). No completeness
// check follows.
void download(Repo repo, const Subdirectory& subdirectory, const std::filesystem::path& to,
              const DownloadConfig& config = DownloadConfig::defaults(),
              const DownloadProgressHandler& progressHandler = {},
              const std::function<bool(const std::string&)>& shouldSkip = {},
              const std::optional<SessionConfiguration>& configuration = std::nullopt);

// One small resource into memory with retries (429/503 with Retry-After, 5xx, HTML answers...).
std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts = 4,
                      double minBackoff = 1.0);
// One authorised request, whatever its status; no retries.
platform::net::URLSession::DataResult fetchWithAuth(const std::string& url);

using LoadedModels = std::map<std::string, std::shared_ptr<platform::MLModel>>;

// Opens the named compiled bundles of `repo` (e.g. {"Encoder.mlmodelc"}) from directory/<folderName>, downloading the
// repository first when its revision marker does not match or a required or requested name is missing (offline mode
// throws DownloadError::modelMissing instead). Progress: the download fills 0 to 0.5, then 0.5 + 0.5 * i / n before
// each model and 1.0 at the end. When the attempt fails with anything but offline mode, cancellation or a transient
// network error, the folder is purged and everything is done once more; a second failure writes the size diagnosis
// and is thrown.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        platform::MLComputeUnits computeUnits, const std::optional<std::string>& variant = std::nullopt,
                        const DownloadConfig& config = DownloadConfig::defaults(),
                        const DownloadProgressHandler& progressHandler = {});

// Type-erased core of loadWithRecovery.
void loadWithRecoveryErased(Repo repo, const std::filesystem::path& directory,
                            const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                            const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                            const std::function<void()>& load);

// The recovery policy around a loader of the caller's: checks the folder's revision and completeness
// (ModelCache::incompleteFiles of `requiredFiles`), downloads what is missing (a download error is thrown at once),
// calls `load`; when it fails with an error that is neither offline mode, cancellation nor transient, purges the
// folder, downloads again and calls `load` once more, writing a size diagnosis when that fails too.
template <class T>
T loadWithRecovery(Repo repo, const std::filesystem::path& directory, const std::set<std::string>& requiredFiles,
                   const std::optional<std::string>& variant, const DownloadConfig& config,
                   const DownloadProgressHandler& progressHandler, const std::function<T()>& load) {
    if constexpr (std::is_void_v<T>) {
        loadWithRecoveryErased(repo, directory, requiredFiles, variant, config, progressHandler, load);
    } else {
        std::optional<T> result;
        loadWithRecoveryErased(repo, directory, requiredFiles, variant, config, progressHandler,
                               [&] { result.emplace(load()); });
        return std::move(*result);
    }
}

// Logs whether the files of a repeatedly failing load are smaller than the hub publishes (a truncated cache) or all
// match (the model cannot run here). Never throws; does nothing in offline mode.
void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                 const std::set<std::string>& requiredFiles) noexcept;
// The text that diagnosis writes (for tests and callers that show it).
std::string loadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                     const std::set<std::string>& requiredFiles);

// Removes directory/<folderName> once no download or load holds it; never throws. When the current token is
// cancelled while it waits, nothing is removed.
void clearCache(Repo repo, const std::filesystem::path& directory) noexcept;
// Removes the models directory (once no download or load holds anything in it) and the synthesis cache
// (~/.cache/sonavex); never throws. When the current token is cancelled while it waits, nothing is removed.
void clearAllCaches() noexcept;

// Holds the process-wide lock of a folder under the models root for the life of the object. Locks of overlapping
// folders exclude each other: a folder excludes its ancestors and descendants held by other threads, so a sub-folder
// download, a load of the enclosing repository folder and a clear of the whole models root never interleave. Locks
// are re-entrant on one thread (a thread holding a folder may lock it, or anything inside or around it, again).
// Waiting is cancelled by the current token (CancellationError). Take the outermost folder first: two threads that
// each hold a folder and then want a common ancestor wait for each other. The hub's operations take it themselves.
// Across processes the same folder is held too: an advisory lock (flock) on the file ".<name>.sonavex-lock" beside
// it (there while held), so a second process downloading or loading into one storage root waits until the first is
// done: it logs that it waits and reports DownloadProgress(0, DownloadPhase::waiting()) once to `progressHandler`
// (the hub's operations pass theirs). Other processes are excluded from the very folder only, not from folders around
// or inside it.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder, const DownloadProgressHandler& progressHandler = {});
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Threads waiting for a folder lock right now, held by another thread or process (for tests that must know a
    // caller is blocked).
    static std::size_t waitingThreads();

private:
    std::string key_;
    int processLock_ = -1;  // the descriptor holding the lock file's flock, when this object took it
};

}  // namespace sonavex::ModelHub
