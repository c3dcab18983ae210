// The overlay's state setters and actions: the flags derived from a state update, the timer text, the microphone
// picker, the project picker and the per-meeting lock.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QTabBar>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {
// Returns a label's text as a std::string so that expectations can compare it with plain string
// literals.
std::string text(const QLabel* l) { return l->text().toStdString(); }
}  // namespace

// Each row of the table feeds one update() and lists every flag the overlay should derive from the
// state text and detail, so a change to any derivation rule shows up as a named failing row.
TEST(OverlayUpdate, DerivesEveryFlagFromStateAndDetail) {
    // The fields after detail are the three flags passed to update() (toggle enabled, retry,
    // open), then the expected listening, warning and detail-visibility flags, the microphone
    // status and remote-audio label, and whether the overlay leaves the compact capsule.
    struct Case {
        std::string name;
        std::string state;
        std::optional<std::string> detail;
        bool canToggle, retry, open;
        bool listening, warning, showDetail;
        std::string microphoneStatus, remote;
        bool leavesCapsule;
    };
    // Some rows are worth reading together. "connected" has a detail yet hides it, and "ready"
    // hides its empty detail. "microphone only", "stopped", "cannot toggle" and "retry offered"
    // each leave the capsule, while "starting", "connected", "ready" and "synthetic" stay compact.
    const std::vector<Case> cases{
        {"starting", "Starting meeting", std::string("Waiting for audio"), true, false, false, true, false, true,
         "Waiting for permission", "Connecting", false},
        {"connected", "Listening · Zoom", std::string("Microphone active • Application audio connected"), true, false,
         false, true, false, false, "Connecting microphone", "Active · locked for this meeting", false},
        {"microphone only", "Listening · Zoom", std::string("Microphone only. Application audio unavailable."), true,
         false, false, true, true, true, "Connecting microphone", "Unavailable · microphone only", true},
        {"ready", "Ready", std::string(""), true, false, false, false, false, false,
         "No microphone available", "Uses the app in front when you start", false},
        {"stopped", "Capture stopped", std::string("Saved what was heard."), true, false, false, false, true, true,
         "No microphone available", "Uses the app in front when you start", true},
        {"cannot toggle", "Loading local models…", std::string("Preparing"), false, false, false, false, false, true,
         "Not listening", "Uses the app in front when you start", true},
        {"retry offered", "Recap failed", std::string("The host could not create it."), true, true, false, false, true,
         true, "No microphone available", "Uses the app in front when you start", true},
        {"synthetic", "Synthetic meeting", std::string("Playing"), true, false, false, true, false, false, "Simulated",
         "Simulated · no capture", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh harness, so no state carries over from one row to the next.
        OverlayHarness harness;
        Overlay& overlay = harness.make();
        // Every row begins from the same Ready update before the capsule is forced on, so each
        // expectation measures only the change made by the row's own update.
        overlay.update("Ready", std::string(""), std::nullopt, true, false, false);
        // OverlayStage puts the overlay into the compact capsule with its options hidden, and
        // leavesCapsule is then judged against this starting point.
        OverlayStage(overlay).setCompact(true);
        OverlayStage(overlay).setOptionsVisible(false);
        // The third argument is nullopt in every row, so no target application takes part in these
        // derivations.
        overlay.update(c.state, c.detail, std::nullopt, c.canToggle, c.retry, c.open);
        EXPECT_EQ(probe(overlay).listening(), c.listening);
        EXPECT_EQ(probe(overlay).warning(), c.warning);
        EXPECT_EQ(probe(overlay).showDetail(), c.showDetail);
        EXPECT_EQ(probe(overlay).microphoneStatus(), c.microphoneStatus);
        EXPECT_EQ(text(probe(overlay).remote()), c.remote);
        // compact must stay true exactly when the row does not leave the capsule.
        EXPECT_EQ(probe(overlay).compact(), !c.leavesCapsule);
        EXPECT_EQ(probe(overlay).button()->isEnabled(), c.canToggle);
        EXPECT_EQ(probe(overlay).showsRetry(), c.retry);
        EXPECT_EQ(text(probe(overlay).state()), c.state);
    }
}

TEST(OverlayUpdate, CaptureStatusSurvivesWhileListeningAndCheckRemoteNeedsADetail) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    // The third argument names the target, and its text ends up as the target's tooltip, which is
    // checked below.
    overlay.update("Listening · Zoom", std::string("Connecting"), std::string("Zoom"), true, false, false);
    overlay.setMicrophoneStatus("Active · Studio Mic");
    // A later update with no target and a new detail must keep both the microphone status set in
    // between and the earlier target, as the next two expectations check.
    overlay.update("Listening · Zoom", std::string("Microphone active • Application audio connected"), std::nullopt,
                   true, false, false);
    EXPECT_EQ(probe(overlay).microphoneStatus(), "Active · Studio Mic");
    EXPECT_EQ(probe(overlay).target()->toolTip().toStdString(), "Zoom");

    // With the same state text, no detail reads as remote audio being active, while a detail reads
    // "No recent audio". The remote label therefore depends on whether a detail is present, not
    // only on the state text.
    overlay.update("Listening · check remote audio", std::nullopt, std::nullopt, true, false, false);
    EXPECT_EQ(text(probe(overlay).remote()), "Active · locked for this meeting");
    overlay.update("Listening · check remote audio", std::string("Microphone active"), std::nullopt, true, false,
                   false);
    EXPECT_EQ(text(probe(overlay).remote()), "No recent audio · check application");

    // Going back to Ready drops the stored active-microphone status, and the remote label then
    // reads "Not listening". The fresh overlays in the table above read "Uses the app in front
    // when you start" instead.
    overlay.update("Ready", std::nullopt, std::nullopt, true, false, false);
    EXPECT_FALSE(probe(overlay).activeMicrophoneStatus().has_value());
    EXPECT_EQ(text(probe(overlay).remote()), "Not listening") << "the target no longer reads \"Meeting app\"";
    // The state colour: green only for exactly "Ready"; the dot takes the accent where the label is muted.
    EXPECT_EQ(textColor(*probe(overlay).state()), (Color{0.12, 0.45, 0.23, 1}));
    // "Ready soon" starts with "Ready" but is not equal to it, so it takes the muted colour.
    overlay.update("Ready soon", std::nullopt, std::nullopt, true, false, false);
    EXPECT_EQ(textColor(*probe(overlay).state()), CorvaneStyle::lightMuted());
}

TEST(OverlayTick, FormatsClampedWholeSeconds) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    // Worked cases: -5 clamps to zero, and 3725.9 truncates to 3725 = 1 h 2 min 5 s. 400000 would
    // be 111 h but shows 100:00:00, so the value is capped at 100 hours and the hours are not held
    // to two digits. NaN and infinity both show zero, and 59.999 shows 59, so fractions are cut
    // off, not rounded.
    const std::vector<std::pair<double, std::string>> cases{{-5, "00:00:00"},
                                                            {3725.9, "01:02:05"},
                                                            {400000, "100:00:00"},
                                                            {std::nan(""), "00:00:00"},
                                                            {INFINITY, "00:00:00"},
                                                            {59.999, "00:00:59"}};
    for (const auto& [seconds, shown] : cases) {
        // Each tick overwrites the previous text, so one overlay serves every case.
        overlay.tick(seconds);
        EXPECT_EQ(text(probe(overlay).elapsed()), shown) << seconds;
    }
}

TEST(OverlayMicrophones, DisconnectedPreferredMicrophoneIsListedLastAndSelected) {
    OverlayHarness harness;
    // The preferred uid and name are in the settings before make(), so they are already present
    // when the overlay is built.
    harness.settings.setString(MicrophonePreference::uidKey, "usb-headset");
    harness.settings.setString(MicrophonePreference::nameKey, "USB Headset");
    Overlay& overlay = harness.make();
    MicrophoneSnapshot snapshot;
    // The preferred uid "usb-headset" is not among these devices, and defaultID 1 points at the
    // built-in microphone.
    snapshot.devices = {{1, "builtin", "Built-in Microphone"}, {2, "webcam", "Webcam"}};
    snapshot.defaultID = 1;
    overlay.setMicrophones(snapshot);

    // There are four rows: "System default", the two connected devices, then the disconnected
    // preference appended last. That last row is selected even though nothing can capture from it.
    ASSERT_EQ(probe(overlay).microphonePicker()->count(), 4);
    EXPECT_EQ(probe(overlay).microphonePicker()->itemText(0).toStdString(), "System default");
    EXPECT_EQ(probe(overlay).microphonePicker()->itemText(3).toStdString(), "USB Headset · disconnected");
    EXPECT_EQ(probe(overlay).microphonePicker()->currentIndex(), 3);
    const std::string hint = text(probe(overlay).microphoneHint());
    // rfind(prefix, 0) == 0 is a starts-with check; the hint names the device actually used as the
    // fallback.
    EXPECT_EQ(hint.rfind("Preferred mic disconnected. Using Built-in Microphone as the system fallback.", 0), 0U);
    EXPECT_NE(hint.find("\n\nYour preference stays saved."), std::string::npos);
    // The status names the fallback device, not the preferred one, and says that it is not
    // listening.
    EXPECT_EQ(probe(overlay).microphoneStatus(), "Built-in Microphone · fallback · not listening");

    // The same snapshot again changes nothing and runs no layout: a panel moved off screen stays there.
    const auto moved = platform::desktop::Rect{-200, -100, 340, 345};
    // Moving the panel and planting a marker status make any relayout or recomputed status
    // visible. If the repeated snapshot triggered either one, the frame or the marker would
    // change.
    probe(overlay).panel()->setFrame(moved, false);
    OverlayStage(overlay).setMicrophoneStatus("marker");
    overlay.setMicrophones(snapshot);
    EXPECT_EQ(probe(overlay).panel()->frame(), moved);
    EXPECT_EQ(probe(overlay).microphoneStatus(), "marker");

    // Plugging the headset in selects it in place.
    snapshot.devices.push_back({3, "usb-headset", "USB Headset"});
    // Adding the matching uid keeps four rows because the disconnected entry gives way to the live
    // device. The live device stays selected and is named as available in the hint.
    overlay.setMicrophones(snapshot);
    EXPECT_EQ(probe(overlay).microphonePicker()->count(), 4);
    EXPECT_EQ(probe(overlay).microphonePicker()->currentText().toStdString(), "USB Headset");
    EXPECT_EQ(text(probe(overlay).microphoneHint()).rfind("Available: USB Headset.", 0), 0U);
}

// A row is kept only when it is an object with a string id and a name. Its terms show as a count
// only when they are an integer, and otherwise as 0.
TEST(OverlayProjects, RowsNeedTextIdAndNameAndTermsCountOnlyIntegers) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    const auto rows = nlohmann::json::parse(R"([
        {"id": "p1", "name": "Alpha", "terms": 12},
        {"id": "p2", "terms": 3},
        {"id": 7, "name": "Numeric id"},
        {"id": "p3", "name": "Beta", "terms": "many"},
        {"id": "p4", "name": "Gamma", "terms": 2.5},
        "not a row"
    ])");
    overlay.setProjects(std::vector<nlohmann::json>(rows.begin(), rows.end()));
    // The leading empty id is an entry placed ahead of the parsed rows. p2 (no name), the numeric
    // id 7 and the bare string are dropped.
    EXPECT_EQ(probe(overlay).projectIds(), (std::vector<std::string>{"", "p1", "p3", "p4"}));
    ASSERT_EQ(probe(overlay).projects()->count(), 4);
    EXPECT_EQ(probe(overlay).projects()->itemText(1).toStdString(), "Alpha · 12 terms");
    EXPECT_EQ(probe(overlay).projects()->itemText(2).toStdString(), "Beta · 0 terms");
    EXPECT_EQ(probe(overlay).projects()->itemText(3).toStdString(), "Gamma · 0 terms");
    // While the empty-id entry is selected, the glossary button is disabled.
    EXPECT_FALSE(probe(overlay).glossary()->isEnabled());

    // p2 was dropped, so selecting it fails. p3 is listed, so selecting it succeeds and enables
    // the glossary.
    EXPECT_FALSE(overlay.selectProject("p2"));
    EXPECT_TRUE(overlay.selectProject("p3"));
    EXPECT_TRUE(probe(overlay).glossary()->isEnabled());
    std::string reviewed;
    overlay.onGlossary = [&](const std::string& id) { reviewed = id; };
    // The glossary click hands the selected project's id to onGlossary.
    probe(overlay).glossary()->click();
    EXPECT_EQ(reviewed, "p3");
}

TEST(OverlayActions, LockedAndLinkedMeetingsKeepTheirChoices) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    int shortcutCalls = 0;
    overlay.onShortcut = [&](MeetingShortcut) { ++shortcutCalls; };
    overlay.lockProject(true);
    EXPECT_FALSE(probe(overlay).shortcutPicker()->isEnabled());
    probe(overlay).shortcutPicker()->setCurrentIndex(2);
    // The index is set from code and shortcutChanged() is called by hand. While the project is
    // locked, the current shortcut stays fnSpace and onShortcut is not called.
    overlay.shortcutChanged();
    EXPECT_EQ(shortcutCalls, 0);
    EXPECT_EQ(probe(overlay).currentShortcut(), MeetingShortcut::fnSpace);
    overlay.lockProject(false);
    probe(overlay).shortcutPicker()->setCurrentIndex(2);
    // Once unlocked, the same index 2 maps to controlOptionR and fires onShortcut exactly once.
    overlay.shortcutChanged();
    EXPECT_EQ(shortcutCalls, 1);
    EXPECT_EQ(probe(overlay).currentShortcut(), MeetingShortcut::controlOptionR);

    // While a destination is named in the first argument, choosing picker row 2 writes nothing to
    // the settings. After it is cleared, the next destinationChanged stores "chatgpt" under
    // recapDestination.
    overlay.setDestination(std::string("Weekly sync"), std::nullopt);
    probe(overlay).destinationPicker()->setCurrentIndex(2);
    overlay.destinationChanged();
    EXPECT_FALSE(harness.settings.contains("recapDestination"));
    overlay.setDestination(std::nullopt, std::nullopt);
    overlay.destinationChanged();
    EXPECT_EQ(harness.settings.string("recapDestination"), std::optional<std::string>("chatgpt"));
}

// Opening the options view calls onPermissionsRefresh only when the Permissions tab (index 1) is
// current, and a second press while the view is visible does not refresh again.
TEST(OverlayActions, OpeningSettingsOnThePermissionsTabRefreshesOnce) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    int refreshes = 0;
    overlay.onPermissionsRefresh = [&] { ++refreshes; };
    overlay.optionsPressed();
    EXPECT_EQ(refreshes, 0) << "General tab";
    // backPressed leaves the options view, so the tab switch below happens while the view is
    // closed.
    overlay.backPressed();
    probe(overlay).settingsTabs()->setCurrentIndex(1);  // the tab change itself refreshes only while the view is open
    EXPECT_EQ(refreshes, 0);
    overlay.optionsPressed();
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(probe(overlay).optionsVisible());
    overlay.optionsPressed();
    EXPECT_EQ(refreshes, 1);
}

// The tooltip reads "Recaps" alone when there are no rows and appends the count otherwise. The
// button has no title, so the tooltip and the accessible name carry its meaning.
TEST(OverlayRecaps, ButtonTooltipCountsRows) {
    OverlayHarness harness;
    Overlay& overlay = harness.make();
    overlay.setRecaps({});
    EXPECT_EQ(probe(overlay).recapsButton()->toolTip().toStdString(), "Recaps");
    overlay.setRecaps({nlohmann::json{{"id", "a"}}, nlohmann::json{{"id", "b"}}});
    EXPECT_EQ(probe(overlay).recapsButton()->toolTip().toStdString(), "Recaps · 2");
    EXPECT_EQ(probe(overlay).recapsButton()->title(), "");
    EXPECT_EQ(probe(overlay).recapsButton()->accessibleName().toStdString(), "Toggle recaps drawer");
}
