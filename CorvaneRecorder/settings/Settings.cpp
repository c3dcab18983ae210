#include "CorvaneRecorder/settings/Settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"

namespace corvane {
namespace fs = std::filesystem;

std::optional<std::string> Settings::string(const std::string& key) const {
    const auto v = value(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

bool Settings::boolean(const std::string& key) const {
    const auto v = value(key);
    return v && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

std::optional<long long> Settings::integer(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (std::holds_alternative<long long>(*v)) return std::get<long long>(*v);
    if (std::holds_alternative<double>(*v)) {
        const double d = std::get<double>(*v);
        // Only integral values that survive the conversion exactly.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.0e18 && d <= 9.0e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<double> Settings::number(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (std::holds_alternative<double>(*v)) return std::get<double>(*v);
    if (std::holds_alternative<long long>(*v)) return static_cast<double>(std::get<long long>(*v));
    return std::nullopt;
}

void Settings::setSaveFailureHandler(SaveFailureHandler handler) {
    std::lock_guard lock(handlerMutex_);
    saveFailureHandler_ = std::move(handler);
}

void Settings::reportSaveFailure(const std::string& key, const std::string& reason) const {
    // Standard error is the log: standard output is the host pipe.
    std::fprintf(stderr, "corvane: setting \"%s\" could not be saved: %s\n", key.c_str(), reason.c_str());
    SaveFailureHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = saveFailureHandler_;
    }
    if (handler) handler(key, reason);
}

void Settings::setMovedAsideHandler(MovedAsideHandler handler) {
    std::lock_guard lock(handlerMutex_);
    movedAsideHandler_ = std::move(handler);
}

void Settings::reportMovedAside(const std::filesystem::path& aside) const {
    std::fprintf(stderr, "corvane: an unreadable settings file was moved aside to %s\n", aside.c_str());
    MovedAsideHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = movedAsideHandler_;
    }
    if (handler) handler(aside);
}

Settings& Settings::standard() {
    static JsonFileSettings settings(
        [] { return platform::paths::configHome() / "corvane" / "settings.json"; });
    return settings;
}

namespace {

using Stamp = JsonFileSettings::Stamp;

enum class FileState {
    absent,    // no file (only "not found" means this)
    object,    // a JSON object
    unusable,  // there, but not a settings file: not regular, too large or not a JSON object
    failed,    // there, but it could not be read: it must be left as it is
};

struct Loaded {
    nlohmann::json object = nlohmann::json::object();
    FileState state = FileState::absent;
    int error = 0;  // errno when failed
    Stamp stamp;
};

bool meansAbsent(int error) { return error == ENOENT || error == ENOTDIR; }

Stamp stampOf(const fs::path& path, const struct stat& info) {
    Stamp stamp;
    stamp.path = path;
    stamp.device = static_cast<unsigned long long>(info.st_dev);
    stamp.inode = static_cast<unsigned long long>(info.st_ino);
    stamp.size = static_cast<long long>(info.st_size);
    stamp.modifiedSeconds = info.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
    stamp.changedSeconds = info.st_ctim.tv_sec;
    stamp.changedNanoseconds = info.st_ctim.tv_nsec;
    return stamp;
}

// The stamp of what is at `path` now; absent (an empty stamp with the path) or failed without one.
Loaded look(const fs::path& path) {
    Loaded seen;
    seen.stamp.path = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        seen.error = errno;
        seen.state = meansAbsent(seen.error) ? FileState::absent : FileState::failed;
        return seen;
    }
    seen.stamp = stampOf(path, info);
    seen.state = S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= JsonFileSettings::maximumFileBytes
                     ? FileState::object
                     : FileState::unusable;
    return seen;
}

Loaded load(const fs::path& path) {
    Loaded loaded = look(path);
    // A FIFO or a device is never opened: it could block or never end.
    if (loaded.state != FileState::object) return loaded;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        loaded.error = errno;
        loaded.state = meansAbsent(loaded.error) ? FileState::absent : FileState::failed;
        return loaded;
    }
    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        loaded.error = errno;
        loaded.state = FileState::failed;
    } else if (!S_ISREG(info.st_mode) ||
               static_cast<std::uintmax_t>(info.st_size) > JsonFileSettings::maximumFileBytes) {
        loaded.state = FileState::unusable;  // replaced between the look and the open
    } else {
        loaded.stamp = stampOf(path, info);
        char chunk[65536];
        while (true) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                loaded.error = errno;
                loaded.state = FileState::failed;
                break;
            }
            if (n == 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
            if (bytes.size() > JsonFileSettings::maximumFileBytes) {
                loaded.state = FileState::unusable;  // grew while being read
                break;
            }
        }
    }
    ::close(fd);
    if (loaded.state != FileState::object) return loaded;
    nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        loaded.object = std::move(parsed);
    } else {
        loaded.state = FileState::unusable;
    }
    return loaded;
}

std::optional<SettingValue> fromJson(const nlohmann::json& v) {
    if (v.is_string()) return SettingValue(v.get<std::string>());
    if (v.is_boolean()) return SettingValue(v.get<bool>());
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<unsigned long long>() > LLONG_MAX))
        return SettingValue(v.get<long long>());
    if (v.is_number()) return SettingValue(v.get<double>());
    return std::nullopt;
}

nlohmann::json toJson(const SettingValue& v) {
    return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

// Why a save failed, in words for the person at the machine.
std::string plainReason(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return "the disk is full";
        case EROFS:
            return "the disk is read-only";
        case EACCES:
        case EPERM:
            return "Corvane is not allowed to change the settings file or its folder";
        case ENOTDIR:
        case EEXIST:
            return "something else is in the way of the settings folder";
        default:
            return std::string("the settings file could not be written (") + std::strerror(error) + ")";
    }
}

// Holds an exclusive lock on the settings file's lock file for one read-change-write. Never a lock on the folder:
// the single-instance lock holds one on the storage root, which a user may make the settings folder too, and the
// recorder's own saves would then wait on it. Without the lock (a file system that has none, or a folder where the
// lock file cannot be made) the write goes on unguarded, as before. Another process may hold the lock for as long as
// it likes, so the wait is bounded: polled without blocking, every millisecond (a writer that saves again at once
// leaves the lock free only briefly), for at most `JsonFileSettings::folderLockWait`. The holder removes the lock
// file while still holding it (`platform::fs::lockFile`, as the hub's folder locks do).
class SaveLock {
public:
    explicit SaveLock(fs::path lockFile) : path_(std::move(lockFile)) {
        const auto deadline = std::chrono::steady_clock::now() + JsonFileSettings::folderLockWait;
        const auto hold = platform::fs::lockFile(path_, 0600, [&](bool) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        });
        fd_ = hold.descriptor;  // none (and not held elsewhere): unguarded
        held_ = hold.heldElsewhere;
    }
    ~SaveLock() { platform::fs::releaseLockFile(path_, fd_); }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

    /// Another process still held the lock when the wait ended.
    bool heldElsewhere() const { return held_; }

private:
    fs::path path_;
    int fd_ = -1;
    bool held_ = false;
};

// The file a save replaces: the target of a settings file that is a symbolic link (a dotfiles folder), so that
// the link stays and its target gets the values; the path itself otherwise. A link that cannot be resolved is
// left to the write, which then fails or replaces it as for any other path.
fs::path writeTarget(const fs::path& file) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(file, error))) return file;
    const fs::path target = fs::weakly_canonical(file, error);
    return error ? file : target;
}

// The file's bytes as saved: indented for a person to read, compact when only that fits under the read bound;
// none when even that does not fit, as a larger file would be refused on the next start.
std::optional<std::string> savedBytes(const nlohmann::json& object) {
    for (const int indent : {2, -1}) {
        std::string bytes = object.dump(indent) + "\n";
        if (bytes.size() <= JsonFileSettings::maximumFileBytes) return bytes;
    }
    return std::nullopt;
}

// Moves an unusable settings file to the first free "<name>.unreadable", "<name>.unreadable-2", ... name; throws
// when it cannot be moved, so that it is never overwritten.
fs::path moveAside(const fs::path& file) {
    for (int n = 1;; ++n) {
        fs::path aside = file;
        aside += n == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
        try {
            platform::fs::moveNoReplace(file, aside);
            return aside;
        } catch (const platform::Error& e) {
            if (e.code() != EEXIST || n >= 1000) throw;
        }
    }
}

}  // namespace

JsonFileSettings::JsonFileSettings(fs::path path) : provider_([path = std::move(path)] { return path; }) {}
JsonFileSettings::JsonFileSettings(PathProvider provider) : provider_(std::move(provider)) {}

std::optional<SettingValue> JsonFileSettings::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (const auto kept = unsaved_.find(key); kept != unsaved_.end()) return kept->second.value;
    const fs::path file = path();
    const Loaded seen = look(file);
    if (!cachedStamp_ || !(*cachedStamp_ == seen.stamp) || seen.state == FileState::failed) {
        const Loaded loaded = load(file);
        // A file that cannot be read now keeps what was read last; it is tried again on the next read.
        if (loaded.state != FileState::failed) {
            cached_.clear();
            for (const auto& [k, v] : loaded.object.items()) {
                if (auto converted = fromJson(v)) cached_.emplace(k, std::move(*converted));
            }
            cachedStamp_ = loaded.stamp;
        }
    }
    const auto it = cached_.find(key);
    if (it == cached_.end()) return std::nullopt;
    return it->second;
}

fs::path JsonFileSettings::saveLockPath(const fs::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".lock");
}

void JsonFileSettings::setValue(const std::string& key, std::optional<SettingValue> value) {
    {
        std::lock_guard lock(mutex_);
        unsaved_[key] = Unsaved{std::move(value), ++generation_};
    }
    save(key);
}

bool JsonFileSettings::saveKeptValues() {
    std::string key;
    {
        std::lock_guard lock(mutex_);
        if (unsaved_.empty()) return true;
        key = unsaved_.begin()->first;
    }
    return save(key);
}

bool JsonFileSettings::save(const std::string& key) {
    const fs::path file = path();
    // The store's mutex is not held from here until the file is written: readers never wait on another process's
    // lock or on the disk. This process's saves take turns on one mutex, whatever store they go through, so that
    // they never meet each other's save lock (a thread waiting there on a sibling would give up and blame another
    // program); the save lock orders them with other processes'.
    std::string failure;
    std::optional<fs::path> aside;
    try {
        std::error_code ignored;
        fs::create_directories(file.parent_path(), ignored);
        static std::mutex processSaves;
        const std::lock_guard turn(processSaves);
        // Another process sharing the file writes under the same lock: its change is read here, not lost.
        const SaveLock saveLock(saveLockPath(file));
        if (saveLock.heldElsewhere()) {
            failure = "another program kept the settings folder locked";
        } else {
            std::map<std::string, Unsaved> saving;
            {
                std::lock_guard lock(mutex_);
                saving = unsaved_;
            }
            Loaded loaded = load(file);
            if (loaded.state == FileState::failed) {
                // Whatever it holds is the user's: it is not replaced by a file with only this process's values.
                failure = "the settings file could not be read (" + std::string(std::strerror(loaded.error)) +
                          ") and was left as it is";
            } else {
                for (const auto& [k, v] : saving) {
                    if (v.value) {
                        loaded.object[k] = toJson(*v.value);
                    } else {
                        loaded.object.erase(k);
                    }
                }
                const auto bytes = savedBytes(loaded.object);
                if (!bytes) {
                    failure = "the settings would be larger than Corvane reads back (1 MiB)";
                } else {
                    // Keep what was there: a hand-edited file with a typo must not vanish on the next write.
                    if (loaded.state == FileState::unusable) aside = moveAside(file);
                    platform::fs::atomicWrite(aside ? file : writeTarget(file), *bytes);
                    std::lock_guard lock(mutex_);
                    // A value set again meanwhile is newer than what was written: it stays to be saved.
                    for (const auto& [k, v] : saving) {
                        const auto now = unsaved_.find(k);
                        if (now != unsaved_.end() && now->second.generation == v.generation) unsaved_.erase(now);
                    }
                    cachedStamp_.reset();
                }
            }
        }
    } catch (const platform::Error& e) {
        failure = plainReason(static_cast<int>(e.code()));
    } catch (const std::exception& e) {
        failure = *e.what() != '\0' ? e.what() : "the settings file could not be written";
    }
    if (aside) reportMovedAside(*aside);
    if (!failure.empty()) reportSaveFailure(key, failure);
    return failure.empty();
}

std::optional<SettingValue> MemorySettings::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemorySettings::setValue(const std::string& key, std::optional<SettingValue> value) {
    std::lock_guard lock(mutex_);
    if (value) {
        values_[key] = std::move(*value);
    } else {
        values_.erase(key);
    }
}

TranscriptionMode loadTranscriptionMode(const Settings& settings) {
    return settings.string("transcriptionMode") == "frontier" ? TranscriptionMode::frontier
                                                               : TranscriptionMode::standard;
}

}  // namespace corvane
