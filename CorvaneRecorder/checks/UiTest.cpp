/*
 * Runs the interface test as one fixed script. `members()` binds every operation slot to the free
 * function of the same name. `Sequence::run` drives a single Overlay through numbered states,
 * calling each check through `ops_` and saving snapshots below the logs folder. Each step depends
 * on what earlier steps left behind: appearance, collapse, lock, recaps and options visibility.
 * `runUiTest` fills in any missing event and frontmost-process hooks, runs the sequence, turns
 * every exception into a failure and always sends one final check event.
 */
#include "CorvaneRecorder/checks/UiTest.hpp"

#include <cstdio>
#include <memory>
#include <sstream>

#include <QComboBox>
#include <QTabBar>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/PermissionStatus.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "CorvaneRecorder/ui/panels/SetupWizard.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/X11Desktop.hpp"
#include "Platform/text/Json.hpp"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

// Each lambda only forwards to the matching free function, so a test can replace any single member
// with a double.
UiTestOperations UiTestOperations::members() {
    UiTestOperations o;
    o.saveSnapshot = [](Overlay& overlay, const fs::path& file, bool naming, const std::string& elapsed) {
        corvane::saveTestSnapshot(overlay, file, naming, elapsed);
    };
    o.checkDestinationControls = [](Overlay& overlay) { corvane::checkDestinationControls(overlay); };
    o.checkCollapseGeometry = [](Overlay& overlay) { corvane::checkCollapseGeometry(overlay); };
    o.checkMicrophoneFallback = [](Overlay& overlay, const Folder& folder) { corvane::checkMicrophoneFallback(overlay, folder); };
    o.checkCompactHover = [](Overlay& overlay, const Folder& folder) { corvane::checkCompactHover(overlay, folder); };
    o.checkSettingsPages = [](Overlay& overlay, const Folder& folder) { corvane::checkSettingsPages(overlay, folder); };
    o.checkMicrophoneSettings = [](Overlay& overlay, const Folder& folder) { corvane::checkMicrophoneSettings(overlay, folder); };
    o.checkTranscriptionSettings = [](Overlay& overlay, const Folder& folder) {
        corvane::checkTranscriptionSettings(overlay, folder);
    };
    o.checkWindowPreferences = [](Overlay& overlay) { corvane::checkWindowPreferences(overlay); };
    o.checkAppearanceControls = [](Overlay& overlay) { corvane::checkAppearanceControls(overlay); };
    o.checkSettingsBackNavigation = [](Overlay& overlay) { corvane::checkSettingsBackNavigation(overlay); };
    o.checkRecapDrawer = [](Overlay& overlay) { corvane::checkRecapDrawer(overlay); };
    o.checkSpeakerWindowVisibility = [](Overlay& overlay) { corvane::checkSpeakerWindowVisibility(overlay); };
    o.checkLinkedCaptureControls = [](Overlay& overlay) { corvane::checkLinkedCaptureControls(overlay); };
    o.checkRetryControls = [](RecapDrawer& drawer) { corvane::checkRetryControls(drawer); };
    o.checkOpenControls = [](RecapDrawer& drawer) { corvane::checkOpenControls(drawer); };
    o.checkRemovalConfirmation = [](RecapDrawer& drawer, const Folder& folder) {
        corvane::checkRemovalConfirmation(drawer, folder);
    };
    o.saveWizardSnapshots = [](SetupWizard& wizard, const Folder& folder) { corvane::saveTestSnapshots(wizard, folder); };
    o.saveScreenshotSnapshot = [](MeetingScreenshots& screenshots, const fs::path& file) {
        corvane::saveTestSnapshot(screenshots, file);
    };
    return o;
}

namespace uitest {

json exampleProject() { return json{{"id", "example"}, {"name", "Example project"}, {"terms", 12}}; }

// The second recap has no title and no artifact, so the drawer also shows a row without them.
std::vector<json> exampleRecaps() {
    return {
        json{{"id", "one"},
             {"title", "Saffron project weekly planning and integration review"},
             {"created", "2026-09-22T10:00:00Z"},
             {"client", "T3 Code"},
             {"status", "Ready"},
             {"artifact", "controlled.md"}},
        json{{"id", "two"}, {"created", "2026-09-22T12:00:00Z"}, {"client", "Claude Desktop"}, {"status", "Waiting for chat"}},
        json{{"id", "three"},
             {"title", "Abstimmung zur Schnittstelle"},
             {"created", "2026-09-22T14:00:00Z"},
             {"client", "ChatGPT"},
             {"status", "Ready"},
             {"artifact", "controlled-chatgpt.md"}},
    };
}

// Four speakers of 30 words each give 120 words. Every speaker's word i spans seconds i to i + 1,
// and the text cycles through the eight-word sentence, so word 9 is "agreed".
std::vector<TranscriptWord> namingWords() {
    static const char* const sentence[] = {"We", "agreed", "to", "test", "the", "microphone", "on", "Friday."};
    std::vector<TranscriptWord> words;
    for (int k = 1; k <= 4; ++k) {
        for (int i = 0; i < 30; ++i) {
            TranscriptWord word;
            word.start = i;
            word.end = i + 1;
            word.text = sentence[i % 8];
            word.speaker = "Speaker " + std::to_string(k);
            word.uncertain = false;
            word.stream = "remote";
            words.push_back(std::move(word));
        }
    }
    return words;
}

// "screenshot-preview.png" is written by saveScreenshotSnapshot; every other entry is written
// through snapshot().
const std::vector<std::string>& snapshotFiles() {
    static const std::vector<std::string> files{
        "overlay-destination.png",   "overlay-listening.png",         "overlay-capsule.png",
        "overlay-error.png",         "overlay-options.png",           "overlay-returned.png",
        "overlay-settings-listening.png", "overlay-settings-error.png", "recap-drawer.png",
        "speaker-naming.png",        "speaker-naming-dark.png",       "recap-drawer-dark.png",
        "overlay-capsule-dark.png",  "overlay-options-dark.png",      "overlay-start-dark.png",
        "overlay-start-light.png",   "overlay-linked-screenshot.png", "screenshot-preview.png",
    };
    return files;
}

}  // namespace uitest

namespace {

constexpr const char* listeningDetail = "Microphone active • Application audio connected";
constexpr const char* warningDetail =
    "Microphone only. Application audio unavailable or the X display cannot be opened. Check the sound server and "
    "the X session, then restart. No other apps are captured.";
constexpr const char* microphoneOnly = "Microphone only. Application audio unavailable.";
// Compared with the settings tabs' current index in openOptions.
constexpr int permissionsTab = 1;

/// A comparison of the sequence that did not hold.
[[noreturn]] void failed(const std::string& what) { throw CorvaneError::unavailable(what); }

// Default stream formatting: 128 prints as "128" and 140.5 as "140.5".
std::string heightText(double height) {
    std::ostringstream s;
    s << height;
    return s.str();
}

class Sequence {
public:
    // ops_ refers to the environment's operations, so doubles placed there are the ones called.
    explicit Sequence(UiTestEnvironment& env) : env_(env), logs_(env.root / "logs"), ops_(env.operations) {}

    void run() {
        // 1. Note who is in front, then build the overlay in the light appearance.
        const auto front = env_.frontmostProcess();
        // Only done when an Application object exists.
        if (auto* application = platform::desktop::Application::shared()) application->setAccessory();
        CorvaneStyle::resetDark(env_.defaults);
        // A copy of the overlay surroundings whose settings store is replaced by the test's one.
        OverlayEnvironment overlayEnvironment = env_.overlay;
        overlayEnvironment.defaults = env_.defaults;
        // Held by unique_ptr so the overlay is destroyed when run ends, whether it returns or
        // throws.
        auto overlayObject = std::make_unique<Overlay>(std::move(overlayEnvironment));
        Overlay& overlay = *overlayObject;
        (void)CorvaneStyle::dark();
        // Forces the light appearance for the first snapshots after resetting the stored one.
        CorvaneStyle::setDark(false);
        overlay.layout(true);

        // 2. Projects, the setup wizard's pages and the destination controls.
        overlay.setProjects({uitest::exampleProject()});
        {
            // The braces destroy the wizard once its snapshots are saved, before the destination
            // checks.
            SetupWizard wizard;
            ops_.saveWizardSnapshots(wizard, logs_);
        }
        ops_.checkDestinationControls(overlay);

        // 3. Ready.
        overlay.update("Ready", std::string(), std::nullopt, true, false, false);
        snapshot(overlay, "overlay-destination.png", "00:00:00");

        // 4. Listening with connected audio, full view.
        overlay.setShortcutAccess(ShortcutAccess::listening);
        overlay.update("Listening", std::string(listeningDetail), std::string(uitest::targetName), true, false, false);
        overlay.setCancelAllowed(true);
        overlay.layout(true);
        // 3872 seconds is 1 h 4 min 32 s, matching the "01:04:32" passed to the snapshots that
        // follow.
        overlay.tick(3872);
        overlay.setCollapsed(false, false);
        snapshot(overlay, "overlay-listening.png", "01:04:32");

        // 5. The capsule.
        ops_.checkCollapseGeometry(overlay);
        overlay.setCollapsed(true, false);
        const double capsule = panelHeight(overlay);
        // Exact comparison with the expected height; 128.5 fails.
        if (capsule != uitest::capsuleHeight) failed("the capsule is " + heightText(capsule) + " points high, not 128");
        snapshot(overlay, "overlay-capsule.png", "01:04:32");

        // 6. Fallback and hover checks; the test must not have taken the focus.
        overlay.setCollapsed(false, false);
        ops_.checkMicrophoneFallback(overlay, logs_);
        ops_.checkCompactHover(overlay, logs_);
        overlay.setCollapsed(true, false);
        if (env_.frontmostProcess() != front) failed("the frontmost application changed during the test");

        // 7. The screen-recording warning grows the capsule.
        overlay.update("Listening", std::string(warningDetail), std::nullopt, true, false, false);
        const double warned = panelHeight(overlay);
        // Written as a negation so that a NaN height also fails.
        if (!(warned > uitest::capsuleHeight))
            failed("the capsule with the warning is " + heightText(warned) + " points high, not more than 128");
        snapshot(overlay, "overlay-error.png", "01:04:32");

        // 8. The options view.
        overlay.update("Ready", std::string(), std::nullopt, true, false, false);
        overlay.setCancelAllowed(false);
        overlay.layout(true);
        openOptions(overlay);
        snapshot(overlay, "overlay-options.png", "01:04:32");

        // 9. The settings pages.
        ops_.checkSettingsPages(overlay, logs_);
        ops_.checkMicrophoneSettings(overlay, logs_);
        ops_.checkTranscriptionSettings(overlay, logs_);
        ops_.checkWindowPreferences(overlay);
        ops_.checkAppearanceControls(overlay);
        ops_.checkSettingsBackNavigation(overlay);
        snapshot(overlay, "overlay-returned.png", "01:04:32");

        // 10. Settings during a locked listening meeting.
        overlay.update("Listening", std::string(microphoneOnly), std::nullopt, true, false, false);
        overlay.setCancelAllowed(true);
        overlay.layout(true);
        // OverlayStage sets overlay state directly, without going through a user action.
        OverlayStage(overlay).setProjectLocked(true);
        setPickersEnabled(overlay, false);
        OverlayStage(overlay).setOptionsVisible(false);
        overlay.layout(true);
        ops_.checkSettingsBackNavigation(overlay);
        openOptions(overlay);
        snapshot(overlay, "overlay-settings-listening.png", "01:04:32");

        // 11. The same after a warning update.
        overlay.update("Listening", std::string(microphoneOnly), std::nullopt, true, false, false);
        // The same detail is sent again, so the snapshot shows the overlay after a repeated
        // update.
        snapshot(overlay, "overlay-settings-error.png", "01:04:32");

        // 12. Recap outcomes.
        OverlayStage(overlay).setProjectLocked(false);
        setPickersEnabled(overlay, true);
        overlay.layout(true);
        overlay.update("Recap ready", std::string("The example recap is ready."), std::nullopt, true, false, true);
        ops_.checkSettingsBackNavigation(overlay);
        overlay.update("Recap failed", std::string("The example transcript remains in memory."), std::nullopt, false,
                       true, false);
        ops_.checkSettingsBackNavigation(overlay);

        // 13. The recap drawer's controls.
        RecapDrawer& drawer = *probe(overlay).recapDrawer();
        ops_.checkRetryControls(drawer);
        ops_.checkOpenControls(drawer);
        // Progress events with ok set, sent between the drawer checks so the host can see how far
        // the test got.
        stage("recap-open-controls");
        ops_.checkRemovalConfirmation(drawer, logs_);
        stage("recap-remove-controls");

        // 14. The drawer with the example rows.
        overlay.setRecaps(uitest::exampleRecaps());
        overlay.update("Listening", std::string(microphoneOnly), std::nullopt, true, false, false);
        overlay.setCancelAllowed(true);
        overlay.layout(true);
        ops_.checkRecapDrawer(overlay);
        // The "Microphone only" detail is a warning, and a warning refuses the capsule; the collapse check runs on
        // the listening meeting with connected audio, as it did before, then the warning comes back.
        overlay.update("Listening", std::string(listeningDetail), std::nullopt, true, false, false);
        ops_.checkCollapseGeometry(overlay);
        overlay.update("Listening", std::string(microphoneOnly), std::nullopt, true, false, false);
        snapshot(overlay, "recap-drawer.png", "01:04:32");

        // 15. The speaker-naming panel, light and dark.
        overlay.nameSpeakers(uitest::namingWords());
        ops_.checkSpeakerWindowVisibility(overlay);
        // naming set to true marks the speaker-naming snapshots for the snapshot writer.
        snapshot(overlay, "speaker-naming.png", "01:04:32", true);
        CorvaneStyle::setDark(true);
        overlay.layout(true);
        snapshot(overlay, "speaker-naming-dark.png", "01:04:32", true);
        overlay.dismissSpeakerNames();
        // After the naming panel is dismissed, the drawer is captured in the dark appearance that
        // is still set.
        snapshot(overlay, "recap-drawer-dark.png", "01:04:32");

        // 16. Capsule and options, dark.
        OverlayStage(overlay).setRecapsExpanded(!probe(overlay).recapsExpanded());
        overlay.layout(true);
        overlay.setCollapsed(true, false);
        snapshot(overlay, "overlay-capsule-dark.png", "01:04:32");
        openOptions(overlay);
        snapshot(overlay, "overlay-options-dark.png", "01:04:32");
        OverlayStage(overlay).setOptionsVisible(false);
        overlay.layout(true);

        // 17. Ready at zero, dark then light.
        overlay.update("Ready", std::string(), std::nullopt, true, false, false);
        overlay.setCancelAllowed(false);
        overlay.layout(true);
        // Zero seconds matches the "00:00:00" expected by the next two snapshots.
        overlay.tick(0);
        snapshot(overlay, "overlay-start-dark.png", "00:00:00");
        CorvaneStyle::setDark(false);
        overlay.layout(true);
        snapshot(overlay, "overlay-start-light.png", "00:00:00");

        // 18. A meeting linked to a chat.
        ops_.checkLinkedCaptureControls(overlay);
        snapshot(overlay, "overlay-linked-screenshot.png", "00:00:00");

        // 19. The screenshot review panel.
        MeetingScreenshots screenshots(env_.screenCapture);
        // The captured data and source go straight into review; the completion callback does
        // nothing.
        const auto captured = screenshots.capture(std::nullopt, true);
        screenshots.review(captured.data, captured.source, 12, true, [](const QByteArray&, const std::string&, bool) {});
        ops_.saveScreenshotSnapshot(screenshots, logs_ / "screenshot-preview.png");
        // The panel is dismissed only after its snapshot has been saved.
        screenshots.dismiss();
    }

private:
    void snapshot(Overlay& overlay, const char* file, const char* elapsed, bool naming = false) {
        ops_.saveSnapshot(overlay, logs_ / file, naming, elapsed);
    }

    void stage(const char* name) {
        host::events::Check check;
        check.ok = true;
        check.stage = name;
        env_.emit(host::events::check(check));
    }

    // The height of the panel's frame, in the same points as uitest::capsuleHeight.
    static double panelHeight(const Overlay& overlay) { return probe(overlay).panel()->frame().height; }

    // The options view as the gear button opens it; on the Permissions tab the statuses are read again, as the
    // controller would on the overlay's refresh request.
    static void openOptions(Overlay& overlay) {
        OverlayStage(overlay).setOptionsVisible(true);
        OverlayStage(overlay).setCompact(false);
        overlay.layout(true);
        // Permissions are reread only when the Permissions tab is the current one.
        if (probe(overlay).settingsTabs()->currentIndex() == permissionsTab)
            overlay.setPermissions(PermissionStatus::current(!probe(overlay).needsInputPermission()));
    }

    static void setPickersEnabled(Overlay& overlay, bool enabled) {
        // The same four pickers are disabled for the locked meeting and enabled again afterwards.
        for (QComboBox* picker : {probe(overlay).projects(), probe(overlay).shortcutPicker(),
                                  probe(overlay).destinationPicker(), probe(overlay).microphonePicker()})
            picker->setEnabled(enabled);
    }

    UiTestEnvironment& env_;
    fs::path logs_;
    UiTestOperations& ops_;
};

std::optional<std::int32_t> x11FrontmostProcess() {
    namespace x11 = platform::desktop::x11;
    auto* desktop = x11::X11Desktop::shared();
    if (!desktop) return std::nullopt;  // no X display: nobody is in front
    try {
        // An X11 error counts as no frontmost application, so step 6 compares it like any other
        // result.
        if (const auto front = desktop->frontmostApplication()) return front->processIdentifier;
    } catch (const x11::X11Error&) {
    }
    return std::nullopt;
}

}  // namespace

int runUiTest(UiTestEnvironment environment) {
    // Defaults are filled in only for hooks the caller left empty.
    if (!environment.emit) environment.emit = [](const json& event) { emit(event); };
    if (!environment.frontmostProcess) environment.frontmostProcess = x11FrontmostProcess;
    bool passed = false;
    try {
        // The temporary Sequence refers to environment, which outlives it.
        Sequence(environment).run();
        passed = true;
    } catch (const CorvaneError& error) {
        // The host hears only that the test failed; the reason helps whoever runs it by hand.
        std::fprintf(stderr, "ui-test failed: %s %s\n", error.what(), error.detail().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ui-test failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "ui-test failed\n");
    }
    // Sent on success and on failure alike, with mode "ui-test" and no stage.
    host::events::Check check;
    check.ok = passed;
    check.mode = "ui-test";
    environment.emit(host::events::check(check));
    return passed ? 0 : 1;
}

}  // namespace corvane
