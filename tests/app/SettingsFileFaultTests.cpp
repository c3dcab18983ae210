// The settings file under faults: a file that cannot be read is never replaced, files that are not settings are
// moved aside without replacing earlier ones, two processes sharing the file lose no update, a save never waits on
// the single-instance lock, values a save gave up on are saved later, reads parse the file once while it is
// unchanged, and killed writes leave no temporary files for good.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/host/InstanceLock.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/SettingsSaveLock.hpp"

using namespace corvane;
namespace stdfs = std::filesystem;

namespace settings_faults {

// Runs `body` in a child process and returns its exit status (-1 when it did not exit normally).
int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> namesIn(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void makeOld(const stdfs::path& file) {
    const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace settings_faults

// A settings file that is there but cannot be opened keeps every byte: the save fails and is reported, the value
// still applies in this process. The file left by a run under another user is read by an unprivileged child (root
// reads every file); a link that loops cannot be opened by anyone.
TEST(SettingsFaults, AFileThatCannotBeOpenedIsNeverReplaced) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path file = dir.path() / "settings.json";
    const std::string original = "{\"darkMode\": true, \"meetingShortcut\": \"controlOptionR\"}";

    platform::fs::writeFile(file, original);
    ::chmod(file.c_str(), 0600);
    ::chmod(dir.path().c_str(), 0777);
    const int status = settings_faults::inChild([&] {
        if (::geteuid() == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 10;
        } else if (::chmod(file.c_str(), 0) != 0) {
            return 11;
        }
        JsonFileSettings settings(file);
        std::string reason;
        settings.setSaveFailureHandler([&](const std::string&, const std::string& why) { reason = why; });
        settings.setBoolean("keepAboveApps", true);
        if (reason.empty()) return 1;                      // the save claimed success
        if (!settings.boolean("keepAboveApps")) return 2;  // the value no longer applies
        return 0;
    });
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(platform::fs::readFile(file), original);

    const stdfs::path loop = dir.path() / "loop.json";
    stdfs::create_symlink(loop.filename(), loop);
    JsonFileSettings looping(loop);
    int failures = 0;
    looping.setSaveFailureHandler([&](const std::string&, const std::string&) { ++failures; });
    looping.setBoolean("darkMode", false);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(stdfs::is_symlink(loop));
    EXPECT_EQ(stdfs::read_symlink(loop), loop.filename());
    EXPECT_FALSE(looping.boolean("darkMode"));
    EXPECT_TRUE(looping.contains("darkMode"));
}

// What is no settings file reads as empty at once and is moved aside by the first write, never opened for reading
// (a FIFO would block, /dev/zero never ends) and never replaced in place.
TEST(SettingsFaults, WhatIsNoSettingsFileIsMovedAsideByTheFirstWrite) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> make;
    };
    const Case cases[] = {
        {"a FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }},
        {"a folder", [](const stdfs::path& p) { stdfs::create_directory(p); }},
        {"a JSON object past the size bound",
         [](const stdfs::path& p) {
             platform::fs::writeFile(p, "{\"darkMode\": true" + std::string(JsonFileSettings::maximumFileBytes, ' ') +
                                            "}");
         }},
        {"not JSON", [](const stdfs::path& p) { platform::fs::writeFile(p, "{\"darkMode\": tru"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fs::TemporaryDirectory dir("corvane-settings");
        const stdfs::path file = dir.path() / "settings.json";
        c.make(file);
        JsonFileSettings settings(file);
        std::vector<stdfs::path> moved;
        settings.setMovedAsideHandler([&](const stdfs::path& aside) { moved.push_back(aside); });
        EXPECT_FALSE(settings.contains("darkMode"));
        settings.setBoolean("keepAboveApps", true);
        EXPECT_EQ(moved, std::vector<stdfs::path>{dir.path() / "settings.json.unreadable"});
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(file)));
        JsonFileSettings reopened(file);
        EXPECT_TRUE(reopened.boolean("keepAboveApps"));
        EXPECT_FALSE(reopened.contains("darkMode"));
    }
}

// A second unreadable file goes to a numbered name: both copies stay, and each move is told.
TEST(SettingsFaults, EveryUnreadableCopyIsKept) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path file = dir.path() / "settings.json";
    JsonFileSettings settings(file);
    std::vector<stdfs::path> moved;
    settings.setMovedAsideHandler([&](const stdfs::path& aside) { moved.push_back(aside); });
    for (const char* text : {"first typo {", "second typo {", "third typo {"}) {
        platform::fs::writeFile(file, text);
        settings.setBoolean("darkMode", true);
    }
    EXPECT_EQ(platform::fs::readFile(dir.path() / "settings.json.unreadable"), "first typo {");
    EXPECT_EQ(platform::fs::readFile(dir.path() / "settings.json.unreadable-2"), "second typo {");
    EXPECT_EQ(platform::fs::readFile(dir.path() / "settings.json.unreadable-3"), "third typo {");
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_TRUE(JsonFileSettings(file).boolean("darkMode"));
}

// Two processes writing different keys of one file at the same time: every key of both arrives. A save may give
// up while the other process holds the lock (on a loaded machine too); each process then saves what it kept until a
// save succeeds, as a quit does. Each one's last setter surely gives up here (this process holds the lock meanwhile),
// so no key arrives by luck.
TEST(SettingsFaults, TwoProcessesSharingTheFileLoseNoUpdate) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path file = dir.path() / "settings.json";
    constexpr int perProcess = 60;
    int toParent[2], toChildren[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChildren), 0);
    const auto key = [](int process, int i) { return std::string(1, char('a' + process)) + std::to_string(i); };
    pid_t children[2];
    for (int n = 0; n < 2; ++n) {
        children[n] = ::fork();
        if (children[n] == 0) {
            ::close(toParent[0]);
            ::close(toChildren[1]);
            JsonFileSettings settings(file);
            bool lastGaveUp = false;
            settings.setSaveFailureHandler([&](const std::string& k, const std::string&) {
                if (k == key(n, perProcess - 1)) lastGaveUp = true;
            });
            for (int i = 0; i < perProcess - 1; ++i) settings.setInteger(key(n, i), i);
            char byte = 'r';
            if (::write(toParent[1], &byte, 1) != 1 || ::read(toChildren[0], &byte, 1) != 1) ::_exit(10);
            settings.setInteger(key(n, perProcess - 1), perProcess - 1);
            if (::write(toParent[1], &byte, 1) != 1) ::_exit(11);
            if (!lastGaveUp) ::_exit(12);
            for (int attempt = 0; !settings.saveKeptValues(); ++attempt)
                if (attempt == 1000) ::_exit(13);
            ::_exit(0);
        }
    }
    ::close(toParent[1]);
    ::close(toChildren[0]);
    // One byte from each child; a child that died before writing ends the wait (at most a minute: a safety net, not
    // a measure).
    const auto readFromChildren = [&] {
        char bytes[2];
        for (std::size_t got = 0; got < sizeof bytes;) {
            pollfd ready{toParent[0], POLLIN, 0};
            if (::poll(&ready, 1, 60000) != 1) return false;
            const ssize_t n = ::read(toParent[0], bytes + got, sizeof bytes - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    // Both children are between saves: the lock is free and stays with this process until both last saves ended.
    if (readFromChildren()) {
        testsupport::HeldSaveLock held(file);
        EXPECT_EQ(::write(toChildren[1], "gg", 2), 2);
        EXPECT_TRUE(readFromChildren());
    } else {
        ADD_FAILURE() << "a child ended before its last save";
    }
    // A child still waiting for its turn reads the end of the pipe and stops.
    ::close(toChildren[1]);
    ::close(toParent[0]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    JsonFileSettings settings(file);
    int found = 0;
    for (int n = 0; n < 2; ++n)
        for (int i = 0; i < perProcess; ++i) found += settings.integer(key(n, i)) == i ? 1 : 0;
    EXPECT_EQ(found, 2 * perProcess);
    EXPECT_EQ(settings_faults::namesIn(dir.path()), std::vector<std::string>{"settings.json"});
}

// The single-instance lock and a save never meet, wherever the storage root and the settings folder are: a save in
// the process that holds the instance lock succeeds at once, a recorder starts while a save holds its lock, and a
// second recorder is still refused.
TEST(SettingsFaults, ASaveNeverMeetsTheSingleInstanceLock) {
    struct Case {
        const char* name;
        stdfs::path root, file;  // relative to a scratch folder
    };
    const Case cases[] = {
        {"the storage root is the settings folder", "corvane", "corvane/settings.json"},
        {"a suite's folder is the storage root", "corvane/suites", "corvane/suites/check.json"},
        {"the settings folder is inside the storage root", "storage", "storage/config/corvane/settings.json"},
        {"the storage root is inside the settings folder", "corvane/storage", "corvane/settings.json"},
        {"the settings folder is the root's tmp", "storage", "storage/tmp/settings.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fs::TemporaryDirectory dir("corvane-settings");
        const stdfs::path root = dir.path() / c.root, file = dir.path() / c.file;
        const stdfs::path lockFile = root / "tmp" / "corvane.lock";
        stdfs::create_directories(root / "tmp");
        stdfs::create_directories(file.parent_path());

        {
            // Held as another recorder's save holds it while it writes.
            testsupport::HeldSaveLock saving(file);
            EXPECT_TRUE(InstanceLock::attempt(lockFile, root).lock);
        }
        stdfs::remove(JsonFileSettings::saveLockPath(file));

        auto instance = InstanceLock::attempt(lockFile, root);
        ASSERT_TRUE(instance.lock);
        JsonFileSettings settings(file);
        std::vector<std::string> failures;
        settings.setSaveFailureHandler([&](const std::string&, const std::string& why) { failures.push_back(why); });
        settings.setBoolean("darkMode", true);
        settings.setString("transcriptionMode", "frontier");
        EXPECT_EQ(failures, std::vector<std::string>{});
        JsonFileSettings reopened(file);
        EXPECT_TRUE(reopened.boolean("darkMode"));
        EXPECT_EQ(reopened.string("transcriptionMode"), "frontier");
        EXPECT_FALSE(stdfs::exists(JsonFileSettings::saveLockPath(file)));

        const auto second = InstanceLock::attempt(lockFile, root);
        EXPECT_FALSE(second.lock);
        EXPECT_EQ(second.failure, InstanceLock::Failure::heldElsewhere);
    }
}

// A value kept in memory after its save gave up is saved by `saveKeptValues` once the lock is free (the recorder
// calls it when it quits); with nothing kept it writes nothing.
TEST(SettingsFaults, KeptValuesAreSavedWhenAskedWithoutAnotherChange) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path file = dir.path() / "settings.json";
    JsonFileSettings settings(file);
    EXPECT_TRUE(settings.saveKeptValues());
    EXPECT_FALSE(stdfs::exists(file));

    int failures = 0;
    settings.setSaveFailureHandler([&](const std::string&, const std::string&) { ++failures; });
    {
        testsupport::HeldSaveLock held(file);
        settings.setBoolean("darkMode", true);
        settings.remove("keepAboveApps");
        EXPECT_EQ(failures, 2);
        EXPECT_FALSE(settings.saveKeptValues());
        EXPECT_EQ(failures, 3);
    }
    EXPECT_FALSE(stdfs::exists(file));
    EXPECT_TRUE(settings.saveKeptValues());
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(nlohmann::json::parse(platform::fs::readFile(file)), (nlohmann::json{{"darkMode", true}}));

    // Nothing kept: the file another program wrote since stays as it is.
    platform::fs::writeFile(file, "{\"darkMode\": false}");
    EXPECT_TRUE(settings.saveKeptValues());
    EXPECT_EQ(platform::fs::readFile(file), "{\"darkMode\": false}");
}

// Saves of one process never wait on each other's lock: they take turns within the process, so none gives up
// however many threads save at once, through one store or two on the same file (the save lock is for other
// processes; eight threads once gave up several saves, blaming "another program").
TEST(SettingsFaults, ThreadsOfOneProcessSavingAtOnceNeverGiveUp) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path file = dir.path() / "settings.json";
    JsonFileSettings first(file), second(file);
    std::atomic<int> failures{0};
    for (JsonFileSettings* store : {&first, &second})
        store->setSaveFailureHandler([&](const std::string&, const std::string&) { ++failures; });
    constexpr int threads = 8, saves = 40;
    std::vector<std::thread> savers;
    for (int t = 0; t < threads; ++t)
        savers.emplace_back([&, t] {
            JsonFileSettings& store = t % 2 == 0 ? first : second;
            for (int i = 0; i < saves; ++i) store.setInteger("t" + std::to_string(t) + "-" + std::to_string(i), i);
        });
    for (auto& saver : savers) saver.join();
    EXPECT_EQ(failures.load(), 0);
    const auto saved = nlohmann::json::parse(platform::fs::readFile(file));
    EXPECT_EQ(saved.size(), static_cast<size_t>(threads * saves));
}

// Reads open the file once while it is unchanged; a change by another writer is seen on the next read.
TEST(SettingsFaults, ReadsParseTheFileOnceUntilItChanges) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path file = dir.path() / "settings.json";
    platform::fs::writeFile(file, "{\"darkMode\": true}");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    const auto opensOfTheFile = [&] {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && std::string(event->name) == "settings.json") ++opens;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    };
    opensOfTheFile();

    JsonFileSettings settings(file);
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(settings.boolean("darkMode"));
        EXPECT_FALSE(settings.contains("missing"));
    }
    EXPECT_EQ(opensOfTheFile(), 1);

    platform::fs::atomicWrite(file, "{\"darkMode\": false}");
    opensOfTheFile();
    EXPECT_FALSE(settings.boolean("darkMode"));
    EXPECT_TRUE(settings.contains("darkMode"));
    EXPECT_EQ(opensOfTheFile(), 1);
    ::close(watch);
}

// Temporary files of killed writes are removed by the next write of the same target; one that a live writer holds,
// one written moments ago and files of other names stay.
TEST(SettingsFaults, TheNextWriteRemovesStaleTemporaryFiles) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path file = dir.path() / "settings.json";
    const auto make = [&](const std::string& name, bool old) {
        platform::fs::writeFile(dir.path() / name, "partial");
        if (old) settings_faults::makeOld(dir.path() / name);
    };
    make("settings.json.tmp-0123456789", true);    // killed long ago
    make("settings.json.tmp-abcdefghij", true);    // killed long ago
    make("settings.json.tmp-zzzzzzzzzz", false);   // written moments ago
    make("settings.json.tmp-heldbyone1", true);    // a live writer holds its lock
    make("other.json.tmp-0123456789", true);       // another target's
    make("settings.json.tmp-notoursuffix", true);  // not a name the writer makes
    const int held = ::open((dir.path() / "settings.json.tmp-heldbyone1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    JsonFileSettings(file).setBoolean("darkMode", true);
    EXPECT_EQ(settings_faults::namesIn(dir.path()),
              (std::vector<std::string>{"other.json.tmp-0123456789", "settings.json", "settings.json.tmp-heldbyone1",
                                        "settings.json.tmp-notoursuffix", "settings.json.tmp-zzzzzzzzzz"}));
    ::close(held);
}

// The alert of a failed save speaks of the user's change and the settings folder: no setting key, no temporary file.
TEST(SettingsFaults, TheNotSavedAlertNamesNoKeyAndNoTemporaryFile) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path folder = dir.path() / "corvane";
    platform::fs::writeFile(folder, "a file where the folder should be");
    JsonFileSettings settings(folder / "settings.json");
    std::string reason;
    settings.setSaveFailureHandler([&](const std::string&, const std::string& why) { reason = why; });
    settings.setBoolean("darkMode", true);
    ASSERT_FALSE(reason.empty());

    const Alert alert = settingsNotSavedAlert(reason, folder);
    EXPECT_EQ(alert.message, "Settings could not be saved");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    for (const char* internal : {"darkMode", ".tmp-", "settings.json", "POSIX"})
        EXPECT_EQ(alert.informativeText.find(internal), std::string::npos) << internal << ": " << alert.informativeText;
    EXPECT_NE(alert.informativeText.find(reason), std::string::npos);
    EXPECT_NE(alert.informativeText.find(folder.string()), std::string::npos);
}

// A save while another process holds the settings file's lock (its own save of the same file) gives up after a
// short wait:
// the value applies in memory and the failure is reported, readers on other threads never wait on that lock, and
// the next save once the lock is free writes the kept value with its own.
TEST(SettingsFaults, ASaveUnderAnotherProcesssFolderLockGivesUpWithoutBlockingReaders) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path file = dir.path() / "settings.json";
    platform::fs::writeFile(file, "{\"darkMode\": false}");
    JsonFileSettings settings(file);
    std::atomic<int> failures{0};
    settings.setSaveFailureHandler([&](const std::string& key, const std::string&) {
        if (key == "darkMode") ++failures;
    });

    testsupport::HeldSaveLock holder(file);
    const int held = holder.descriptor();
    ASSERT_GE(held, 0);
    // Should the save wait for the lock after all, the lock goes after a while so that the test ends and fails.
    std::promise<void> done;
    std::thread release([&held, finished = done.get_future()] {
        if (finished.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) ::flock(held, LOCK_UN);
    });
    std::atomic<bool> saved{false};
    std::thread saver([&] {
        settings.setBoolean("darkMode", true);
        saved = true;
    });
    int readsDuringTheSave = 0;
    while (!saved) {
        settings.boolean("darkMode");
        if (!saved) ++readsDuringTheSave;
    }
    saver.join();
    const int probe = ::open(JsonFileSettings::saveLockPath(file).c_str(), O_RDONLY | O_CLOEXEC);
    const bool lockStillHeld = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
    ::close(probe);
    done.set_value();
    release.join();

    EXPECT_TRUE(lockStillHeld) << "the save waited until the lock was released";
    EXPECT_GT(readsDuringTheSave, 1);
    EXPECT_EQ(failures.load(), 1);
    EXPECT_TRUE(settings.boolean("darkMode"));
    EXPECT_EQ(platform::fs::readFile(file), "{\"darkMode\": false}");

    holder.release();
    settings.setBoolean("keepAboveApps", true);
    EXPECT_EQ(failures.load(), 1);
    JsonFileSettings reopened(file);
    EXPECT_TRUE(reopened.boolean("darkMode"));
    EXPECT_TRUE(reopened.boolean("keepAboveApps"));
}

// A save never writes a file the next start would refuse to read: at the size bound, the file is written compactly
// when that fits, else the save fails with the file left as it was and the value applied in memory.
TEST(SettingsFaults, ASaveNeverWritesAFileOverTheReadBound) {
    const std::size_t bound = JsonFileSettings::maximumFileBytes;
    // Exactly the bound, compact: {"darkMode":true,"keepAboveApps":false,"note":"xx…x"}.
    nlohmann::json original = {{"darkMode", true}, {"keepAboveApps", false}, {"note", ""}};
    original["note"] = std::string(bound - original.dump().size(), 'x');
    const std::string bytes = original.dump();
    ASSERT_EQ(bytes.size(), bound);

    struct Case {
        const char* name;
        const char* key;
        SettingValue value;
        bool fits;
    };
    const Case cases[] = {
        {"a change that keeps the file at the bound", "keepAboveApps", SettingValue(true), true},
        {"a change that takes the file past the bound", "meetingShortcut", SettingValue(std::string("controlOptionR")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fs::TemporaryDirectory dir("corvane-settings");
        const stdfs::path file = dir.path() / "settings.json";
        platform::fs::writeFile(file, bytes);
        JsonFileSettings settings(file);
        ASSERT_TRUE(settings.boolean("darkMode"));
        std::string reason;
        settings.setSaveFailureHandler([&](const std::string&, const std::string& why) { reason = why; });
        settings.setValue(c.key, c.value);

        EXPECT_EQ(reason.empty(), c.fits) << reason;
        EXPECT_LE(*platform::fs::fileSize(file), bound);
        EXPECT_EQ(settings.value(c.key), std::optional<SettingValue>(c.value));
        JsonFileSettings reopened(file);
        EXPECT_TRUE(reopened.boolean("darkMode"));
        EXPECT_EQ(reopened.contains(c.key) && reopened.value(c.key) == std::optional<SettingValue>(c.value), c.fits);
        if (!c.fits) {
            EXPECT_TRUE(platform::fs::readFile(file) == bytes) << "the file was changed";
        }
        EXPECT_EQ(settings_faults::namesIn(dir.path()), std::vector<std::string>{"settings.json"});
    }
}

// A settings file that is a symbolic link (into a dotfiles folder) stays a link: the save replaces the link's target
// in the target's own folder, and leaves no temporary file in either folder.
TEST(SettingsFaults, ASettingsFileThatIsALinkIsSavedThroughIt) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const stdfs::path dotfiles = dir.path() / "dotfiles", config = dir.path() / "config" / "corvane";
    stdfs::create_directories(dotfiles);
    stdfs::create_directories(config);
    const stdfs::path target = dotfiles / "corvane.json", link = config / "settings.json";
    platform::fs::writeFile(target, "{\"darkMode\": false, \"meetingShortcut\": \"controlOptionR\"}");
    const stdfs::path relative = stdfs::path("..") / ".." / "dotfiles" / "corvane.json";
    stdfs::create_symlink(relative, link);

    JsonFileSettings settings(link);
    int failures = 0;
    settings.setSaveFailureHandler([&](const std::string&, const std::string&) { ++failures; });
    settings.setBoolean("darkMode", true);

    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(stdfs::is_symlink(stdfs::symlink_status(link)));
    EXPECT_EQ(stdfs::read_symlink(link), relative);
    JsonFileSettings direct(target);
    EXPECT_TRUE(direct.boolean("darkMode"));
    EXPECT_EQ(direct.string("meetingShortcut"), "controlOptionR");
    EXPECT_TRUE(JsonFileSettings(link).boolean("darkMode"));
    EXPECT_EQ(settings_faults::namesIn(dotfiles), std::vector<std::string>{"corvane.json"});
    EXPECT_EQ(settings_faults::namesIn(config), std::vector<std::string>{"settings.json"});
}
