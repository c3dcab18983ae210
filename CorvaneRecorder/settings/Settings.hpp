#pragma once
// The application's settings store (the user's preferences): typed reads and writes by
// key. The standard store is a JSON file under the XDG config folder; tests use the in-memory store.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "CorvaneRecorder/core/Core.hpp"

namespace corvane {

/// One stored value: a text, a Boolean, an integer or a number.
using SettingValue = std::variant<std::string, bool, long long, double>;

class Settings {
public:
    virtual ~Settings() = default;

    /// The stored value under `key`, of whatever type it has.
    virtual std::optional<SettingValue> value(const std::string& key) const = 0;
    /// Stores `value` under `key`, or removes the key when it is empty.
    virtual void setValue(const std::string& key, std::optional<SettingValue> value) = 0;
    /// Saves the values kept in memory after a save failed (the application calls it when it quits). True when
    /// nothing is left unsaved; a failure is reported as for any save. Stores that keep nothing do nothing.
    virtual bool saveKeptValues() { return true; }

    /// The text under `key`; no value when absent or not a text.
    std::optional<std::string> string(const std::string& key) const;
    /// The Boolean under `key`; false when absent or not a Boolean.
    bool boolean(const std::string& key) const;
    /// The integer under `key`; no value when absent or not a number with an integral value.
    std::optional<long long> integer(const std::string& key) const;
    /// The number under `key`; no value when absent or not a number.
    std::optional<double> number(const std::string& key) const;
    bool contains(const std::string& key) const { return value(key).has_value(); }

    void setString(const std::string& key, const std::string& v) { setValue(key, SettingValue(v)); }
    void setBoolean(const std::string& key, bool v) { setValue(key, SettingValue(v)); }
    void setInteger(const std::string& key, long long v) { setValue(key, SettingValue(v)); }
    void setNumber(const std::string& key, double v) { setValue(key, SettingValue(v)); }
    void remove(const std::string& key) { setValue(key, std::nullopt); }

    /// Told (after the store's lock is released) when a value could not be saved: the key and the reason. The value
    /// still applies in this process; the store never throws for a failed save.
    using SaveFailureHandler = std::function<void(const std::string& key, const std::string& reason)>;
    void setSaveFailureHandler(SaveFailureHandler handler);
    /// Told (after the store's lock is released) when a settings file that could not be read was moved aside, with
    /// the path it now has.
    using MovedAsideHandler = std::function<void(const std::filesystem::path& aside)>;
    void setMovedAsideHandler(MovedAsideHandler handler);

    /// The application's standard store: "settings.json" in `$XDG_CONFIG_HOME/corvane/`, the folder found at each
    /// access.
    static Settings& standard();

    // Named suites.
    /// A named suite of its own, apart from the user's preferences: the file "<name>.json" in
    /// `$XDG_CONFIG_HOME/corvane/suites/` (the folder is made on the first write). Throws `CorvaneError::unavailable`
    /// for a name that is not one safe path component.
    static std::unique_ptr<Settings> suite(const std::string& name);
    /// Deletes the suite's file and nothing else; nothing happens when there is none. Throws like `suite` for an
    /// unsafe name and `platform::Error` when the file cannot be removed.
    static void removePersistentDomain(const std::string& name);
    /// Where the suite's file lives (the name unchecked).
    static std::filesystem::path suitePath(const std::string& name);

protected:
    void reportSaveFailure(const std::string& key, const std::string& reason) const;
    void reportMovedAside(const std::filesystem::path& aside) const;

private:
    mutable std::mutex handlerMutex_;
    SaveFailureHandler saveFailureHandler_;
    MovedAsideHandler movedAsideHandler_;
};

/// Settings kept in one JSON object file, replaced whole (temporary file and rename) on every write, so that another
/// process or an editor always sees one consistent file. Reads use the last parsed copy while the file's identity,
/// size and times are unchanged. A write re-reads the file and replaces it while holding an exclusive lock on the
/// file's lock file (`saveLockPath`), so that two processes sharing the file lose no update. The lock is never on the
/// folder itself: the single-instance lock holds one on the storage root, which may be the settings folder.
/// Only a missing file is empty. A file that is not a regular file, is larger than `maximumFileBytes` or is not a
/// JSON object reads as empty, and the first write moves it aside to "<name>.unreadable" (then "<name>.unreadable-2"
/// and so on, never replacing an earlier one) instead of overwriting it. A file that exists but cannot be read (no
/// access, an I/O error) is never replaced: the write fails.
/// A settings file that is a symbolic link stays one: the save replaces the link's target in the target's folder.
/// The store's mutex is never held while a save waits for the save lock or writes.
/// A write that fails (unreadable file, read-only or full file system, the lock file locked by another process for
/// longer than `folderLockWait`, values too large for the file) is logged and reported to the save-failure
/// handler; the value is kept in memory, reads return it, and every later write (or `saveKeptValues`) tries to save
/// it again with its own value.
class JsonFileSettings final : public Settings {
public:
    using PathProvider = std::function<std::filesystem::path()>;

    explicit JsonFileSettings(std::filesystem::path path);
    explicit JsonFileSettings(PathProvider provider);

    std::optional<SettingValue> value(const std::string& key) const override;
    void setValue(const std::string& key, std::optional<SettingValue> value) override;
    bool saveKeptValues() override;

    std::filesystem::path path() const { return provider_(); }
    /// The file a save of `file` locks: ".<name>.lock" beside it, made by the save and removed by it while still
    /// locked, so that none stays behind.
    static std::filesystem::path saveLockPath(const std::filesystem::path& file);

    /// Settings files are a few kilobytes; a larger one is not ours. A save never writes a larger file: it writes
    /// compactly when only that fits, and otherwise fails (the values apply in memory).
    static constexpr std::uintmax_t maximumFileBytes = 1 << 20;
    /// How long a save waits for another process's lock on the settings file before it fails (the values apply
    /// in memory and the next save tries again): long enough for another recorder's save, short enough that a
    /// click on the main thread never stalls visibly.
    static constexpr std::chrono::milliseconds folderLockWait{250};

    /// What identifies one version of the file: a changed file has another inode (the atomic replace), size or time.
    struct Stamp {
        std::filesystem::path path;
        unsigned long long device = 0, inode = 0;
        long long size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0,
                  changedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    // Saves every kept value; a failure is reported under `key`. True when the file was written.
    bool save(const std::string& key);

    PathProvider provider_;
    mutable std::mutex mutex_;
    // Values (or removals) not yet saved, by key; the generation tells a value set again during a save from the
    // one that save wrote.
    struct Unsaved {
        std::optional<SettingValue> value;
        unsigned long long generation = 0;
    };
    std::map<std::string, Unsaved> unsaved_;
    unsigned long long generation_ = 0;
    // The last parsed file and the version it came from (none: no copy, read again).
    mutable std::optional<Stamp> cachedStamp_;
    mutable std::map<std::string, SettingValue> cached_;
};

/// Settings held in memory, for tests.
class MemorySettings final : public Settings {
public:
    std::optional<SettingValue> value(const std::string& key) const override;
    void setValue(const std::string& key, std::optional<SettingValue> value) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SettingValue> values_;
};

/// The saved transcription mode: `frontier` only when "transcriptionMode" holds exactly "frontier".
TranscriptionMode loadTranscriptionMode(const Settings& settings);

}  // namespace corvane
