// Start-up pieces in process: the storage root, the file lock, the settings file, the quit decision and the
// check-mode dispatch order.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneRecorder/app/App.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/core/Storage.hpp"
#include "CorvaneRecorder/host/InstanceLock.hpp"
#include "CorvaneRecorder/host/TerminationSignals.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/ExpectError.hpp"

using namespace corvane;
using platform::env::ScopedEnv;
using sonavex::testing::expectError;

// CORVANE_STORAGE, when set, is used verbatim, even when empty, and the portable switch is then
// ignored. With it unset, a portable value of exactly "1" gives XDG_DATA_HOME joined with
// "Corvane": "/data/home" becomes "/data/home/Corvane". Any other value falls back to
// kDevelopmentStorageRoot.
TEST(StorageRoot, VariablePortableAndDevelopmentLayouts) {
    // Set for the whole test, so every case below resolves against the same data root.
    ScopedEnv data("XDG_DATA_HOME", "/data/home");
    {
        ScopedEnv storage("CORVANE_STORAGE", "");
        ScopedEnv portable("CORVANE_PORTABLE", "1");
        EXPECT_EQ(storageURL(), std::filesystem::path(""));  // verbatim, even empty
    }
    // From here on CORVANE_STORAGE is given no value, so the portable switch decides.
    ScopedEnv storage("CORVANE_STORAGE", std::nullopt);
    {
        ScopedEnv portable("CORVANE_PORTABLE", "1");
        EXPECT_EQ(storageURL(), std::filesystem::path("/data/home/Corvane"));
    }
    // Only the exact string "1" means portable. A word, a leading zero and a leading space each
    // give the development root.
    for (const char* notOne : {"true", "01", " 1"}) {
        ScopedEnv portable("CORVANE_PORTABLE", notOne);
        EXPECT_EQ(storageURL(), std::filesystem::path(kDevelopmentStorageRoot)) << notOne;
    }
}

// While one InstanceLock is held, its file has mode 0600. A second taker is refused as
// heldElsewhere, and the throwing constructor throws. Paths that cannot be locked at all report
// unusable instead, so a caller can tell "another instance runs" from "this path is broken".
TEST(InstanceLock, ExclusiveUntilReleasedAndTellsHeldFromUnusable) {
    platform::fs::TemporaryDirectory dir("corvane-lock");
    const auto path = dir.path() / "corvane.lock";
    {
        InstanceLock first(path);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Masking keeps only the permission bits; st_mode also carries the file-type bits.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // attempt reports the refusal in its result; the constructor form throws CorvaneError for
        // the same case.
        const auto second = InstanceLock::attempt(path);
        EXPECT_FALSE(second.lock);
        EXPECT_EQ(second.failure, InstanceLock::Failure::heldElsewhere);
        // The refusal holds inside one process too, not only across processes.
        EXPECT_THROW(InstanceLock{path}, CorvaneError);
    }
    EXPECT_TRUE(InstanceLock::attempt(path).lock);  // released with the object

    // The missing "tmp" folder is not created: the attempt fails as unusable rather than making
    // it.
    const auto missingFolder = InstanceLock::attempt(dir.path() / "tmp" / "update.lock");
    EXPECT_FALSE(missingFolder.lock);
    EXPECT_EQ(missingFolder.failure, InstanceLock::Failure::unusable);

    // The link points at the real lock file, yet locking through it is refused as unusable.
    std::filesystem::create_symlink(path, dir.path() / "link.lock");
    const auto symlink = InstanceLock::attempt(dir.path() / "link.lock");
    EXPECT_FALSE(symlink.lock);
    EXPECT_EQ(symlink.failure, InstanceLock::Failure::unusable);
    // The throwing form turns an unusable path into a CorvaneError of kind unavailable.
    expectError<CorvaneError>([&] { InstanceLock lock(dir.path() / "none" / "x.lock"); },
                              CorvaneError::Kind::unavailable);
}

// The single-instance lock survives its file being removed or replaced, and its "tmp" folder being renamed or
// removed and made again, while it is held: a second taker is told the lock is held elsewhere; a lock whose file was
// swapped under it knows it no longer guards the path.
TEST(InstanceLock, RemovingOrReplacingAnythingInTheRootLetsNoSecondInstanceIn) {
    namespace stdfs = std::filesystem;
    // Each case pairs a label with a change made under the root while the first lock is still
    // held.
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& root)> change;
    };
    const Case cases[] = {
        {"the lock file removed", [](const stdfs::path& root) { stdfs::remove(root / "tmp" / "corvane.lock"); }},
        {"the lock file replaced",
         [](const stdfs::path& root) {
             // A new file renamed over the lock path, so the path now names a file other than the
             // one locked.
             platform::fs::writeFile(root / "other", "");
             stdfs::rename(root / "other", root / "tmp" / "corvane.lock");
         }},
        {"tmp renamed and made again",
         [](const stdfs::path& root) {
             // The held lock file lives on under "tmp.old"; the new "tmp" has no lock file at all.
             stdfs::rename(root / "tmp", root / "tmp.old");
             stdfs::create_directory(root / "tmp");
         }},
        {"tmp removed and made again",
         [](const stdfs::path& root) {
             stdfs::remove_all(root / "tmp");
             stdfs::create_directory(root / "tmp");
         }},
    };
    // Each case gets its own temporary root, so one change cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fs::TemporaryDirectory dir("corvane-lock");
        const stdfs::path root = dir.path();
        const auto path = root / "tmp" / "corvane.lock";
        stdfs::create_directories(path.parent_path());
        // The two-argument form is given the storage root as well as the lock path.
        auto first = InstanceLock::attempt(path, root);
        ASSERT_TRUE(first.lock);
        // stillAt turns false after every change, so a holder can tell that the path no longer
        // names its file.
        EXPECT_TRUE(first.lock->stillAt(path));
        c.change(root);
        EXPECT_FALSE(first.lock->stillAt(path));
        // Even with the path removed or replaced, a second taker is still refused as
        // heldElsewhere.
        const auto second = InstanceLock::attempt(path, root);
        EXPECT_FALSE(second.lock);
        EXPECT_EQ(second.failure, InstanceLock::Failure::heldElsewhere);
        // Releasing the first lock lets a new attempt succeed, so the refusal came from that held
        // lock.
        first.lock.reset();
        EXPECT_TRUE(InstanceLock::attempt(path, root).lock);
    }
}

// The termination signals in a process whose main loop never runs (a busy or stuck main thread): each handled
// signal alone leaves the process to the loop; a second one before the loop answered takes the default action.
TEST(TerminationSignals, ASecondUnansweredSignalEndsABusyProcess) {
    // endedBy is the signal expected to kill the child. For "SIGTERM then SIGINT" it is SIGINT,
    // the second signal, not the first.
    struct Case {
        const char* name;
        std::vector<int> signals;
        int endedBy;  // 0: the process lives on
    };
    const Case cases[] = {{"SIGTERM once", {SIGTERM}, 0},
                          {"SIGHUP once", {SIGHUP}, 0},
                          {"SIGQUIT once", {SIGQUIT}, 0},
                          {"SIGTERM twice", {SIGTERM, SIGTERM}, SIGTERM},
                          {"SIGTERM then SIGINT", {SIGTERM, SIGINT}, SIGINT}};
    // A fresh process per case: the handlers are process-wide.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case runs in its own death-test child.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child installs the handlers, raises each signal in order and, if it is still alive,
        // flushes and exits 0. Exit code 0 therefore means every raised signal was absorbed.
        const auto raiseAll = [&] {
            // The callback does nothing, and no loop runs here, so no first signal is ever
            // answered.
            const TerminationSignals signals([](int) {});
            for (const int number : c.signals) ::raise(number);
            std::fflush(nullptr);
            ::_exit(0);
        };
        // One SIGTERM, SIGHUP or SIGQUIT must leave the child running to its own exit. Any second
        // signal must kill it with that signal.
        if (c.endedBy == 0) {
            EXPECT_EXIT(raiseAll(), ::testing::ExitedWithCode(0), "");
        } else {
            EXPECT_EXIT(raiseAll(), ::testing::KilledBySignal(c.endedBy), "");
        }
    }
}

// Settings::standard() keeps its file under XDG_CONFIG_HOME at corvane/settings.json. Each typed
// value written there must read back from a second store opened on the same file.
TEST(Settings, JsonFileTypedReadsAndWrites) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    Settings& settings = Settings::standard();
    // Keys never written read as empty optionals.
    EXPECT_FALSE(settings.string("meetingShortcut"));
    EXPECT_FALSE(settings.boolean("setupCompleteV01"));
    settings.setString("meetingShortcut", "controlOptionR");
    settings.setBoolean("setupCompleteV01", true);
    settings.setInteger("count", 3);
    settings.setNumber("ratio", 0.5);
    // The file exists once the setters return, so each set reaches the disk without a separate
    // save call.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "corvane" / "settings.json"));

    // A separate store on the same path proves the values were written to the file, not only kept
    // in memory.
    JsonFileSettings reopened(dir.path() / "corvane" / "settings.json");
    EXPECT_EQ(reopened.string("meetingShortcut"), "controlOptionR");
    EXPECT_TRUE(reopened.boolean("setupCompleteV01"));
    EXPECT_EQ(reopened.integer("count"), 3);
    // An integer also reads as a number (3 reads as 3.0). A fractional number does not read as an
    // integer: 0.5 gives an empty result.
    EXPECT_EQ(reopened.number("count"), 3.0);
    EXPECT_EQ(reopened.number("ratio"), 0.5);
    EXPECT_FALSE(reopened.integer("ratio"));
    EXPECT_FALSE(reopened.string("setupCompleteV01"));  // wrong type reads as absent
    EXPECT_FALSE(reopened.boolean("meetingShortcut"));
    // The removal made through reopened is seen by the standard store too: both objects on the
    // same file agree.
    reopened.remove("count");
    EXPECT_FALSE(settings.contains("count"));
}

// A file that does not parse is treated as empty. On the first write it is moved aside byte for
// byte to "settings.json.unreadable", not overwritten.
TEST(Settings, UnreadableFileIsKeptAsideNotOverwritten) {
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const auto file = dir.path() / "settings.json";
    platform::fs::writeFile(file, "{\"darkMode\": tru");
    JsonFileSettings settings(file);
    EXPECT_FALSE(settings.contains("darkMode"));
    // This write is what moves the old bytes aside, before the new file is saved.
    settings.setBoolean("darkMode", false);
    EXPECT_EQ(platform::fs::readFile(dir.path() / "settings.json.unreadable"), "{\"darkMode\": tru");
    EXPECT_TRUE(settings.contains("darkMode"));
}

// A store whose folder cannot be written (here a file stands where the folder should be, which fails for root
// too) keeps every value in memory, reports each failed save, never throws, and saves all kept values with the first
// write that succeeds.
TEST(Settings, AValueThatCannotBeSavedIsReportedAndStillApplies) {
    // A regular file stands at the folder's path, so the folder cannot be made and every save
    // fails.
    platform::fs::TemporaryDirectory dir("corvane-settings");
    const auto folder = dir.path() / "corvane";
    platform::fs::writeFile(folder, "not a folder");
    JsonFileSettings settings(folder / "settings.json");
    std::vector<std::string> failed;
    // The handler is called once per failed save, with the key and a non-empty reason.
    settings.setSaveFailureHandler([&](const std::string& key, const std::string& reason) {
        EXPECT_FALSE(reason.empty());
        failed.push_back(key);
    });

    EXPECT_NO_THROW(settings.setBoolean("darkMode", true));
    EXPECT_NO_THROW(settings.setString("transcriptionMode", "standard"));
    // Removing a key that was never set still tries a save, and that failure is reported too.
    EXPECT_NO_THROW(settings.remove("overlayCollapsed"));
    // One report per call, in call order.
    EXPECT_EQ(failed, (std::vector<std::string>{"darkMode", "transcriptionMode", "overlayCollapsed"}));
    EXPECT_TRUE(settings.boolean("darkMode"));
    EXPECT_EQ(settings.string("transcriptionMode"), "standard");
    EXPECT_FALSE(settings.contains("overlayCollapsed"));

    // The folder becomes writable: the next write saves what was kept too.
    std::filesystem::remove(folder);
    // With the blocking file gone this save succeeds and reports nothing. The reopened store shows
    // the values set while saves were failing, so they were written together with this one.
    settings.setBoolean("keepAboveApps", false);
    EXPECT_EQ(failed.size(), 3u);
    JsonFileSettings reopened(folder / "settings.json");
    EXPECT_TRUE(reopened.boolean("darkMode"));
    EXPECT_EQ(reopened.string("transcriptionMode"), "standard");
    EXPECT_TRUE(reopened.contains("keepAboveApps"));
}

// In the quiet phases, quitting asks only when at least one recap is pending. In the busy phases
// it always asks.
TEST(QuitConfirmation, AsksOutsideTheQuietPhasesOrWithPendingRecaps) {
    for (Phase quiet : {Phase::idle, Phase::complete, Phase::blocked, Phase::updating, Phase::loading}) {
        EXPECT_FALSE(quitNeedsConfirmation(quiet, 0)) << quiet;
        EXPECT_TRUE(quitNeedsConfirmation(quiet, 1)) << quiet;
    }
    for (Phase busy : {Phase::starting, Phase::listening, Phase::finishing, Phase::naming, Phase::generating,
                       Phase::awaitingNote, Phase::cancelling, Phase::handoffError})
        EXPECT_TRUE(quitNeedsConfirmation(busy, 0)) << busy;
    // A negative pending count counts as none.
    EXPECT_FALSE(quitNeedsConfirmation(Phase::idle, -1));
}

namespace {
// An Alerts double that records every alert shown and answers each one with the fixed button index
// in answer.
struct AnsweringAlerts : Alerts {
    int answer = 0;
    std::vector<Alert> shown;
    int show(const Alert& alert) override {
        shown.push_back(alert);
        // Index 0 is the first button. For the quit alert that is "Keep open".
        return answer;
    }
};
}  // namespace

// A fresh controller starts in loading with the fnSpace shortcut. A saved meetingShortcut is used
// only when it matches a known name exactly.
TEST(AppController, InitialFieldsAndTheSavedShortcut) {
    MemorySettings settings;
    auto alerts = std::make_shared<AnsweringAlerts>();
    {
        // Scoped so this controller is gone before the saved shortcut is changed below.
        AppController controller(alerts, settings);
        EXPECT_EQ(controller.phase(), Phase::loading);
        EXPECT_EQ(controller.shortcut, MeetingShortcut::fnSpace);
        EXPECT_EQ(controller.sessionDestination, RecapDestination::t3);
        EXPECT_TRUE(controller.recapCapacityAvailable);
        EXPECT_EQ(controller.pendingRecapCount, 0);
        EXPECT_FALSE(controller.shortcutAccess);
        EXPECT_TRUE(controller.words.empty());
    }
    settings.setString("meetingShortcut", "keypadOnly");
    EXPECT_EQ(AppController(alerts, settings).shortcut, MeetingShortcut::keypadOnly);
    // A difference of case alone is not a match, so the default fnSpace is used.
    settings.setString("meetingShortcut", "KeypadOnly");
    EXPECT_EQ(AppController(alerts, settings).shortcut, MeetingShortcut::fnSpace);
}

// Listening makes quitting ask. Answering "Keep open" cancels termination and leaves the phase and
// listeningStarted as they were.
TEST(AppController, KeepOpenCancelsAndChangesNothing) {
    MemorySettings settings;
    auto alerts = std::make_shared<AnsweringAlerts>();
    AppController controller(alerts, settings);
    controller.setPhase(Phase::listening);
    controller.listeningStarted = 12.0;
    // Answer 0 picks "Keep open", the first of the two buttons.
    alerts->answer = 0;
    EXPECT_EQ(controller.applicationShouldTerminate(), AppController::TerminateReply::cancel);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "Quit and discard unsaved meeting data?");
    EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Keep open", "Quit"}));
    EXPECT_EQ(controller.phase(), Phase::listening);
    EXPECT_EQ(controller.listeningStarted, 12.0);
}

// checkModeSwitch picks one switch by a fixed precedence, not by argument order. "--ui-test" given
// first still loses to "--core-test".
TEST(CheckModes, DispatchOrderDecidesWhichSwitchWins) {
    using V = std::vector<std::string>;
    EXPECT_EQ(checkModeSwitch(V{"--ui-test", "--core-test"}), "--core-test");
    EXPECT_EQ(checkModeSwitch(V{"--ui-test", "--models"}), "--ui-test");
    EXPECT_EQ(checkModeSwitch(V{"--smoke-test", "--models"}), "--models");
    EXPECT_EQ(checkModeSwitch(V{"--soak-test", "--self-test"}), "--self-test");
    EXPECT_EQ(checkModeSwitch(V{"--desktop-handoff-test", "--chatgpt", "--ui-test"}), "--desktop-handoff-test");
    // Neither "--smoke-test" nor "--control-test" is recognised, and matching is exact in case and
    // dashes, so no switch wins and the result is empty.
    EXPECT_EQ(checkModeSwitch(V{"--smoke-test", "--control-test", "--CORE-TEST", "core-test"}), "");
}
