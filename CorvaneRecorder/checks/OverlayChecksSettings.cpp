// The overlay's settings page checks: Permissions and Updates with the logs button, the microphone choice and the
// transcription model choice on the Audio page.

#include <memory>

#include <QComboBox>
#include <QLabel>
#include <QTabBar>

#include "CorvaneRecorder/Overlay.hpp"
#include "CorvaneRecorder/Style.hpp"
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "Platform/system/Env.hpp"

namespace corvane {

using uicheck::require;
using uicheck::ScopeGuard;

namespace {
bool shown(const QWidget* view) { return !view->isHidden(); }
}  // namespace

void Overlay::checkSettingsPages(const std::filesystem::path& to) {
    ScopeGuard always([this] {
        onPermissionsRefresh = [] {};
        onManagePermission = [](int) {};
        onUpdateCheck = [] {};
        onLogs = [] {};
        uicheck::selectSettingsTab(*this, 0);
        layout(true);
    });
    const QString s = state->text();
    auto logsPressed = std::make_shared<bool>(false);
    auto refreshed = std::make_shared<bool>(false);
    auto managed = std::make_shared<std::vector<int>>();
    auto checked = std::make_shared<bool>(false);
    onLogs = [logsPressed] { *logsPressed = true; };
    onPermissionsRefresh = [refreshed] { *refreshed = true; };
    onManagePermission = [managed](int index) { managed->push_back(index); };
    onUpdateCheck = [checked] { *checked = true; };

    uicheck::selectSettingsTab(*this, 1);
    setPermissions({"Allowed", "Needs access", "Listener unavailable"});
    for (PushButton* manage : permissionButtons) manage->click();
    require(*refreshed);
    require(*managed == std::vector<int>{0, 1, 2});
    require(!permissionStatuses.empty() && permissionStatuses[0]->text() == QStringLiteral("Allowed"));
    for (PushButton* manage : permissionButtons) {
        if (shown(manage)) require(uicheck::insideSurface(*this, *manage));
    }
    saveTestSnapshot(to / "settings-permissions.png", false, "01:04:32");

    uicheck::selectSettingsTab(*this, 2);
    logs->click();
    require(*logsPressed && shown(logs) && uicheck::insideSurface(*this, *logs));

    uicheck::closeSettings(*this);
    require(!shown(logs));
    uicheck::openSettings(*this);
    uicheck::selectSettingsTab(*this, 2);

    updateCheck->click();
    if (platform::env::get("CORVANE_PORTABLE") == std::optional<std::string>("1")) {
        // The portable build shows updates as a release page.
        require(*checked && updateCheck->isEnabled());
        require(updateCheck->title() == "View releases");
        require(state->text() == s);
        saveTestSnapshot(to / "settings-updates.png", false, "01:04:32");
        return;
    }

    require(*checked && !updateCheck->isEnabled() && updateStatus->text() == QStringLiteral("Checking…"));
    setUpdateStatus("error", "Couldn't check for updates", std::string("Check your network and try again."));
    require(updateCheck->isEnabled() && !updateStatus->toolTip().isEmpty());
    setUpdateStatus("current", "You're up to date", std::nullopt);
    require(updateCheck->isEnabled() && state->text() == s);

    // The install callback gets its earlier closure back, whatever happens below.
    auto kept = onUpdateInstall;
    ScopeGuard restoreInstall([this, kept] { onUpdateInstall = kept; });
    auto installed = std::make_shared<bool>(false);
    onUpdateInstall = [installed] { *installed = true; };
    setUpdateStatus("available", "Update available", std::nullopt);
    require(updateCheck->title() == "Install update");
    checkForUpdates();
    require(*installed);

    setUpdateStatus("installing", "Building update…", std::nullopt);
    require(!updateCheck->isEnabled() && !updateChannelPicker->isEnabled());

    setUpdateStatus("current", "You're up to date", std::nullopt);
    const int channel = updateChannelPicker->currentIndex();
    updateChannelPicker->setCurrentIndex(1);
    setUpdateStatus("idle", "Check for a new version", std::nullopt);
    const std::string selectedChannel = updateChannelPicker->currentIndex() == 1 ? "beta" : "alpha";
    const bool titled = updateCheck->title() == "Check for updates";
    updateChannelPicker->setCurrentIndex(channel);
    require(selectedChannel == "beta" && titled);

    saveTestSnapshot(to / "settings-updates.png", false, "01:04:32");
}

void Overlay::checkMicrophoneSettings(const std::filesystem::path& to) {
    const MicrophonePreference keptPreference = microphonePreference;
    const MicrophoneSnapshot keptSnapshot = microphoneSnapshot;
    ScopeGuard always([this, keptPreference, keptSnapshot] {
        microphonePreference = keptPreference;
        microphoneSnapshot = keptSnapshot;
        rebuildMicrophonePicker();
        uicheck::selectSettingsTab(*this, 0);
        layout(true);
    });

    const MicrophoneDevice builtIn{20, "synthetic-builtin", "MacBook microphone"};
    const MicrophoneDevice headset{10, "synthetic-headset", "Preferred headset"};
    microphonePreference.uid = "synthetic-headset";
    microphonePreference.name = "Preferred headset";
    setMicrophones(MicrophoneSnapshot{{builtIn}, 20});

    uicheck::openSettings(*this);
    uicheck::selectSettingsTab(*this, 3);
    require(microphonePicker->currentText() == QStringLiteral("Preferred headset · disconnected"));
    require(microphonePicker->currentData().toString() == QStringLiteral("synthetic-headset"));
    require(microphoneHint->text().contains(QStringLiteral("system fallback")));
    require(uicheck::insideSurface(*this, *microphonePicker) && shown(microphonePicker));
    saveTestSnapshot(to / "settings-audio-disconnected.png", false, "01:04:32");

    setMicrophones(MicrophoneSnapshot{{builtIn, headset}, 20});
    require(microphonePicker->currentText() == QStringLiteral("Preferred headset"));
    require(microphonePicker->count() == 3);
    saveTestSnapshot(to / "settings-audio.png", false, "01:04:32");

    lockProject(true);
    require(!microphonePicker->isEnabled());
    lockProject(false);
    uicheck::closeSettings(*this);
    require(!shown(microphonePicker) && !shown(microphoneHint));
    uicheck::openSettings(*this);
}

void Overlay::checkTranscriptionSettings(const std::filesystem::path& to) {
    ScopeGuard always([this] {
        onTranscriptionMode = [](TranscriptionMode) {};
        setTranscriptionMode(TranscriptionMode::standard, false, std::nullopt);
        lockProject(false);
        uicheck::selectSettingsTab(*this, 0);
        layout(true);
    });
    const auto chooseAsUser = [this](int item) {
        transcriptionPicker->setCurrentIndex(item);
        transcriptionMessage.reset();
        layout(true);
    };

    setTranscriptionMode(TranscriptionMode::standard, false, std::nullopt);
    uicheck::openSettings(*this);
    uicheck::selectSettingsTab(*this, 3);

    chooseAsUser(1);
    require(transcriptionHint->text().contains(QStringLiteral("Fresh out the lab")));
    require(transcriptionApply->isEnabled());

    auto reported = std::make_shared<std::optional<TranscriptionMode>>();
    onTranscriptionMode = [reported](TranscriptionMode mode) { *reported = mode; };
    transcriptionApply->click();
    require(*reported == std::optional<TranscriptionMode>(TranscriptionMode::frontier));
    saveTestSnapshot(to / "settings-frontier.png", false, "01:04:32");

    setTranscriptionMode(TranscriptionMode::standard, true,
                         std::string("Downloading Frontier. Start is unavailable until it finishes."));
    require(!transcriptionPicker->isEnabled() && !transcriptionApply->isEnabled());

    setTranscriptionMode(TranscriptionMode::standard, false,
                         std::string("Download failed. Standard is active. Check the connection and retry."));
    require(transcriptionPicker->isEnabled());

    setTranscriptionMode(TranscriptionMode::frontier, false, std::nullopt);
    chooseAsUser(0);
    transcriptionApply->click();
    require(*reported == std::optional<TranscriptionMode>(TranscriptionMode::standard));

    // Locked meeting pickers: applying reports nothing.
    setTranscriptionMode(TranscriptionMode::frontier, false, std::nullopt);
    lockProject(true);
    uicheck::openSettings(*this);
    reported->reset();
    applyTranscriptionMode();
    require(!reported->has_value());
    require(!transcriptionPicker->isEnabled() && !transcriptionApply->isEnabled());

    update("Listening", std::string("Controlled UI check"), std::nullopt, true, false, false);
    require(uicheck::insideSurface(*this, *transcriptionApply) && uicheck::insideSurface(*this, *button));
    saveTestSnapshot(to / "settings-frontier-listening.png", false, "01:04:32");

    update("Ready", std::nullopt, std::nullopt, true, false, false);
    uicheck::closeSettings(*this);
    require(!shown(transcriptionPicker) && !shown(transcriptionApply));
    uicheck::openSettings(*this);
}

}  // namespace corvane
