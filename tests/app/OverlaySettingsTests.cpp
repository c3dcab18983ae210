// The settings view: page layouts per tab, window switches, update and transcription buttons, permissions and the
// microphone preference.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTabBar>
#include <QWidget>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/system/Env.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;
using platform::desktop::Rect;
using platform::env::ScopedEnv;

namespace {

// Builds the overlay, brings it to Ready and selects the tab before opening settings.
// optionsPressed is called only when settings are not already visible, so the helper always
// returns with settings open on the requested tab.
Overlay& openOn(OverlayHarness& harness, int tab) {
    Overlay& overlay = harness.make();
    overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
    probe(overlay).settingsTabs()->setCurrentIndex(tab);
    if (!probe(overlay).optionsVisible()) overlay.optionsPressed();
    return overlay;
}

}  // namespace

TEST(OverlaySettings, PermissionsTabRowsAndColoursEndAt328) {
    OverlayHarness harness;
    Overlay& overlay = openOn(harness, 1);
    // The three permission rows end with the separator at 328. The third button sits at y 271,
    // which is 150 plus two 58-point rows plus 5. The panel height is 328 + 17 + 48 = 393.
    overlay.setPermissions({"Allowed", "Not requested", "Denied"});
    EXPECT_EQ(frameOf(*probe(overlay).separator()).y, 328);
    EXPECT_EQ(frameOf(*probe(overlay).permissionButtons()[2]), (Rect{246, 150 + 116 + 5, 76, 30}));
    const Color green{0.12, 0.45, 0.23, 1};
    const Color amber{0.57, 0.35, 0.06, 1};
    const std::vector<std::tuple<std::string, Color, std::string>> rows{
        {"Allowed", green, "Manage"}, {"Not requested", amber, "Allow…"}, {"Denied", amber, "Manage"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(probe(overlay).permissionStatuses()[i]->text().toStdString(), std::get<0>(rows[i]));
        EXPECT_EQ(textColor(*probe(overlay).permissionStatuses()[i]), std::get<1>(rows[i]));
        EXPECT_EQ(probe(overlay).permissionButtons()[i]->title(), std::get<2>(rows[i]));
    }
    EXPECT_FALSE(probe(overlay).quit()->isHidden());
    EXPECT_EQ(probe(overlay).panel()->frame().height, 328 + 17 + 48);

    // A list of another length is ignored; manage buttons report their row.
    overlay.setPermissions({"Allowed", "Allowed"});
    // The two-item list is dropped, so row 1 keeps "Not requested" from the earlier list.
    EXPECT_EQ(probe(overlay).permissionValues()[1], "Not requested");
    std::vector<int> managed;
    overlay.onManagePermission = [&](int i) { managed.push_back(i); };
    probe(overlay).permissionButtons()[2]->click();
    EXPECT_EQ(managed, std::vector<int>{2});

    // Switching tabs while open refreshes the permissions only on their tab.
    int refreshes = 0;
    overlay.onPermissionsRefresh = [&] { ++refreshes; };
    probe(overlay).settingsTabs()->setCurrentIndex(2);
    probe(overlay).settingsTabs()->setCurrentIndex(1);
    // Leaving for tab 2 does not refresh. Coming back to tab 1 refreshes once.
    EXPECT_EQ(refreshes, 1);
}

TEST(OverlaySettings, AudioTabEndsAt522AndApplyButtonFollowsTheMode) {
    OverlayHarness harness;
    Overlay& overlay = openOn(harness, 3);
    // The audio tab's separator is at 522. Until a mode is reported, the apply button reads
    // "Loading model…" and is disabled.
    EXPECT_EQ(frameOf(*probe(overlay).separator()).y, 522);
    EXPECT_EQ(probe(overlay).transcriptionApply()->title(), "Loading model…") << "busy until the controller reports";
    EXPECT_FALSE(probe(overlay).transcriptionApply()->isEnabled());

    // Once Standard is reported, picking it again offers nothing, so the button reads "Active" and
    // is disabled. The message goes into the hint.
    overlay.setTranscriptionMode(TranscriptionMode::standard, false, std::string("Switched to Standard."));
    EXPECT_EQ(probe(overlay).transcriptionApply()->title(), "Active");
    EXPECT_FALSE(probe(overlay).transcriptionApply()->isEnabled());
    EXPECT_EQ(probe(overlay).transcriptionHint()->text().toStdString(), "Switched to Standard.");

    std::vector<TranscriptionMode> applied;
    overlay.onTranscriptionMode = [&](TranscriptionMode m) { applied.push_back(m); };
    // Selecting index 1 clears the stored message, enables "Download & enable Frontier" and
    // describes the experimental model in the hint. A click passes frontier to the callback.
    probe(overlay).transcriptionPicker()->setCurrentIndex(1);
    overlay.transcriptionSelectionChanged();
    EXPECT_FALSE(probe(overlay).transcriptionMessage().has_value());
    EXPECT_EQ(probe(overlay).transcriptionApply()->title(), "Download & enable Frontier");
    EXPECT_TRUE(probe(overlay).transcriptionApply()->isEnabled());
    EXPECT_NE(probe(overlay).transcriptionHint()->text().toStdString().find("Experimental Canary v2."),
              std::string::npos);
    probe(overlay).transcriptionApply()->click();
    EXPECT_EQ(applied, std::vector<TranscriptionMode>{TranscriptionMode::frontier});

    // With Frontier active, going back to index 0 offers "Use Standard".
    overlay.setTranscriptionMode(TranscriptionMode::frontier, false, std::nullopt);
    probe(overlay).transcriptionPicker()->setCurrentIndex(0);
    overlay.transcriptionSelectionChanged();
    EXPECT_EQ(probe(overlay).transcriptionApply()->title(), "Use Standard");
    // After locking and pressing options, the button is disabled, and even a direct
    // applyTranscriptionMode call adds no second entry.
    overlay.lockProject(true);
    overlay.optionsPressed();
    EXPECT_FALSE(probe(overlay).transcriptionApply()->isEnabled());
    overlay.applyTranscriptionMode();
    EXPECT_EQ(applied.size(), 1U);
}

TEST(OverlaySettings, PortableUpdatesRowsStartAt150AndSetupAgainIsOffDuringAMeeting) {
    ScopedEnv portable("CORVANE_PORTABLE", "1");
    OverlayHarness harness;
    Overlay& overlay = openOn(harness, 2);
    // In portable mode the channel picker is hidden, so the status starts at 150 and the button at
    // 182.
    EXPECT_TRUE(probe(overlay).updateChannelPicker()->isHidden());
    EXPECT_EQ(frameOf(*probe(overlay).updateStatus()).y, 150);
    EXPECT_EQ(frameOf(*probe(overlay).updateCheck()).y, 182);
    int checks = 0;
    // A click only calls onUpdateCheck. The state stays "idle" because portable mode keeps no
    // checking state of its own.
    overlay.onUpdateCheck = [&] { ++checks; };
    probe(overlay).updateCheck()->click();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(probe(overlay).updateState(), "idle") << "no local checking state in portable mode";

    probe(overlay).settingsTabs()->setCurrentIndex(0);
    EXPECT_FALSE(probe(overlay).setupAgain()->isHidden());
    EXPECT_TRUE(probe(overlay).setupAgain()->isEnabled());
    // Once a meeting is listening with settings still open, "Set up again" is disabled while the
    // main button stays visible.
    overlay.update("Listening · Zoom", std::string("Microphone active"), std::nullopt, true, false, false);
    ASSERT_TRUE(probe(overlay).optionsVisible());
    EXPECT_FALSE(probe(overlay).setupAgain()->isEnabled());
    EXPECT_FALSE(probe(overlay).button()->isHidden()) << "the running meeting stays controllable";
}

TEST(OverlaySettings, UpdateButtonTitlesAndStates) {
    OverlayHarness harness;
    Overlay& overlay = openOn(harness, 2);
    // Outside portable mode, the 28-point channel picker takes y 150, and the status moves down to
    // 190.
    EXPECT_EQ(frameOf(*probe(overlay).updateChannelPicker()), (Rect{18, 150, 304, 28}));
    EXPECT_EQ(frameOf(*probe(overlay).updateStatus()).y, 190);
    // The busy states "checking" and "installing" disable both the button and the picker. Every
    // state passes the detail through as the status tooltip. After the last case, "error", the
    // status shows amber.
    const std::vector<std::tuple<std::string, std::string, bool>> cases{{"checking", "Checking…", false},
                                                                         {"installing", "Installing…", false},
                                                                         {"available", "Install update", true},
                                                                         {"current", "Check for updates", true},
                                                                         {"error", "Check for updates", true}};
    for (const auto& [state, title, enabled] : cases) {
        overlay.setUpdateStatus(state, "message", std::string("detail"));
        EXPECT_EQ(probe(overlay).updateCheck()->title(), title) << state;
        EXPECT_EQ(probe(overlay).updateCheck()->isEnabled(), enabled) << state;
        EXPECT_EQ(probe(overlay).updateChannelPicker()->isEnabled(), enabled) << state;
        EXPECT_EQ(probe(overlay).updateStatus()->toolTip().toStdString(), "detail");
    }
    EXPECT_EQ(textColor(*probe(overlay).updateStatus()), (Color{0.57, 0.35, 0.06, 1}));

    int installs = 0;
    int checks = 0;
    overlay.onUpdateInstall = [&] { ++installs; };
    overlay.onUpdateCheck = [&] { ++checks; };
    // With "available", a click installs rather than checks, and the state stays "available".
    overlay.setUpdateStatus("available", "Version 2 is ready", std::nullopt);
    probe(overlay).updateCheck()->click();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(probe(overlay).updateState(), "available");
    // Without a detail, the tooltip is cleared.
    overlay.setUpdateStatus("current", "Up to date", std::nullopt);
    EXPECT_TRUE(probe(overlay).updateStatus()->toolTip().isEmpty());
    // With "current", a click calls onUpdateCheck and sets the local "checking" state and text
    // right away.
    probe(overlay).updateCheck()->click();
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(probe(overlay).updateState(), "checking");
    EXPECT_EQ(probe(overlay).updateStatus()->text().toStdString(), "Checking…");
    // A channel change resets the state to "idle" with the default status text.
    overlay.updateChannelChanged();
    EXPECT_EQ(probe(overlay).updateState(), "idle");
    EXPECT_EQ(probe(overlay).updateStatus()->text().toStdString(), "Check for a new version");
}

TEST(OverlaySettings, WindowSwitchesSetLevelAndBehaviourAndDarkModeIsStored) {
    OverlayHarness harness;
    harness.settings.setBoolean("overlayCollapsed", true);
    Overlay& overlay = openOn(harness, 0);
    // Toggle 2 has no stored value of its own, so it reads overlayCollapsed.
    EXPECT_TRUE(overlay.windowSettingValue(2)) << "falls back to overlayCollapsed";
    EXPECT_TRUE(probe(overlay).windowSettingToggles()[2]->isChecked());

    // Toggle 0 stores keepAboveApps and drops the level to 0. Toggle 1 changes the behaviour to
    // 256. Toggle 2's stored off then wins over overlayCollapsed, and toggle 0 again brings back
    // level 3.
    probe(overlay).windowSettingToggles()[0]->click();
    EXPECT_EQ(harness.settings.value("keepAboveApps"), std::optional<SettingValue>(false));
    EXPECT_EQ(probe(overlay).panel()->level(), 0);
    probe(overlay).windowSettingToggles()[1]->click();
    EXPECT_EQ(probe(overlay).panel()->collectionBehavior(), 256U);
    probe(overlay).windowSettingToggles()[2]->click();
    EXPECT_FALSE(overlay.windowSettingValue(2)) << "stored off wins over overlayCollapsed";
    probe(overlay).windowSettingToggles()[0]->click();
    EXPECT_EQ(probe(overlay).panel()->level(), 3);

    // The dark toggle switches the style at once, stores darkMode as a boolean, and repaints the
    // surface in the dark background.
    probe(overlay).darkModeToggle()->click();
    EXPECT_TRUE(CorvaneStyle::dark());
    EXPECT_EQ(harness.settings.value("darkMode"), std::optional<SettingValue>(true));
    EXPECT_EQ(probe(overlay).surface()->backgroundColor(), Color::rgb255(16, 26, 43));
}

TEST(OverlaySettings, GeneralTabShowsTheLockNoteAndMicrophoneChoiceIsSaved) {
    OverlayHarness harness;
    Overlay& overlay = openOn(harness, 0);
    // With the project unlocked, the shortcut label sits below four 32-point rows: 150 + 128 + 8 =
    // 286. The lock note pushes it down by 26.
    const double free = frameOf(*probe(overlay).shortcutLabel()).y;
    EXPECT_EQ(free, 150 + 4 * 32 + 8);
    overlay.lockProject(true);
    overlay.optionsPressed();
    EXPECT_EQ(probe(overlay).settingsDescription()->text().toStdString(),
              "Shortcut and glossary are locked during meetings.");
    EXPECT_EQ(frameOf(*probe(overlay).shortcutLabel()).y, free + 26);
    overlay.lockProject(false);

    MicrophoneSnapshot snapshot;
    snapshot.devices = {{1, "builtin", "Built-in Microphone"}, {2, "usb", "USB Mic"}};
    snapshot.defaultID = 1;
    overlay.setMicrophones(snapshot);
    // Picker index 2 is the second device ("USB Mic"), and index 0 is an entry placed before the
    // devices. Choosing a device stores its uid and name, while choosing index 0 removes the
    // stored uid.
    probe(overlay).microphonePicker()->setCurrentIndex(2);
    overlay.microphoneChanged();
    EXPECT_EQ(harness.settings.string(MicrophonePreference::uidKey), std::optional<std::string>("usb"));
    EXPECT_EQ(harness.settings.string(MicrophonePreference::nameKey), std::optional<std::string>("USB Mic"));
    EXPECT_EQ(probe(overlay).microphoneStatus(), "USB Mic · not listening");
    probe(overlay).microphonePicker()->setCurrentIndex(0);
    overlay.microphoneChanged();
    EXPECT_FALSE(harness.settings.contains(MicrophonePreference::uidKey));
}

TEST(OverlaySettings, ShortcutAccessNoticeAndPermissionButton) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
    // When permission is required, the notice shows with the settings button 6 points below it.
    overlay.setShortcutAccess(ShortcutAccess::permissionRequired);
    EXPECT_TRUE(probe(overlay).needsInputPermission());
    EXPECT_FALSE(probe(overlay).shortcutNotice()->isHidden());
    EXPECT_FALSE(probe(overlay).permissionSettings()->isHidden());
    EXPECT_EQ(frameOf(*probe(overlay).permissionSettings()).y, frameOf(*probe(overlay).shortcutNotice()).maxY() + 6);
    // An unavailable listener changes the notice text and hides the button, and a working listener
    // hides the notice.
    overlay.setShortcutAccess(ShortcutAccess::listenerUnavailable);
    EXPECT_EQ(probe(overlay).shortcutNotice()->text().toStdString(), "Shortcut unavailable. Retrying…");
    EXPECT_TRUE(probe(overlay).permissionSettings()->isHidden());
    overlay.setShortcutAccess(ShortcutAccess::listening);
    EXPECT_TRUE(probe(overlay).shortcutNotice()->isHidden());
}

// The reading the snapshot tests rest on: text painted in the colour behind it is illegible, dark text on white is
// not, and the colour most of the view shows is its background.
TEST(OverlaySnapshots, ReadingTellsTextInItsBackgroundColourApart) {
    // The application is created before any widget.
    ensureApplication();
    QWidget view;
    view.resize(300, 80);
    view.setStyleSheet(QStringLiteral("background: white"));
    // Both labels are children of view, which owns and deletes them. One paints black on white and
    // the other white on white.
    auto* readable = new QLabel(QStringLiteral("Readable"), &view);
    readable->setGeometry(10, 10, 200, 24);
    readable->setStyleSheet(QStringLiteral("color: black"));
    auto* hidden = new QLabel(QStringLiteral("Invisible"), &view);
    hidden->setGeometry(10, 44, 200, 24);
    hidden->setStyleSheet(QStringLiteral("color: white"));
    // readSnapshot sorts labels by whether their text stands out from the colour behind it. It
    // also reports the colour most of the view shows.
    const SnapshotReading seen = readSnapshot(view, "reading-check");
    EXPECT_EQ(seen.legible, std::vector<std::string>{"Readable"});
    EXPECT_EQ(seen.illegible, std::vector<std::string>{"Invisible"});
    EXPECT_GT(seen.background.lightness(), 200);
}

// Every tab as a user sees it: the look's own colours, something to read, and nothing painted in the colour behind it.
TEST(OverlaySnapshots, EverySettingsTabInBothLooks) {
    for (bool dark : {false, true}) {
        OverlayHarness harness;
        CorvaneStyle::setDark(dark);
        // Every tab is read in each look with permissions and a transcription mode filled in, so
        // no page is left empty or still busy.
        Overlay& overlay = openOn(harness, 0);
        overlay.setPermissions({"Allowed", "Not requested", "Denied"});
        overlay.setTranscriptionMode(TranscriptionMode::standard, false, std::nullopt);
        // The names follow the tab indices used above: 1 is permissions, 2 is updates and 3 is
        // audio.
        const char* names[4] = {"general", "permissions", "updates", "audio"};
        for (int tab = 0; tab < 4; ++tab) {
            probe(overlay).settingsTabs()->setCurrentIndex(tab);
            const std::string name = std::string("settings-") + names[tab] + (dark ? "-dark" : "-light");
            const SnapshotReading seen = readSnapshot(*probe(overlay).panel(), name);
            // The background must be dark, with lightness below 128, exactly in the dark look. No
            // label may blend into it, and at least one must be readable.
            EXPECT_EQ(seen.background.lightness() < 128, dark) << name;
            EXPECT_EQ(seen.illegible, std::vector<std::string>{}) << name;
            EXPECT_FALSE(seen.legible.empty()) << name;
            // On the permissions tab, each of the three statuses must be readable.
            if (tab == 1) {
                for (const char* status : {"Allowed", "Not requested", "Denied"}) {
                    EXPECT_NE(std::find(seen.legible.begin(), seen.legible.end(), status), seen.legible.end())
                        << name << ": " << status;
                }
            }
        }
    }
}
