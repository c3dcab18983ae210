// Repository downloads, sub-folder downloads with files in parallel, small authenticated fetches, and the
// per-folder locks that serialise work on one repository folder.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/net/URL.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/TaskGroup.hpp"
#include "Sonavex/foundation/Progress.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/DownloadUtils.hpp"
#include "Sonavex/hub/FileDownloader.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelHubInternal.hpp"
#include "Sonavex/hub/ModelNames.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/StorageFull.hpp"

namespace sonavex::ModelHub {

namespace fs = std::filesystem;
using platform::net::URLRequest;
using platform::net::URLSession;

namespace {

bool hasPrefix(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

bool isBundlePath(const std::string& p) {
    return endsWith(p, ".mlmodelc") || endsWith(p, ".mlpackage") || contains(p, ".mlmodelc/") ||
           contains(p, ".mlpackage/");
}

// The path starts with a pattern, or a pattern continues the path as a folder.
bool leadsToPattern(const std::string& path, const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return hasPrefix(path, p) || hasPrefix(p, path + "/"); });
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes a session made for one call on every way out.
struct SessionScope {
    std::shared_ptr<URLSession> session;
    bool owned = false;
    ~SessionScope() {
        if (owned && session) session->finishTasksAndInvalidate();
    }
};

SessionScope listingSession(const std::optional<SessionConfiguration>& configuration) {
    if (configuration) return SessionScope{URLSession::make(*configuration), true};
    return SessionScope{session(), false};
}

// Every write of a download stays inside its folder: the local path must be a plain relative path.
fs::path destinationInside(const fs::path& folder, const std::string& localPath, const std::string& repositoryPath) {
    if (!platform::fs::isSafeRelativePath(localPath))
        throw DownloadError::invalidArtifact(repositoryPath, "unsafe path in the repository listing");
    fs::path destination = folder / localPath;
    if (!platform::fs::isWithin(folder, destination))
        throw DownloadError::invalidArtifact(repositoryPath, "path leaves the repository folder");
    return destination;
}

// The bytes still missing from the listed files: whole files with nothing at their destination, less what their
// partial files hold.
int64_t bytesStillNeeded(const std::vector<RemoteFile>& files, const std::vector<fs::path>& destinations) {
    int64_t needed = 0;
    for (size_t i = 0; i < files.size() && i < destinations.size(); ++i) {
        if (files[i].size <= 0 || DownloadUtils::itemExists(destinations[i])) continue;
        fs::path partial = destinations[i];
        partial += ".partial";
        needed += std::max<int64_t>(0, files[i].size - FileDownloader::fileSize(partial));
    }
    return needed;
}

// Runs the part of a download that writes into `folder`; a full device ends it with StorageFullError, which says
// how much is still missing. Everything written so far stays for the next run to resume.
template <class F>
void writingInto(const fs::path& folder, const std::vector<RemoteFile>& files,
                 const std::vector<fs::path>& destinations, F&& work) {
    try {
        work();
    } catch (const StorageFullError&) {
        throw;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!StorageFullError::isStorageFull(error)) throw;
        throw StorageFullError(folder, bytesStillNeeded(files, destinations), error);
    }
}

}  // namespace

bool offlineMode() { return HFClient::offlineMode(); }
void setOfflineMode(bool on) { HFClient::setOfflineMode(on); }
std::shared_ptr<URLSession> session() { return HFClient::session(); }
const AppLogger& logger() { return DownloadUtils::logger(); }

namespace {

// Every held folder lock: its folder (absolute, normalised), its owning thread and how often that thread took it.
struct FolderHold {
    std::string key;
    std::thread::id owner;
    int depth = 0;
};

struct FolderLocks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FolderHold> holds;
    std::size_t waiting = 0;
};

FolderLocks& folderLocks() {
    static FolderLocks locks;
    return locks;
}

std::string folderKey(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) resolved = fs::absolute(folder, ec);
    std::string key = (ec ? folder : resolved).lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// One folder is the other or lies inside it.
bool overlaps(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    if (longer.compare(0, shorter.size(), shorter) != 0) return false;
    return longer.size() == shorter.size() || shorter == "/" || longer[shorter.size()] == '/';
}

bool heldByOthers(const FolderLocks& locks, const std::string& key, std::thread::id self) {
    return std::any_of(locks.holds.begin(), locks.holds.end(),
                       [&](const FolderHold& h) { return h.owner != self && overlaps(h.key, key); });
}

// Counts a thread among the waiting for as long as it lives.
class Waiting {
public:
    explicit Waiting(FolderLocks& locks) : locks_(locks) {
        std::lock_guard l(locks_.mutex);
        ++locks_.waiting;
        locks_.changed.notify_all();
    }
    ~Waiting() {
        std::lock_guard l(locks_.mutex);
        --locks_.waiting;
        locks_.changed.notify_all();
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    FolderLocks& locks_;
};

// The lock file of the folder `key` (absolute, normalised): beside it, never inside, since a purge removes the folder
// while holding it. Nothing for a root.
std::optional<fs::path> lockFileOf(const std::string& key) {
    const fs::path folder(key);
    if (folder.filename().empty() || !folder.has_parent_path() || folder == folder.root_path()) return std::nullopt;
    return folder.parent_path() / ("." + folder.filename().string() + ".sonavex-lock");
}

// Takes the flock of the folder's lock file, waiting while another process holds it; returns its descriptor, or -1
// when no lock file can be had (the folder is a root, or its parent cannot be written): the in-process lock still
// holds then, and writing into the folder fails on its own. Cancelled by `token`. The holder removes the file when
// it lets go (see ~FolderLock), so a waiter that got the lock of a removed file tries again with the path's file.
// When it has to wait, it says so to `progressHandler` once, before it counts among the waiting threads.
int lockAcrossProcesses(const std::string& key, const platform::CancellationToken* token,
                        const DownloadProgressHandler& progressHandler) {
    const std::optional<fs::path> lockPath = lockFileOf(key);
    if (!lockPath) return -1;
    const fs::path& lockFile = *lockPath;
    std::error_code ec;
    fs::create_directories(lockFile.parent_path(), ec);
    std::optional<Waiting> waiting;
    // Polled rather than blocking, so that cancellation ends the wait.
    const platform::fs::LockFileHold hold = platform::fs::lockFile(lockFile, 0644, [&](bool first) {
        if (first) {
            DownloadUtils::logger().info("Another process is downloading or loading " + key +
                                         "; waiting until it is done");
            // The log is discarded: the operation's progress is where a person can see why nothing moves.
            if (progressHandler) progressHandler(DownloadProgress(0.0, DownloadPhase::waiting()));
            waiting.emplace(folderLocks());
        }
        if (token && token->isCancelled()) throw platform::CancellationError();
        if (token) {
            token->waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(25));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return true;
    });
    if (hold.error != 0)
        DownloadUtils::logger().warning("No lock across processes for " + key + ": " + std::strerror(hold.error));
    return hold.descriptor;
}

// Ends this thread's hold of `key` (one level of it).
void releaseHold(FolderLocks& locks, const std::string& key) {
    const auto self = std::this_thread::get_id();
    std::lock_guard l(locks.mutex);
    for (auto it = locks.holds.begin(); it != locks.holds.end(); ++it) {
        if (it->owner == self && it->key == key) {
            if (--it->depth == 0) locks.holds.erase(it);
            break;
        }
    }
    locks.changed.notify_all();
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder, const DownloadProgressHandler& progressHandler)
    : key_(folderKey(folder)) {
    FolderLocks& locks = folderLocks();
    const auto self = std::this_thread::get_id();
    const platform::CancellationToken* token = platform::currentCancellationToken();
    // Declared before the lock below, so it is undone after the lock is released.
    platform::CancellationRegistration wake(token, [&locks] {
        std::lock_guard l(locks.mutex);
        locks.changed.notify_all();
    });
    std::unique_lock l(locks.mutex);
    if (heldByOthers(locks, key_, self)) {
        ++locks.waiting;
        locks.changed.notify_all();
        locks.changed.wait(l, [&] { return !heldByOthers(locks, key_, self) || (token && token->isCancelled()); });
        --locks.waiting;
        locks.changed.notify_all();
        if (heldByOthers(locks, key_, self)) throw platform::CancellationError();
    }
    for (auto& hold : locks.holds) {
        if (hold.owner == self && hold.key == key_) {
            ++hold.depth;
            return;
        }
    }
    locks.holds.push_back({key_, self, 1});
    l.unlock();
    // The first hold of the folder on this thread takes it from other processes too.
    try {
        processLock_ = lockAcrossProcesses(key_, token, progressHandler);
    } catch (...) {
        releaseHold(locks, key_);
        throw;
    }
}

FolderLock::~FolderLock() {
    if (processLock_ >= 0) {
        // Removed while still locked, so the folder's parent keeps no lock file once nobody works in the folder.
        const auto lockFile = lockFileOf(key_);  // always there when a lock was taken
        platform::fs::releaseLockFile(lockFile.value_or(fs::path()), processLock_);
    }
    releaseHold(folderLocks(), key_);
}

std::size_t FolderLock::waitingThreads() {
    FolderLocks& locks = folderLocks();
    std::lock_guard l(locks.mutex);
    return locks.waiting;
}

HFTreeLister::IncludeRule repoIncludeRule(const std::optional<std::string>& subPath,
                                          const std::vector<std::string>& patterns) {
    return [subPath, patterns](const std::string& path, bool isDirectory) -> bool {
        if (isDirectory) {
            if (!subPath) return patterns.empty() || leadsToPattern(path, patterns);
            if (isBundlePath(path) && !patterns.empty()) {
                const std::string asFolder = path + "/";
                return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
                    return hasPrefix(asFolder, p) || hasPrefix(p, asFolder);
                });
            }
            return path == *subPath || hasPrefix(path, *subPath + "/") || leadsToPattern(path, patterns);
        }
        if (!subPath) {
            if (patterns.empty()) return true;
            bool matches = std::any_of(patterns.begin(), patterns.end(),
                                       [&](const std::string& p) { return hasPrefix(path, p) || p == path + "/"; });
            return matches || endsWith(path, ".json") || endsWith(path, ".txt");
        }
        if (!hasPrefix(path, *subPath + "/")) return false;
        if (patterns.empty()) return true;
        if (std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return hasPrefix(path, p); }))
            return true;
        return !isBundlePath(path) && (endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin"));
    };
}

namespace detail {

void downloadRepository(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler,
                        const std::optional<SessionConfiguration>& configuration) {
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + repo.folderName() + ")");
    SessionScope listing = listingSession(configuration);

    const fs::path repoFolder = directory / repo.folderName();
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const std::optional<std::string>& subPath = repo.subPath();
    std::set<std::string> required =
        ModelNames::getRequiredModelNames(repo, variant ? std::optional<std::string_view>(*variant) : std::nullopt);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    std::vector<std::string> patterns;
    for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    if (progressHandler) progressHandler(DownloadProgress(0.0, DownloadPhase::listing()));

    auto fetch = HFTreeLister::fetch(listing.session);
    std::vector<RemoteFile> files = HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""),
                                                           repoIncludeRule(subPath, patterns), fetch);
    if (subPath) {
        // Side files that live at the repository root rather than in the variant folder.
        std::set<std::string> listedNames;
        for (const auto& f : files) listedNames.insert(lastComponent(f.path));
        std::set<std::string> missing;
        for (const auto& name : required)
            if (!endsWith(name, ".mlmodelc") && !endsWith(name, ".mlpackage") &&
                !listedNames.count(lastComponent(name)))
                missing.insert(name);
        if (!missing.empty()) {
            auto rootFiles = HFTreeLister::listTree(
                repo.remotePath(), revision, "",
                [missing](const std::string& path, bool isDirectory) {
                    return !isDirectory && missing.count(lastComponent(path)) > 0;
                },
                fetch);
            files.insert(files.end(), rootFiles.begin(), rootFiles.end());
        }
    }

    std::vector<fs::path> destinations;
    for (const auto& file : files) {
        std::string localPath = file.path;
        if (subPath && hasPrefix(localPath, *subPath + "/")) localPath = localPath.substr(subPath->size() + 1);
        destinations.push_back(destinationInside(repoFolder, localPath, file.path));
    }

    int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += std::max<int64_t>(0, f.size);
    int64_t bytesDone = 0;
    const int n = static_cast<int>(files.size());
    const ProgressReporter reporter{progressHandler, 0.5};

    writingInto(repoFolder, files, destinations, [&] {
        ModelCache::prepareForDownload(repoFolder, revision);
        // Until every file is in and checked, the required items count as incomplete, however whole they look.
        ModelCache::recordDownloadStarted(repoFolder, required);

        for (int i = 0; i < n; ++i) {
            const RemoteFile& file = files[static_cast<size_t>(i)];
            const fs::path& destination = destinations[static_cast<size_t>(i)];
            fs::path partial = destination;
            partial += ".partial";

            if (DownloadUtils::itemExists(destination)) {
                bytesDone += std::max<int64_t>(0, file.size);
                continue;
            }
            ModelCache::createDirectoryRobustly(destination.parent_path(), directory);
            if (file.size == 0) {
                platform::fs::writeFile(destination, "");
                continue;
            }
            const std::string url =
                ModelRegistry::resolveModel(repo.remotePath(), platform::net::percentEncodePath(file.path), revision);
            URLRequest request(url, config.timeout);
            HFClient::authorize(request);
            LiveBytesCallback onProgress;
            if (progressHandler) onProgress = reporter.liveBytesCallback(bytesDone, totalBytes, i, n);
            fs::path completed =
                FileDownloader::download(request, file.path, file.size, partial, onProgress, 4, 1.0, config, configuration);
            std::error_code ec;
            fs::remove_all(destination, ec);
            platform::fs::moveNoReplace(completed, destination);

            bytesDone += std::max<int64_t>(0, file.size);
            double f = totalBytes < 1 ? static_cast<double>(i + 1) / n : static_cast<double>(bytesDone) / totalBytes;
            f = std::min(f, 1.0);
            if (progressHandler) progressHandler(DownloadProgress(0.5 * f, DownloadPhase::downloading(i + 1, n)));
        }

        ModelCache::verifyModelsPresent(repoFolder, required);
        ModelCache::recordDownloadVerified(repoFolder, required);
    });
}

}  // namespace detail

void download(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler,
              const std::optional<SessionConfiguration>& configuration) {
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + repo.folderName() + ")");
    FolderLock lock(directory / repo.folderName(), progressHandler);
    detail::downloadRepository(repo, directory, variant, additionalModelNames, config, progressHandler, configuration);
}

void download(Repo repo, const Subdirectory& subdirectory, const fs::path& to, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler, const std::function<bool(const std::string&)>& shouldSkip,
              const std::optional<SessionConfiguration>& configuration) {
    const std::string label = "download(" + repo.folderName() + "/" + subdirectory.path + ")";
    if (offlineMode()) throw DownloadError::networkDisabled(label);
    if (!platform::fs::isSafeRelativePath(subdirectory.path))
        throw DownloadError::invalidArtifact(subdirectory.path, "unsafe sub-folder");
    const fs::path target = to / subdirectory.path;
    FolderLock lock(target, progressHandler);
    SessionScope listing = listingSession(configuration);
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());

    if (progressHandler) progressHandler(DownloadProgress(0.0, DownloadPhase::listing()));
    std::vector<RemoteFile> files = HFTreeLister::listTree(
        repo.remotePath(), revision, subdirectory.path,
        [&shouldSkip](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); },
        HFTreeLister::fetch(listing.session));

    const int n = static_cast<int>(files.size());
    int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += std::max<int64_t>(0, f.size);
    if (progressHandler) progressHandler(DownloadProgress(n > 0 ? 0.0 : 1.0, DownloadPhase::downloading(0, n)));
    // Every file must land inside the target folder, whatever the listing says.
    std::vector<fs::path> destinations;
    for (const auto& f : files) {
        fs::path destination = destinationInside(to, f.path, f.path);
        if (!platform::fs::isWithin(target, destination))
            throw DownloadError::invalidArtifact(f.path, "path outside the requested folder");
        destinations.push_back(std::move(destination));
    }

    writingInto(target, files, destinations, [&] {
        ModelCache::prepareForDownload(target, revision);
        if (n == 0) {
            ModelCache::recordDownloadVerified(target, {"."});
            return;
        }
        // The folder counts as incomplete until every listed file is in.
        ModelCache::recordDownloadStarted(target, {"."});

        ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, n);
        const int limit = std::min(n, std::max(1, config.maxConcurrentFiles));

        // Files start in listing order; the first failure cancels the others, which are awaited.
        platform::TaskGroup group(static_cast<std::size_t>(limit));
        for (int i = 0; i < n; ++i) {
            group.add([&, i] {
                const RemoteFile& file = files[static_cast<size_t>(i)];
                LiveBytesCallback onBytes;
                if (file.size > 0 && progressHandler) onBytes = progress.liveBytesCallback(i);
                FileDownloader::ensure(file, repo.remotePath(), destinations[static_cast<size_t>(i)], revision, false,
                                       config, configuration, onBytes, to);
                progress.completeFile(i, file.size);
            });
        }
        group.wait();
        ModelCache::recordDownloadVerified(target, {"."});
    });
}

std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff);
}

URLSession::DataResult fetchWithAuth(const std::string& url) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    URLRequest request(url, 1800);
    HFClient::authorize(request);
    return session()->data(request);
}

}  // namespace sonavex::ModelHub
