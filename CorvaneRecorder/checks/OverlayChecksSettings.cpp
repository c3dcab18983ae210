// The overlay's settings page checks: Permissions and Updates with the logs button, the microphone choice and the
// transcription model choice on the Audio page.

#include <memory>

#include <QComboBox>
#include <QLabel>
#include <QTabBar>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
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

void checkSettingsPages(Overlay& o, const std::filesystem::path& to) {
    ScopeGuard always([&o] {
        o.onPermissionsRefresh = [] {};
        o.onManagePermission = [](int) {};
        o.onUpdateCheck = [] {};
        o.onLogs = [] {};
        uicheck::selectSettingsTab(o, 0);
        o.layout(true);
    });
    const QString s = o.state->text();
    auto logsPressed = std::make_shared<bool>(false);
    auto refreshed = std::make_shared<bool>(false);
    auto managed = std::make_shared<std::vector<int>>();
    auto checked = std::make_shared<bool>(false);
    o.onLogs = [logsPressed] { *logsPressed = true; };
    o.onPermissionsRefresh = [refreshed] { *refreshed = true; };
    o.onManagePermission = [managed](int index) { managed->push_back(index); };
    o.onUpdateCheck = [checked] { *checked = true; };

    uicheck::selectSettingsTab(o, 1);
    o.setPermissions({"Allowed", "Needs access", "Listener unavailable"});
    for (PushButton* manage : o.permissionButtons) manage->click();
    require(*refreshed);
    require(*managed == std::vector<int>{0, 1, 2});
    require(!o.permissionStatuses.empty() && o.permissionStatuses[0]->text() == QStringLiteral("Allowed"));
    for (PushButton* manage : o.permissionButtons) {
        if (shown(manage)) require(uicheck::insideSurface(o, *manage));
    }
    saveTestSnapshot(o, to / "settings-permissions.png", false, "01:04:32");

    uicheck::selectSettingsTab(o, 2);
    o.logs->click();
    require(*logsPressed && shown(o.logs) && uicheck::insideSurface(o, *o.logs));

    uicheck::closeSettings(o);
    require(!shown(o.logs));
    uicheck::openSettings(o);
    uicheck::selectSettingsTab(o, 2);

    o.updateCheck->click();
    if (platform::env::get("CORVANE_PORTABLE") == std::optional<std::string>("1")) {
        // The portable build shows updates as a release page.
        require(*checked && o.updateCheck->isEnabled());
        require(o.updateCheck->title() == "View releases");
        require(o.state->text() == s);
        saveTestSnapshot(o, to / "settings-updates.png", false, "01:04:32");
        return;
    }

    require(*checked && !o.updateCheck->isEnabled() && o.updateStatus->text() == QStringLiteral("Checking…"));
    o.setUpdateStatus("error", "Couldn't check for updates", std::string("Check your network and try again."));
    require(o.updateCheck->isEnabled() && !o.updateStatus->toolTip().isEmpty());
    o.setUpdateStatus("current", "You're up to date", std::nullopt);
    require(o.updateCheck->isEnabled() && o.state->text() == s);

    // The install callback gets its earlier closure back, whatever happens below.
    auto kept = o.onUpdateInstall;
    ScopeGuard restoreInstall([&o, kept] { o.onUpdateInstall = kept; });
    auto installed = std::make_shared<bool>(false);
    o.onUpdateInstall = [installed] { *installed = true; };
    o.setUpdateStatus("available", "Update available", std::nullopt);
    require(o.updateCheck->title() == "Install update");
    o.checkForUpdates();
    require(*installed);

    o.setUpdateStatus("installing", "Building update…", std::nullopt);
    require(!o.updateCheck->isEnabled() && !o.updateChannelPicker->isEnabled());

    o.setUpdateStatus("current", "You're up to date", std::nullopt);
    const int channel = o.updateChannelPicker->currentIndex();
    o.updateChannelPicker->setCurrentIndex(1);
    o.setUpdateStatus("idle", "Check for a new version", std::nullopt);
    const std::string selectedChannel = o.updateChannelPicker->currentIndex() == 1 ? "beta" : "alpha";
    const bool titled = o.updateCheck->title() == "Check for updates";
    o.updateChannelPicker->setCurrentIndex(channel);
    require(selectedChannel == "beta" && titled);

    saveTestSnapshot(o, to / "settings-updates.png", false, "01:04:32");
}

void checkMicrophoneSettings(Overlay& o, const std::filesystem::path& to) {
    const MicrophonePreference keptPreference = o.microphonePreference;
    const MicrophoneSnapshot keptSnapshot = o.microphoneSnapshot;
    ScopeGuard always([&o, keptPreference, keptSnapshot] {
        o.microphonePreference = keptPreference;
        o.microphoneSnapshot = keptSnapshot;
        o.rebuildMicrophonePicker();
        uicheck::selectSettingsTab(o, 0);
        o.layout(true);
    });

    const MicrophoneDevice builtIn{20, "synthetic-builtin", "MacBook microphone"};
    const MicrophoneDevice headset{10, "synthetic-headset", "Preferred headset"};
    o.microphonePreference.uid = "synthetic-headset";
    o.microphonePreference.name = "Preferred headset";
    o.setMicrophones(MicrophoneSnapshot{{builtIn}, 20});

    uicheck::openSettings(o);
    uicheck::selectSettingsTab(o, 3);
    require(o.microphonePicker->currentText() == QStringLiteral("Preferred headset · disconnected"));
    require(o.microphonePicker->currentData().toString() == QStringLiteral("synthetic-headset"));
    require(o.microphoneHint->text().contains(QStringLiteral("system fallback")));
    require(uicheck::insideSurface(o, *o.microphonePicker) && shown(o.microphonePicker));
    saveTestSnapshot(o, to / "settings-audio-disconnected.png", false, "01:04:32");

    o.setMicrophones(MicrophoneSnapshot{{builtIn, headset}, 20});
    require(o.microphonePicker->currentText() == QStringLiteral("Preferred headset"));
    require(o.microphonePicker->count() == 3);
    saveTestSnapshot(o, to / "settings-audio.png", false, "01:04:32");

    o.lockProject(true);
    require(!o.microphonePicker->isEnabled());
    o.lockProject(false);
    uicheck::closeSettings(o);
    require(!shown(o.microphonePicker) && !shown(o.microphoneHint));
    uicheck::openSettings(o);
}

void checkTranscriptionSettings(Overlay& o, const std::filesystem::path& to) {
    ScopeGuard always([&o] {
        o.onTranscriptionMode = [](TranscriptionMode) {};
        o.setTranscriptionMode(TranscriptionMode::standard, false, std::nullopt);
        o.lockProject(false);
        uicheck::selectSettingsTab(o, 0);
        o.layout(true);
    });
    const auto chooseAsUser = [&o](int item) {
        o.transcriptionPicker->setCurrentIndex(item);
        o.transcriptionMessage.reset();
        o.layout(true);
    };

    o.setTranscriptionMode(TranscriptionMode::standard, false, std::nullopt);
    uicheck::openSettings(o);
    uicheck::selectSettingsTab(o, 3);

    chooseAsUser(1);
    require(o.transcriptionHint->text().contains(QStringLiteral("Fresh out the lab")));
    require(o.transcriptionApply->isEnabled());

    auto reported = std::make_shared<std::optional<TranscriptionMode>>();
    o.onTranscriptionMode = [reported](TranscriptionMode mode) { *reported = mode; };
    o.transcriptionApply->click();
    require(*reported == std::optional<TranscriptionMode>(TranscriptionMode::frontier));
    saveTestSnapshot(o, to / "settings-frontier.png", false, "01:04:32");

    o.setTranscriptionMode(TranscriptionMode::standard, true,
                         std::string("Downloading Frontier. Start is unavailable until it finishes."));
    require(!o.transcriptionPicker->isEnabled() && !o.transcriptionApply->isEnabled());

    o.setTranscriptionMode(TranscriptionMode::standard, false,
                         std::string("Download failed. Standard is active. Check the connection and retry."));
    require(o.transcriptionPicker->isEnabled());

    o.setTranscriptionMode(TranscriptionMode::frontier, false, std::nullopt);
    chooseAsUser(0);
    o.transcriptionApply->click();
    require(*reported == std::optional<TranscriptionMode>(TranscriptionMode::standard));

    // Locked meeting pickers: applying reports nothing.
    o.setTranscriptionMode(TranscriptionMode::frontier, false, std::nullopt);
    o.lockProject(true);
    uicheck::openSettings(o);
    reported->reset();
    o.applyTranscriptionMode();
    require(!reported->has_value());
    require(!o.transcriptionPicker->isEnabled() && !o.transcriptionApply->isEnabled());

    o.update("Listening", std::string("Controlled UI check"), std::nullopt, true, false, false);
    require(uicheck::insideSurface(o, *o.transcriptionApply) && uicheck::insideSurface(o, *o.button));
    saveTestSnapshot(o, to / "settings-frontier-listening.png", false, "01:04:32");

    o.update("Ready", std::nullopt, std::nullopt, true, false, false);
    uicheck::closeSettings(o);
    require(!shown(o.transcriptionPicker) && !shown(o.transcriptionApply));
    uicheck::openSettings(o);
}

}  // namespace corvane
