// The overlay's settings page checks: Permissions and Updates with the logs button, the microphone choice and the
// transcription model choice on the Audio page.

#include <memory>

#include <QComboBox>
#include <QLabel>
#include <QTabBar>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/system/Env.hpp"

namespace corvane {

using uicheck::require;
using uicheck::shown;
using uicheck::ScopeGuard;

namespace {
}  // namespace

// Exercises the Permissions page (tab 1) and the Updates page (tab 2) through callbacks that set
// shared flags. Unless CORVANE_PORTABLE is "1", the update status is walked from checking through
// error, current, available, installing and idle. The guard resets every callback to a no-op and
// returns to tab 0.
void checkSettingsPages(Overlay& o, const std::filesystem::path& to) {
    ScopeGuard always([&o] {
        o.onPermissionsRefresh = [] {};
        o.onManagePermission = [](int) {};
        o.onUpdateCheck = [] {};
        o.onLogs = [] {};
        uicheck::selectSettingsTab(o, 0);
        o.layout(true);
    });
    const QString s = probe(o).state()->text();
    // Each flag is shared by pointer with the callback that sets it, so the overlay's copy and
    // this function see the same value.
    auto logsPressed = std::make_shared<bool>(false);
    auto refreshed = std::make_shared<bool>(false);
    auto managed = std::make_shared<std::vector<int>>();
    auto checked = std::make_shared<bool>(false);
    o.onLogs = [logsPressed] { *logsPressed = true; };
    o.onPermissionsRefresh = [refreshed] { *refreshed = true; };
    o.onManagePermission = [managed](int index) { managed->push_back(index); };
    o.onUpdateCheck = [checked] { *checked = true; };

    // By the time the manage buttons have been clicked, the refresh callback must have run at
    // least once.
    uicheck::selectSettingsTab(o, 1);
    o.setPermissions({"Allowed", "Needs access", "Listener unavailable"});
    // Clicking the buttons in order must report exactly 0, 1 and 2, one index per status given
    // above.
    for (PushButton* manage : probe(o).permissionButtons()) manage->click();
    require(*refreshed);
    require(*managed == std::vector<int>{0, 1, 2});
    require(!probe(o).permissionStatuses().empty() &&
            probe(o).permissionStatuses()[0]->text() == QStringLiteral("Allowed"));
    // Only visible manage buttons must lie inside the surface; hidden ones are not checked.
    for (PushButton* manage : probe(o).permissionButtons()) {
        if (shown(manage)) require(uicheck::insideSurface(o, *manage));
    }
    saveTestSnapshot(o, to / "settings-permissions.png", false, "01:04:32");

    uicheck::selectSettingsTab(o, 2);
    probe(o).logs()->click();
    require(*logsPressed && shown(probe(o).logs()) && uicheck::insideSurface(o, *probe(o).logs()));

    // Closing the settings hides the logs button. The page is reopened at tab 2 before the update
    // checks.
    uicheck::closeSettings(o);
    require(!shown(probe(o).logs()));
    uicheck::openSettings(o);
    uicheck::selectSettingsTab(o, 2);

    probe(o).updateCheck()->click();
    // Only the value "1" selects the portable path, which requires the callback to have run, an
    // enabled "View releases" button and an unchanged state, then saves its snapshot and returns
    // early. An unset or different value runs the full update flow.
    if (platform::env::get("CORVANE_PORTABLE") == std::optional<std::string>("1")) {
        // The portable build shows updates as a release page.
        require(*checked && probe(o).updateCheck()->isEnabled());
        require(probe(o).updateCheck()->title() == "View releases");
        require(probe(o).state()->text() == s);
        saveTestSnapshot(o, to / "settings-updates.png", false, "01:04:32");
        return;
    }

    // On the full path, a click disables the button and shows "Checking…" until a status arrives.
    require(*checked && !probe(o).updateCheck()->isEnabled() &&
            probe(o).updateStatus()->text() == QStringLiteral("Checking…"));
    // An error status re-enables the button and puts its detail into the status tooltip.
    o.setUpdateStatus("error", "Couldn't check for updates", std::string("Check your network and try again."));
    require(probe(o).updateCheck()->isEnabled() && !probe(o).updateStatus()->toolTip().isEmpty());
    o.setUpdateStatus("current", "You're up to date", std::nullopt);
    require(probe(o).updateCheck()->isEnabled() && probe(o).state()->text() == s);

    // The install callback gets its earlier closure back, whatever happens below.
    auto kept = o.onUpdateInstall;
    // This guard sits inside the function and so runs on exit before the outer one, putting back
    // the install callback saved above.
    ScopeGuard restoreInstall([&o, kept] { o.onUpdateInstall = kept; });
    auto installed = std::make_shared<bool>(false);
    o.onUpdateInstall = [installed] { *installed = true; };
    o.setUpdateStatus("available", "Update available", std::nullopt);
    require(probe(o).updateCheck()->title() == "Install update");
    // In the available state, checkForUpdates reaches the install callback.
    o.checkForUpdates();
    require(*installed);

    o.setUpdateStatus("installing", "Building update…", std::nullopt);
    // While installing, both the update button and the channel picker are disabled.
    require(!probe(o).updateCheck()->isEnabled() && !probe(o).updateChannelPicker()->isEnabled());

    o.setUpdateStatus("current", "You're up to date", std::nullopt);
    // The index is read into locals and the picker is restored before the require, so the user's
    // channel is back even if the check fails. Index 1 reads as "beta", anything else as "alpha".
    const int channel = probe(o).updateChannelPicker()->currentIndex();
    probe(o).updateChannelPicker()->setCurrentIndex(1);
    o.setUpdateStatus("idle", "Check for a new version", std::nullopt);
    const std::string selectedChannel = probe(o).updateChannelPicker()->currentIndex() == 1 ? "beta" : "alpha";
    const bool titled = probe(o).updateCheck()->title() == "Check for updates";
    probe(o).updateChannelPicker()->setCurrentIndex(channel);
    require(selectedChannel == "beta" && titled);

    saveTestSnapshot(o, to / "settings-updates.png", false, "01:04:32");
}

// A preferred device that is missing from the snapshot is listed as "· disconnected", carries its
// uid and brings up a fallback hint. Once connected, it shows its plain name among three entries.
// The guard restores the preference and the snapshot and rebuilds the picker.
void checkMicrophoneSettings(Overlay& o, const std::filesystem::path& to) {
    const MicrophonePreference keptPreference = probe(o).microphonePreference();
    const MicrophoneSnapshot keptSnapshot = probe(o).microphoneSnapshot();
    ScopeGuard always([&o, keptPreference, keptSnapshot] {
        OverlayStage(o).setMicrophonePreference(keptPreference);
        OverlayStage(o).setMicrophoneSnapshot(keptSnapshot);
        o.rebuildMicrophonePicker();
        uicheck::selectSettingsTab(o, 0);
        o.layout(true);
    });

    // Only the built-in device is in the first snapshot, so the preferred headset starts out
    // disconnected.
    const MicrophoneDevice builtIn{20, "synthetic-builtin", "MacBook microphone"};
    const MicrophoneDevice headset{10, "synthetic-headset", "Preferred headset"};
    MicrophonePreference preferred = probe(o).microphonePreference();
    preferred.uid = "synthetic-headset";
    preferred.name = "Preferred headset";
    OverlayStage(o).setMicrophonePreference(preferred);
    o.setMicrophones(MicrophoneSnapshot{{builtIn}, 20});

    uicheck::openSettings(o);
    uicheck::selectSettingsTab(o, 3);
    require(probe(o).microphonePicker()->currentText() == QStringLiteral("Preferred headset · disconnected"));
    require(probe(o).microphonePicker()->currentData().toString() == QStringLiteral("synthetic-headset"));
    require(probe(o).microphoneHint()->text().contains(QStringLiteral("system fallback")));
    require(uicheck::insideSurface(o, *probe(o).microphonePicker()) && shown(probe(o).microphonePicker()));
    saveTestSnapshot(o, to / "settings-audio-disconnected.png", false, "01:04:32");

    o.setMicrophones(MicrophoneSnapshot{{builtIn, headset}, 20});
    require(probe(o).microphonePicker()->currentText() == QStringLiteral("Preferred headset"));
    require(probe(o).microphonePicker()->count() == 3);
    saveTestSnapshot(o, to / "settings-audio.png", false, "01:04:32");

    // Locking the project disables the microphone picker.
    o.lockProject(true);
    require(!probe(o).microphonePicker()->isEnabled());
    o.lockProject(false);
    // Closing the settings hides the picker and the hint. The settings are reopened, so the check
    // ends on the settings page.
    uicheck::closeSettings(o);
    require(!shown(probe(o).microphonePicker()) && !shown(probe(o).microphoneHint()));
    uicheck::openSettings(o);
}

// Applies transcription modes through the picker: item 1 reports frontier and item 0 reports
// standard. A download in progress disables the picker and Apply, a failure re-enables the picker,
// and a locked project blocks both controls. The guard restores standard mode, unlocks the project
// and returns to tab 0.
void checkTranscriptionSettings(Overlay& o, const std::filesystem::path& to) {
    ScopeGuard always([&o] {
        o.onTranscriptionMode = [](TranscriptionMode) {};
        o.setTranscriptionMode(TranscriptionMode::standard, false, std::nullopt);
        o.lockProject(false);
        uicheck::selectSettingsTab(o, 0);
        o.layout(true);
    });
    // Sets the picker index, clears any transcription message and lays out, as a user's choice
    // would, without applying.
    const auto chooseAsUser = [&o](int item) {
        probe(o).transcriptionPicker()->setCurrentIndex(item);
        OverlayStage(o).setTranscriptionMessage(std::nullopt);
        o.layout(true);
    };

    o.setTranscriptionMode(TranscriptionMode::standard, false, std::nullopt);
    uicheck::openSettings(o);
    uicheck::selectSettingsTab(o, 3);

    // Choosing item 1 while standard is active shows the frontier hint and enables Apply.
    chooseAsUser(1);
    require(probe(o).transcriptionHint()->text().contains(QStringLiteral("Fresh out the lab")));
    require(probe(o).transcriptionApply()->isEnabled());

    // Held as an optional, so that after reset() the absence of a value shows nothing was
    // reported.
    auto reported = std::make_shared<std::optional<TranscriptionMode>>();
    o.onTranscriptionMode = [reported](TranscriptionMode mode) { *reported = mode; };
    probe(o).transcriptionApply()->click();
    require(*reported == std::optional<TranscriptionMode>(TranscriptionMode::frontier));
    saveTestSnapshot(o, to / "settings-frontier.png", false, "01:04:32");

    // With true as the second argument (download in progress), the picker and Apply are both
    // disabled.
    o.setTranscriptionMode(TranscriptionMode::standard, true,
                         std::string("Downloading Frontier. Start is unavailable until it finishes."));
    require(!probe(o).transcriptionPicker()->isEnabled() && !probe(o).transcriptionApply()->isEnabled());

    o.setTranscriptionMode(TranscriptionMode::standard, false,
                         std::string("Download failed. Standard is active. Check the connection and retry."));
    // The same call with false and a failure message must enable the picker again.
    require(probe(o).transcriptionPicker()->isEnabled());

    o.setTranscriptionMode(TranscriptionMode::frontier, false, std::nullopt);
    chooseAsUser(0);
    probe(o).transcriptionApply()->click();
    require(*reported == std::optional<TranscriptionMode>(TranscriptionMode::standard));

    // Locked meeting pickers: applying reports nothing.
    o.setTranscriptionMode(TranscriptionMode::frontier, false, std::nullopt);
    // While locked, applying reports no mode and both controls stay disabled.
    o.lockProject(true);
    uicheck::openSettings(o);
    reported->reset();
    o.applyTranscriptionMode();
    require(!reported->has_value());
    require(!probe(o).transcriptionPicker()->isEnabled() && !probe(o).transcriptionApply()->isEnabled());

    // In the listening state, Apply and the record button must both fit inside the surface.
    o.update("Listening", std::string("Controlled UI check"), std::nullopt, true, false, false);
    require(uicheck::insideSurface(o, *probe(o).transcriptionApply()) && uicheck::insideSurface(o, *probe(o).button()));
    saveTestSnapshot(o, to / "settings-frontier-listening.png", false, "01:04:32");

    // Returns to Ready, then checks that closing the settings hides the transcription controls and
    // leaves them open again.
    o.update("Ready", std::nullopt, std::nullopt, true, false, false);
    uicheck::closeSettings(o);
    require(!shown(probe(o).transcriptionPicker()) && !shown(probe(o).transcriptionApply()));
    uicheck::openSettings(o);
}

}  // namespace corvane
