// The interface checks on a real overlay (offscreen): the whole run in the check mode's order passes and leaves
// decodable snapshots, and each kind of fault the checks exist for makes them fail, with the "always" restores
// done on the way out.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QTabBar>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "CorvaneRecorder/ui/panels/SetupWizard.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/uichecks/UiCheckStage.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Four words, one per remote speaker i from 1 to 4, each spanning i to i + 0.5 seconds. Speaker
// 2's word runs from 2 to 2.5.
std::vector<TranscriptWord> fourRemoteSpeakers() {
    std::vector<TranscriptWord> words;
    for (int i = 1; i <= 4; ++i) {
        TranscriptWord w;
        w.start = i;
        w.end = i + 0.5;
        w.text = "Words of speaker " + std::to_string(i);
        w.speaker = "Speaker " + std::to_string(i);
        w.stream = "remote";
        words.push_back(w);
    }
    return words;
}

// A layout fault: whenever the surface is resized while the overlay is compact, `view` is moved by `shift` from
// where the layout put it.
class ShiftWhileCompact : public QObject {
public:
    // The filter is installed on the overlay's surface. The destructor removes it, so the fault
    // lasts only as long as this object.
    ShiftWhileCompact(Overlay& overlay, QWidget& view, std::function<QPoint(const QWidget&)> target)
        : overlay_(overlay), view_(view), target_(std::move(target)) {
        probe(overlay).surface()->installEventFilter(this);
    }
    ~ShiftWhileCompact() override { probe(overlay_).surface()->removeEventFilter(this); }
    // Returning false lets the surface still handle the resize. The move happens only while the
    // overlay is compact.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize && probe(overlay_).compact()) view_.move(target_(view_));
        return false;
    }

private:
    Overlay& overlay_;
    QWidget& view_;
    std::function<QPoint(const QWidget&)> target_;
};

}  // namespace

// The checks run in the check mode's order, each relying on the state the previous one left. The
// capture tool is /bin/true, which exits 0 without writing, so capture steps succeed without a
// display. It is reset at the end so later tests do not inherit it.
TEST(UiChecks, TheWholeRunPassesInTheCheckModesOrderAndLeavesEverySnapshot) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    const auto& logs = stage.logs;
    uicheck::setScreenCaptureTool(std::filesystem::path("/bin/true"));

    checkDestinationControls(o);
    o.update("Ready", std::nullopt, std::nullopt, true, false, false);
    saveTestSnapshot(o, logs / "overlay-destination.png", false, "00:00:00");

    stage.showListeningExample();
    saveTestSnapshot(o, logs / "overlay-listening.png", false, "01:04:32");
    checkCollapseGeometry(o);
    o.setCollapsed(true, false);
    saveTestSnapshot(o, logs / "overlay-capsule.png", false, "01:04:32");
    o.setCollapsed(false, false);
    checkMicrophoneFallback(o, logs);
    checkCompactHover(o, logs);

    stage.showReadyWithSettingsOpen();
    checkSettingsPages(o, logs);
    checkMicrophoneSettings(o, logs);
    checkTranscriptionSettings(o, logs);
    checkWindowPreferences(o);
    checkAppearanceControls(o);
    checkSettingsBackNavigation(o);

    // Back navigation is checked in four states: listening, project locked, recap ready and recap
    // failed. Open and retry must be visible in the states that offer them.
    stage.showListeningExample();
    o.lockProject(true);
    checkSettingsBackNavigation(o);
    o.lockProject(false);
    o.update("Recap ready", std::string("The example recap is ready."), std::nullopt, true, false, true);
    checkSettingsBackNavigation(o);
    EXPECT_FALSE(probe(o).open()->isHidden());
    o.update("Recap failed", std::string("The example transcript remains in memory."), std::nullopt, false, true,
             false);
    checkSettingsBackNavigation(o);
    EXPECT_FALSE(probe(o).retry()->isHidden());

    stage.showListeningExample();
    stage.giveExampleRecaps();
    checkRecapDrawer(o);
    EXPECT_TRUE(probe(o).recapsExpanded());
    checkCollapseGeometry(o);
    saveTestSnapshot(o, logs / "recap-drawer.png", false, "01:04:32");

    o.nameSpeakers(fourRemoteSpeakers());
    checkSpeakerWindowVisibility(o);
    saveTestSnapshot(o, logs / "speaker-naming.png", true, "01:04:32");
    o.dismissSpeakerNames();

    // Rows are taken before the retry, open and removal checks, to prove those checks leave the
    // drawer's rows unchanged and close the removal alert.
    const std::vector<nlohmann::json> rowsBefore = probe(o).recapDrawer()->items;
    checkRetryControls(*probe(o).recapDrawer());
    checkOpenControls(*probe(o).recapDrawer());
    checkRemovalConfirmation(*probe(o).recapDrawer(), logs);
    EXPECT_EQ(probe(o).recapDrawer()->items, rowsBefore);
    EXPECT_EQ(probe(o).recapDrawer()->removalAlert, nullptr);

    o.update("Ready", std::nullopt, std::nullopt, true, false, false);
    o.tick(0);
    saveTestSnapshot(o, logs / "overlay-start-light.png", false, "00:00:00");
    checkLinkedCaptureControls(o);
    EXPECT_TRUE(probe(o).compact());
    EXPECT_EQ(probe(o).namePanel(), nullptr);

    // Every snapshot written above must decode as a PNG.
    for (const char* name :
         {"overlay-destination.png", "overlay-listening.png", "overlay-capsule.png", "microphone-fallback.png",
          "overlay-mini-unhovered.png", "overlay-mini-hovered.png", "settings-permissions.png", "settings-updates.png",
          "settings-audio-disconnected.png", "settings-audio.png", "settings-frontier.png",
          "settings-frontier-listening.png", "recap-drawer.png", "speaker-naming.png", "overlay-start-light.png"}) {
        EXPECT_TRUE(decodesAsPng(logs / name)) << name;
    }
    uicheck::setScreenCaptureTool(std::nullopt);
}

// saveTestSnapshot checks the layout before rendering and fails as unavailable on any violation.
// layout(true) after each fault puts the overlay back for the next case.
TEST(UiCheckSnapshot, AssertsTheLayoutBeforeItRenders) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showListeningExample();
    const auto png = stage.logs / "snapshot.png";

    // A hidden control outside the surface is skipped; the same control visible fails.
    probe(o).glossary()->setHidden(true);
    // A control that is both hidden and outside the surface is ignored; shown at the same place,
    // it fails.
    probe(o).glossary()->move(2000, 10);
    EXPECT_NO_THROW(saveTestSnapshot(o, png, false, "01:04:32"));
    probe(o).glossary()->setHidden(false);
    EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(o, png, false, "01:04:32"); }));
    o.layout(true);

    // A full card that lost one of its lines fails, though every frame is inside the surface.
    for (QWidget* line :
         std::initializer_list<QWidget*>{probe(o).micLabel(), probe(o).remote(), probe(o).destinationIcon()}) {
        line->hide();
        EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(o, png, false, "01:04:32"); }));
        o.layout(true);
        EXPECT_NO_THROW(saveTestSnapshot(o, png, false, "01:04:32"));
    }

    // The clock must read exactly what the run expects.
    EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(o, png, false, "1:04:32"); }));
    EXPECT_NO_THROW(saveTestSnapshot(o, png, false, "01:04:32"));

    // Naming asked for while no naming panel is open.
    ASSERT_EQ(probe(o).namePanel(), nullptr);
    // Asking for the naming snapshot with no naming panel open fails.
    EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(o, png, true, "01:04:32"); }));
}

// A collapsed capsule's buttons are 28 points wide unhovered and 30 hovered. The snapshot fails
// whenever the width disagrees with the hover state.
TEST(UiCheckSnapshot, CapsuleButtonsAre28PointsUnhoveredAnd30Hovered) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showListeningExample();
    const auto png = stage.logs / "capsule.png";
    o.setCollapsed(true, false);

    o.applyHover(false);
    ASSERT_EQ(frameOf(*probe(o).button()).width, 28);
    EXPECT_NO_THROW(saveTestSnapshot(o, png, false, "01:04:32"));
    // Only the recorded hover state changes; the buttons keep the width applyHover gave them, so
    // the mismatch fails.
    OverlayStage(o).setHovering(true);  // 28-point buttons while hovered
    EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(o, png, false, "01:04:32"); }));

    OverlayStage(o).setHovering(false);
    o.applyHover(true);
    ASSERT_EQ(frameOf(*probe(o).button()).width, 30);
    EXPECT_NO_THROW(saveTestSnapshot(o, png, false, "01:04:32"));
    OverlayStage(o).setHovering(false);  // 30-point buttons without the hover
    EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(o, png, false, "01:04:32"); }));
    OverlayStage(o).setHovering(true);

    // The hovered capsule's cancel button keeps 8 points to the start/stop button.
    ASSERT_FALSE(probe(o).cancel()->isHidden());
    // Moving cancel one point left widens the gap from 8 to 9, outside the tolerance.
    probe(o).cancel()->move(probe(o).cancel()->pos() - QPoint(1, 0));
    EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(o, png, false, "01:04:32"); }));
}

// The gap is button.x minus the right edge of cancel. For a gap of 8.05, cancel.x is 100 - 8.05 -
// 28 = 63.95, whose right edge 91.95 leaves 8.05. Values of 8.05 and 7.95 fit; 8.2 and 7.8 do not.
TEST(UiCheckSnapshot, CancelGapToleranceIsATenthOfAPoint) {
    struct Case {
        double gap;
        bool fits;
    };
    for (const Case& c : {Case{8, true}, Case{8.05, true}, Case{7.95, true}, Case{8.2, false}, Case{7.8, false},
                          Case{9, false}}) {
        SCOPED_TRACE(c.gap);
        const platform::desktop::Rect button{100, 4, 28, 28};
        const platform::desktop::Rect cancel{100 - c.gap - 28, 4, 28, 28};
        EXPECT_EQ(uicheck::cancelGapFits(cancel, button), c.fits);
    }
}

// The screenshot review panel saves only with the second launch flag set and retain unchecked.
// With all flags false, or with retain checked, the save fails. The original launch options are
// put back at the end.
TEST(UiCheckSnapshot, TheReviewPanelSavesOnlyInTheCheckModeWithKeepOff) {
    ensureApplication();
    const LaunchOptions before = LaunchOptions::current();
    platform::fs::TemporaryDirectory folder("ui-check-preview");
    MeetingScreenshots screenshots;
    // An empty image and a callback that does nothing are enough to make the preview exist.
    screenshots.review(QByteArray(), "Synthetic meeting app", 12, false, [](const QByteArray&, const std::string&, bool) {});
    ASSERT_NE(screenshots.preview, nullptr);
    const auto png = folder.path() / "screenshot-preview.png";

    LaunchOptions::setCurrent(LaunchOptions{false, false, false});
    EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(screenshots, png); }));
    LaunchOptions::setCurrent(LaunchOptions{false, true, false});
    screenshots.retain->setChecked(true);
    EXPECT_TRUE(failsUnavailable([&] { saveTestSnapshot(screenshots, png); }));
    screenshots.retain->setChecked(false);
    saveTestSnapshot(screenshots, png);
    EXPECT_TRUE(decodesAsPng(png));

    // No folder is made: a missing one is the write's error.
    EXPECT_THROW(saveTestSnapshot(screenshots, folder.path() / "missing" / "x.png"), platform::Error);
    screenshots.dismiss();
    LaunchOptions::setCurrent(before);
}

TEST(UiCheckSnapshot, TheSetupWizardWritesItsFourSteps) {
    ensureApplication();
    platform::fs::TemporaryDirectory folder("ui-check-wizard");
    SetupWizard::Environment env;
    // The schedule stub never runs the function it is given, so no timer advances the wizard
    // during the snapshots.
    env.schedule = [](double, std::function<void()>) { return std::function<void()>([] {}); };
    env.inputMonitoringGranted = [] { return false; };
    env.launch = LaunchOptions{true, true, false};
    SetupWizard wizard(env);
    saveTestSnapshots(wizard, folder.path());
    EXPECT_EQ(wizard.step, 3);
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(decodesAsPng(folder.path() / ("setup-" + std::to_string(n) + ".png")));
}

// On a full disk (a file size limit far below one image; SIGXFSZ ignored, so writes fail with EFBIG) the wizard's
// snapshots fail and leave nothing in the folder: no partly written "setup-0.png" and no partial file.
TEST(UiCheckSnapshot, AFullDiskLeavesNoPartialSnapshot) {
    ensureApplication();
    platform::fs::TemporaryDirectory folder("ui-check-full");
    SetupWizard::Environment env;
    env.schedule = [](double, std::function<void()>) { return std::function<void()>([] {}); };
    env.inputMonitoringGranted = [] { return false; };
    env.launch = LaunchOptions{true, true, false};
    SetupWizard wizard(env);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // 64 bytes is far below one PNG, so the first snapshot write exceeds the limit.
    small.rlim_cur = 64;
    // Ignored first: exceeding RLIMIT_FSIZE otherwise sends SIGXFSZ, whose default action ends the
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        saveTestSnapshots(wizard, folder.path());
    } catch (const std::exception&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(threw);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        left.push_back(entry.path().filename().string());
    // gtest builds the message only on failure, when left has an entry to name.
    EXPECT_TRUE(left.empty()) << left.front();
}

// The collapse check must notice a tracked control moved by even one point while compact.
TEST(UiCheckCapsule, ACollapseThatMovesATrackedControlByOnePointFails) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showListeningExample();
    EXPECT_NO_THROW(checkCollapseGeometry(o));
    const QPoint home = probe(o).options()->pos();
    // home is taken before the fault is installed, so the target is exactly one point right of the
    // laid-out place.
    ShiftWhileCompact fault(o, *probe(o).options(), [home](const QWidget&) { return home + QPoint(1, 0); });
    EXPECT_TRUE(failsUnavailable([&] { checkCollapseGeometry(o); }));
}

// The fallback microphone label must read "Active · Preferred headset" and carry a tooltip
// containing "automatically".
TEST(UiCheckCapsule, TheFallbackMicrophoneNeedsItsTooltip) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showListeningExample();
    EXPECT_NO_THROW(checkMicrophoneFallback(o, stage.logs));
    EXPECT_EQ(probe(o).mic()->text().toStdString(), "Active · Preferred headset");
    // The tooltip comes from the layout pass; one without "automatically" fails.
    struct DropTooltip : QObject {
        // Runs after the layout sets the tooltip. The replacement "Fallback" lacks the word, so
        // the change it triggers is not rewritten again.
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::ToolTipChange) {
                auto* label = static_cast<QLabel*>(watched);
                if (label->toolTip().contains(QStringLiteral("automatically"))) label->setToolTip(QStringLiteral("Fallback"));
            }
            return false;
        }
    } filter;
    probe(o).mic()->installEventFilter(&filter);
    EXPECT_TRUE(failsUnavailable([&] { checkMicrophoneFallback(o, stage.logs); }));
    // Removed before filter goes out of scope, so the label never calls a destroyed filter.
    probe(o).mic()->removeEventFilter(&filter);
}

// With settings closed, the pages check fails, yet it still puts the first tab back. Afterwards
// none of the four callbacks reaches the counters set here.
TEST(UiCheckSettings, PagesCheckWithTheSettingsClosedFailsAndStillRestores) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showReadyWithSettingsOpen();
    OverlayStage(o).setOptionsVisible(false);
    o.layout(true);
    // Starts away from the first tab, so the restore to index 0 is visible.
    probe(o).settingsTabs()->setCurrentIndex(3);
    int earlier = 0;
    o.onLogs = [&] { ++earlier; };
    o.onPermissionsRefresh = [&] { ++earlier; };
    o.onManagePermission = [&](int) { ++earlier; };
    o.onUpdateCheck = [&] { ++earlier; };

    // Closed settings: the Permissions tab refreshes nothing, so the first assertion fails.
    EXPECT_TRUE(failsUnavailable([&] { checkSettingsPages(o, stage.logs); }));
    EXPECT_EQ(probe(o).settingsTabs()->currentIndex(), 0);
    o.onLogs();
    o.onPermissionsRefresh();
    o.onManagePermission(1);
    o.onUpdateCheck();
    EXPECT_EQ(earlier, 0);
}

// The pages check must catch Manage buttons that report another button's row.
TEST(UiCheckSettings, ManageButtonsMustReportTheirOwnRows) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showReadyWithSettingsOpen();
    // Every Manage button reporting row 0.
    for (PushButton* b : probe(o).permissionButtons()) {
        // Removes every existing connection, so the faulty one is the only handler.
        QObject::disconnect(b, nullptr, nullptr, nullptr);
        QObject::connect(b, &QPushButton::clicked, b, [&o] { o.managePermission(0); });
    }
    EXPECT_TRUE(failsUnavailable([&] { checkSettingsPages(o, stage.logs); }));
}

// A portable value of "true" is not the portable build, so the installed-build expectations hold.
// The test's install callback is back in place after the check.
TEST(UiCheckSettings, InstallCallbackComesBackAndPortableNeedsTheExactValue) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showReadyWithSettingsOpen();
    int installs = 0;
    o.onUpdateInstall = [&] { ++installs; };
    // "true" is not the portable build: the installed-build expectations hold.
    setenv("CORVANE_PORTABLE", "true", 1);
    EXPECT_NO_THROW(checkSettingsPages(o, stage.logs));
    unsetenv("CORVANE_PORTABLE");
    o.onUpdateInstall();
    EXPECT_EQ(installs, 1);
}

// The microphone check must leave the saved preference, the device list and the picker's text as
// they were: one USB mic with id 3.
TEST(UiCheckSettings, TheMicrophoneCheckPutsThePreferenceBack) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showReadyWithSettingsOpen();
    MicrophonePreference preferred = probe(o).microphonePreference();
    preferred.uid = "usb-mic";
    preferred.name = "USB mic";
    OverlayStage(o).setMicrophonePreference(preferred);
    o.setMicrophones(MicrophoneSnapshot{{{3, "usb-mic", "USB mic"}}, 3});
    EXPECT_NO_THROW(checkMicrophoneSettings(o, stage.logs));
    EXPECT_EQ(probe(o).microphonePreference().uid, std::optional<std::string>("usb-mic"));
    EXPECT_EQ(probe(o).microphoneSnapshot().devices.size(), 1u);
    EXPECT_EQ(probe(o).microphonePicker()->currentText(), QStringLiteral("USB mic"));
}

// After the transcription check, the project is unlocked again, the first tab is selected, and the
// transcription-mode callback is inert.
TEST(UiCheckSettings, LockedPickersMustNotReportATranscriptionMode) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showReadyWithSettingsOpen();
    EXPECT_NO_THROW(checkTranscriptionSettings(o, stage.logs));
    EXPECT_FALSE(probe(o).projectLocked());
    EXPECT_EQ(probe(o).settingsTabs()->currentIndex(), 0);
    o.onTranscriptionMode(TranscriptionMode::frontier);  // a no-op again
}

// With keepAboveApps set and the other two window keys unset, the switch checks must restore
// exactly that: the set value back and the unset keys still absent. The panel's level and
// collection behaviour are checked against fixed values, and dark mode is off again.
TEST(UiCheckNavigation, SwitchChecksRestoreTheStoredSettingsAndThePanel) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showReadyWithSettingsOpen();
    stage.harness.settings.setBoolean("keepAboveApps", true);  // showOnAllDesktops and openInMiniView unset
    stage.harness.settings.setBoolean("darkMode", false);
    o.layout(true);

    checkWindowPreferences(o);
    EXPECT_EQ(stage.harness.settings.value("keepAboveApps"), std::optional<SettingValue>(true));
    EXPECT_FALSE(stage.harness.settings.contains("showOnAllDesktops"));
    EXPECT_FALSE(stage.harness.settings.contains("openInMiniView"));
    EXPECT_EQ(probe(o).panel()->level(), 3);
    EXPECT_EQ(probe(o).panel()->collectionBehavior(), 0x101u);

    checkAppearanceControls(o);
    EXPECT_EQ(stage.harness.settings.value("darkMode"), std::optional<SettingValue>(false));
    EXPECT_FALSE(CorvaneStyle::dark());
    EXPECT_FALSE(probe(o).optionsVisible());
}

// A fault resets the project picker whenever dark mode is clicked. The appearance check must fail,
// yet still leave darkMode unstored, the light style on and the options closed.
TEST(UiCheckNavigation, AnAppearanceSwitchThatLosesTheProjectFailsAndRestores) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showReadyWithSettingsOpen();
    probe(o).projects()->setCurrentIndex(1);
    // A fault: the appearance change resets the project picker.
    QObject::connect(probe(o).darkModeToggle(), &QCheckBox::clicked, probe(o).darkModeToggle(),
                     [&o] { probe(o).projects()->setCurrentIndex(0); });
    EXPECT_TRUE(failsUnavailable([&] { checkAppearanceControls(o); }));
    EXPECT_FALSE(stage.harness.settings.contains("darkMode"));
    EXPECT_FALSE(CorvaneStyle::dark());
    EXPECT_FALSE(probe(o).optionsVisible());
}

// The naming panel must sit at a level above the overlay's panel, with a name field holding focus.
// An equal level fails, and so does focus on the panel itself.
TEST(UiCheckMeeting, TheNamingPanelMustSitAboveTheOverlayWithANameFieldFocused) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    stage.showListeningExample();
    o.nameSpeakers(fourRemoteSpeakers());
    ASSERT_NE(probe(o).namePanel(), nullptr);
    EXPECT_NO_THROW(checkSpeakerWindowVisibility(o));

    probe(o).namePanel()->setProperty("level", probe(o).panel()->level());
    EXPECT_TRUE(failsUnavailable([&] { checkSpeakerWindowVisibility(o); }));
    // Put back above the overlay, so the next fault is the only one present.
    probe(o).namePanel()->setProperty("level", probe(o).panel()->level() + 1);

    probe(o).namePanel()->setFocus();  // the panel itself, no name field
    EXPECT_TRUE(failsUnavailable([&] { checkSpeakerWindowVisibility(o); }));
    o.dismissSpeakerNames();
}

// In a linked capsule the camera button needs room before the start/stop button.
TEST(UiCheckMeeting, ALinkedCapsuleNeedsRoomBetweenCameraAndStartButton) {
    UiCheckStage stage;
    Overlay& o = *stage.overlay;
    o.update("Ready", std::nullopt, std::nullopt, true, false, false);
    EXPECT_NO_THROW(checkLinkedCaptureControls(o));
    EXPECT_TRUE(probe(o).compact());
    EXPECT_TRUE(probe(o).linked());

    // The screenshot button touching the start/stop button.
    o.setCollapsed(false, false);
    // Places the camera so its right edge meets the start/stop button's left edge (x = button.x -
    // camera.width), a gap of 0, which must fail.
    ShiftWhileCompact touch(o, *probe(o).camera(), [&o](const QWidget& camera) {
        return QPoint(probe(o).button()->x() - camera.width(), camera.y());
    });
    EXPECT_TRUE(failsUnavailable([&] { checkLinkedCaptureControls(o); }));
}
