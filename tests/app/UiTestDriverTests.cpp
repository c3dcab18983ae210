// The interface snapshot test's sequence on a real overlay under xcb on a private X display, with recording doubles
// for the built-in checks, while a focused window of another process is in front.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/UiTest.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/PermissionStatus.hpp"
#include "Platform/desktop/Application.hpp"
#include "tests/support/uidriver/FocusedWindow.hpp"
#include "tests/support/uidriver/RecordingUiOperations.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FocusedWindow;
using testing::RecordingUiOperations;
using testing::UiCall;

const std::string stageOpen = R"(event {"event":"check","ok":true,"stage":"recap-open-controls"})";
const std::string stageRemove = R"(event {"event":"check","ok":true,"stage":"recap-remove-controls"})";
const std::string passed = R"(event {"event":"check","mode":"ui-test","ok":true})";
const std::string failedEvent = R"(event {"event":"check","mode":"ui-test","ok":false})";

class UiTestDriver : public ::testing::Test {
public:
    void SetUp() override {
        // The directory name joins the process id and the current test's name, so concurrent runs
        // and the two tests of this file never share a folder.
        root = fs::temp_directory_path() / ("corvane-ui-test-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier run with the same name are cleared first; runUiTest writes its
        // snapshots under root/logs, which the assertions below read back.
        fs::remove_all(root);
        fs::create_directories(root / "logs");
        // Another process's window is put in front before the run, so the final frontmost-process
        // check can prove the overlay never took the focus from it.
        dummy = std::make_unique<FocusedWindow>(DUMMY_WINDOW_PATH);
        ASSERT_TRUE(dummy->inFront()) << "the dummy window did not come to the front";
        // The permission page reads fixed statuses, not this machine's.
        PermissionProbes probes = PermissionStatus::probes();
        probes.microphone = [] { return PermissionProbes::Microphone::authorized; };
        probes.screenCaptureAccess = [] { return true; };
        probes.listenEventAccess = [] { return true; };
        // The probes start as a copy of the current ones, so only these three statuses are
        // replaced; any other probe keeps its value.
        PermissionStatus::setProbes(probes);
    }
    void TearDown() override {
        // The sequence switches to dark for its "-dark" snapshots, so the style's dark state is
        // reset here before the next test starts.
        CorvaneStyle::resetDark(nullptr);
        dummy.reset();
        fs::remove_all(root);
    }

    // Builds a fresh environment on each call. The recorder's operations come first, then each
    // edit in changes is applied in push order, so a case can replace one check while the rest
    // stay recorded. Returns runUiTest's status, which the tests expect to be 0 on a pass and 1 on
    // a failure.
    int run() {
        UiTestEnvironment environment;
        environment.root = root;
        environment.defaults = &settings;
        environment.overlay.launch = LaunchOptions{false, true, false};
        environment.operations = recorder.operations();
        for (auto& change : changes) change(environment.operations);
        environment.emit = recorder.emitter();
        return runUiTest(std::move(environment));
    }

    std::vector<std::string> names() const { return recorder.names(); }

    fs::path root;
    MemorySettings settings;
    RecordingUiOperations recorder;
    // Edits to the recorded operations, applied by run() after recorder.operations() and before
    // the environment is moved into runUiTest.
    std::vector<std::function<void(UiTestOperations&)>> changes;
    std::unique_ptr<FocusedWindow> dummy;
    // Holds the window that takes the focus in one failure case, so it stays alive until the next
    // case resets it.
    std::shared_ptr<QWidget> focusTaker;
};

/// One expected call: its name (snapshots "snapshot <file>") and the state the Part gives for it; unset fields are
/// not fixed at that point.
struct Expected {
    std::string name;
    std::optional<std::string> state = {};
    // Fields are filled by position in this order: name, state, compact, options, dark, locked,
    // cancel, rows, elapsed, naming. So {"checkDestinationControls", {}, {}, false, false} leaves
    // state and compact free and requires options hidden and light mode.
    std::optional<bool> compact = {}, options = {}, dark = {}, locked = {}, cancel = {};
    std::optional<std::size_t> rows = {};
    std::optional<std::string> elapsed = {};
    std::optional<bool> naming = {};
};

// Each entry is traced by position. For example, the overlay-listening.png entry requires state
// Listening, not compact, options hidden, light mode, unlocked and cancel allowed, leaves rows
// free, and requires the elapsed text 01:04:32.
std::vector<Expected> expectedSequence() {
    const std::string listening = "Listening", ready = "Ready";
    const std::string running = "01:04:32", zero = "00:00:00";
    // clang-format off
    return {
        {"saveWizardSnapshots"},
        {"checkDestinationControls", {}, {}, false, false},
        {"snapshot overlay-destination.png", ready, false, false, false, false, false, {}, zero},
        {"snapshot overlay-listening.png", listening, false, false, false, false, true, {}, running},
        {"checkCollapseGeometry", listening, false, false, false},
        {"snapshot overlay-capsule.png", listening, true, false, false, {}, true, {}, running},
        {"checkMicrophoneFallback", listening, false},
        {"checkCompactHover", listening, false},
        {"snapshot overlay-error.png", listening, {}, false, false, {}, true, {}, running},
        {"snapshot overlay-options.png", ready, false, true, false, false, false, {}, running},
        {"checkSettingsPages", ready, false, true},
        {"checkMicrophoneSettings", ready, false, true},
        {"checkTranscriptionSettings", ready, false, true},
        {"checkWindowPreferences", ready},
        {"checkAppearanceControls", ready},
        {"checkSettingsBackNavigation", ready},
        {"snapshot overlay-returned.png", ready, {}, {}, false, false, false, {}, running},
        {"checkSettingsBackNavigation", listening, {}, false, false, true, true},
        {"snapshot overlay-settings-listening.png", listening, false, true, false, true, true, {}, running},
        {"snapshot overlay-settings-error.png", listening, {}, {}, false, true, true, {}, running},
        {"checkSettingsBackNavigation", std::string("Recap ready"), {}, {}, false, false},
        {"checkSettingsBackNavigation", std::string("Recap failed"), {}, {}, false, false},
        {"checkRetryControls", std::string("Recap failed")},
        {"checkOpenControls", std::string("Recap failed")},
        {stageOpen},
        {"checkRemovalConfirmation", std::string("Recap failed")},
        {stageRemove},
        {"checkRecapDrawer", listening, {}, {}, false, false, true, 3},
        {"checkCollapseGeometry", listening, {}, {}, false, false, true, 3},
        {"snapshot recap-drawer.png", listening, {}, {}, false, false, true, 3, running, false},
        {"checkSpeakerWindowVisibility", listening, {}, {}, false},
        {"snapshot speaker-naming.png", listening, {}, {}, false, {}, {}, 3, {}, true},
        {"snapshot speaker-naming-dark.png", listening, {}, {}, true, {}, {}, 3, {}, true},
        {"snapshot recap-drawer-dark.png", listening, {}, {}, true, {}, {}, 3, running, false},
        // The microphone-only warning is still showing, so the overlay refuses this collapse.
        {"snapshot overlay-capsule-dark.png", listening, false, {}, true, {}, {}, 3, running},
        {"snapshot overlay-options-dark.png", listening, false, true, true, {}, {}, 3, running},
        {"snapshot overlay-start-dark.png", ready, {}, false, true, false, false, 3, zero},
        {"snapshot overlay-start-light.png", ready, {}, false, false, false, false, 3, zero},
        {"checkLinkedCaptureControls", ready, {}, false, false},
        {"snapshot overlay-linked-screenshot.png", ready, {}, false, false, {}, {}, {}, zero},
        {"saveScreenshotSnapshot screenshot-preview.png", ready},
        {passed},
    };
    // clang-format on
}

TEST_F(UiTestDriver, RunsTheSequenceInOrderWithItsStatesAndLeavesTheFrontmostApplicationInFront) {
    // On a nonzero status, the recorded names are printed so the step where the run stopped can be
    // seen.
    ASSERT_EQ(run(), 0) << ::testing::PrintToString(names());

    const auto expected = expectedSequence();
    std::vector<std::string> expectedNames;
    for (const auto& e : expected) expectedNames.push_back(e.name);
    // The whole name list is asserted first, so the loop below can index recorder.calls[i] for
    // every expected entry without running past the recorded calls.
    ASSERT_EQ(names(), expectedNames);

    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const UiCall& c = recorder.calls[i];
        SCOPED_TRACE(std::to_string(i) + ": " + e.name);
        // Only the fields an entry sets are compared; unset optionals match any recorded value.
        if (e.state) {
            EXPECT_EQ(c.state, *e.state);
        }
        if (e.compact) {
            EXPECT_EQ(c.compact, *e.compact);
        }
        if (e.options) {
            EXPECT_EQ(c.optionsVisible, *e.options);
        }
        if (e.dark) {
            EXPECT_EQ(c.dark, *e.dark);
        }
        if (e.locked) {
            EXPECT_EQ(c.projectLocked, *e.locked);
        }
        if (e.cancel) {
            EXPECT_EQ(c.allowsCancel, *e.cancel);
        }
        if (e.rows) {
            EXPECT_EQ(c.recapRows, *e.rows);
        }
        if (e.elapsed) {
            EXPECT_EQ(c.elapsed, *e.elapsed);
        }
        // One expected flag covers both the naming state and whether the name panel is visible.
        if (e.naming) {
            EXPECT_EQ(c.naming, *e.naming);
            EXPECT_EQ(c.namePanelVisible, *e.naming);
        }
    }

    // Every snapshot is a real image; the capsule is exactly 128 points high and the warning makes it taller.
    for (const std::string& file : uitest::snapshotFiles()) {
        // Each listed snapshot must exist and decode; a missing or corrupt file gives a null
        // QImage.
        const QImage image(QString::fromStdString((root / "logs" / file).string()));
        EXPECT_FALSE(image.isNull()) << file;
    }
    const QImage capsule(QString::fromStdString((root / "logs/overlay-capsule.png").string()));
    const QImage warning(QString::fromStdString((root / "logs/overlay-error.png").string()));
    // The height is in pixels, so 128 points are scaled by the image's device pixel ratio; at a
    // ratio of 2 this expects 256 pixels.
    EXPECT_EQ(capsule.height(), 128 * capsule.devicePixelRatio());
    EXPECT_GT(warning.height(), capsule.height());

    // The dummy's process must still be frontmost after the whole sequence, which covers every
    // step that shows or hides the overlay.
    EXPECT_EQ(testing::frontmostProcess(), dummy->pid());

    // The images stay in the build tree for a person to look at.
    if (const char* keep = std::getenv("UI_TEST_SNAPSHOT_DIR")) {
        // The target is emptied first, so it holds only this run's images; the copy is recursive
        // and overwrites existing files.
        fs::remove_all(keep);
        fs::create_directories(keep);
        fs::copy(root / "logs", keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    }
}

// Each way of failing: the final event is ok false, the status 1, and nothing after the failing step is written.
TEST_F(UiTestDriver, FailuresEndTheTestWithOkFalseAndStatusOne) {
    struct Case {
        const char* name;
        std::function<void(UiTestDriver&)> arrange;
        const char* lastSnapshot;  // the last file written before the failure ("" for none)
        // Whether both recap stage events, for open and for removal, appear before the failure.
        bool stagesWritten;
    };
    // The cases fail at different points of the sequence, so each checks a different cut-off in
    // the written snapshots.
    const std::vector<Case> cases{
        {"a check that throws",
         [](UiTestDriver& t) {
             // checkRecapDrawer comes after both recap stage events and after
             // overlay-settings-error.png, so this case writes both stages and stops at that file.
             t.changes.push_back([](UiTestOperations& o) {
                 o.checkRecapDrawer = [](Overlay&) { throw CorvaneError::unavailable("drawer check failed"); };
             });
         },
         "overlay-settings-error.png", true},
        {"a capsule that is not 128 points high",
         [](UiTestDriver& t) {
             // The warning's long detail makes the capsule taller than the collapsed size.
             t.recorder.before = [](const std::string& name, Overlay* overlay) {
                 // The hook runs before each recorded call, and overlay can be null. Before the
                 // first checkCollapseGeometry it sets long warning text, so the failure comes
                 // right after overlay-listening.png.
                 if (name == "checkCollapseGeometry" && overlay)
                     overlay->update("Listening",
                                     std::string("Microphone only. Application audio unavailable or the X display "
                                                 "cannot be opened. Check the sound server and the X session, then "
                                                 "restart. No other apps are captured."),
                                     std::nullopt, true, false, false);
             };
         },
         "overlay-listening.png", false},
        {"a test that took the focus",
         [](UiTestDriver& t) {
             // The fixture is captured by reference so the window taken here can outlive the hook.
             // A failed ASSERT_TRUE only returns from this lambda.
             t.recorder.before = [&t](const std::string& name, Overlay*) {
                 if (name != "checkCompactHover") return;
                 bool inFront = false;
                 // takeFocus reports through inFront whether its window came to the front. The
                 // hook runs just before checkCompactHover, which follows overlay-capsule.png.
                 t.focusTaker = testing::takeFocus(inFront);
                 ASSERT_TRUE(inFront) << "the test's window did not take the focus";
             };
         },
         "overlay-capsule.png", false},
        {"no logs folder",
         [](UiTestDriver& t) { fs::remove_all(t.root / "logs"); },
         "", false},
    };
    // One fixture instance runs every case, so each iteration rebuilds what SetUp made and drops
    // what the previous case left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder drops earlier calls and any before hook that a previous case installed.
        recorder = RecordingUiOperations();
        changes.clear();
        focusTaker.reset();
        // The case starts from an empty logs folder; the "no logs folder" case removes it again in
        // its arrange step.
        fs::remove_all(root);
        fs::create_directories(root / "logs");
        // A fresh dummy in front for every case.
        dummy.reset();
        dummy = std::make_unique<FocusedWindow>(DUMMY_WINDOW_PATH);
        ASSERT_TRUE(dummy->inFront());
        c.arrange(*this);

        EXPECT_EQ(run(), 1);
        const auto all = names();
        ASSERT_FALSE(all.empty());
        // Whatever step fails, the last recorded line must be the failure event.
        EXPECT_EQ(all.back(), failedEvent);
        EXPECT_EQ(std::count(all.begin(), all.end(), passed), 0);
        EXPECT_EQ(std::count(all.begin(), all.end(), stageOpen), c.stagesWritten ? 1 : 0);
        EXPECT_EQ(std::count(all.begin(), all.end(), stageRemove), c.stagesWritten ? 1 : 0);

        // The snapshots stop at the failing step.
        const auto& files = uitest::snapshotFiles();
        // written starts true when a last snapshot is named and flips to false just after that
        // file. With "overlay-capsule.png", the destination, listening and capsule files must
        // exist and every later file must be missing. With no file named, written starts false and
        // every file must be missing. The check relies on snapshotFiles() listing files in
        // sequence order.
        bool written = std::string(c.lastSnapshot).size() > 0;
        for (const std::string& file : files) {
            EXPECT_EQ(fs::exists(root / "logs" / file), written) << file;
            if (file == c.lastSnapshot) written = false;
        }
    }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    // These are static because Qt's application object keeps using argc and argv after
    // construction. The name is a writable array because argv entries are char*.
    static int appArgc = 1;
    static char name[] = "ui-test-driver-tests";
    static char* appArgv[] = {name, nullptr};
    // Kept to the end of the process: Qt's input devices must not be torn down by static destructors.
    static auto* application = new platform::desktop::Application(appArgc, appArgv);
    (void)application;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
