#include "CorvaneRecorder/settings/Settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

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

// Holds an exclusive lock on the settings folder for one read-change-write. Without the lock (a file system that
// has none) the write goes on unguarded, as before.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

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
    if (const auto kept = unsaved_.find(key); kept != unsaved_.end()) return kept->second;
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

void JsonFileSettings::setValue(const std::string& key, std::optional<SettingValue> value) {
    std::string failure;
    std::optional<fs::path> aside;
    {
        std::lock_guard lock(mutex_);
        unsaved_[key] = std::move(value);
        const fs::path file = path();
        try {
            std::error_code ignored;
            fs::create_directories(file.parent_path(), ignored);
            // Another process sharing the file writes under the same lock: its change is read here, not lost.
            const FolderLock folderLock(file.parent_path());
            Loaded loaded = load(file);
            if (loaded.state == FileState::failed) {
                // Whatever it holds is the user's: it is not replaced by a file with only this process's values.
                failure = "the settings file could not be read (" + std::string(std::strerror(loaded.error)) +
                          ") and was left as it is";
            } else {
                // Keep what was there: a hand-edited file with a typo must not vanish on the next write.
                if (loaded.state == FileState::unusable) aside = moveAside(file);
                for (const auto& [k, v] : unsaved_) {
                    if (v) {
                        loaded.object[k] = toJson(*v);
                    } else {
                        loaded.object.erase(k);
                    }
                }
                platform::fs::atomicWrite(file, loaded.object.dump(2) + "\n");
                unsaved_.clear();
                cachedStamp_.reset();
            }
        } catch (const platform::Error& e) {
            failure = plainReason(static_cast<int>(e.code()));
        } catch (const std::exception& e) {
            failure = *e.what() != '\0' ? e.what() : "the settings file could not be written";
        }
    }
    if (aside) reportMovedAside(*aside);
    if (!failure.empty()) reportSaveFailure(key, failure);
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
