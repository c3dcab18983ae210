#pragma once
// The floating overlay: the application's main window. The controller pushes state in through the setters and
// hears user actions through the callback fields; almost every setter and action ends in one layout pass.
// The views and the view state are private; the built-in checks reach them through `OverlayProbe` and
// `OverlayStage` (checks/OverlayProbe.hpp). Main thread only.
//
// Files: Overlay.cpp (construction), OverlayState.cpp (state setters), OverlayActions.cpp (actions),
// OverlayLayout.cpp (the layout pass), OverlayTransitions.cpp (collapse, hover and transitions),
// OverlaySettings.cpp (window settings and the settings page).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/capture/Microphones.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "Platform/desktop/Geometry.hpp"
#include "Platform/desktop/MainThread.hpp"
#include "Platform/system/Clock.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QTabBar;
class QWidget;
class QDialog;
class QLineEdit;

namespace platform::desktop {
class OverlayPanel;
class CorvaneSurface;
class LayerView;
class ShortcutBadge;
class SymbolView;
}  // namespace platform::desktop

namespace corvane {

using platform::desktop::Color;

class PushButton;
class RecapDrawer;
class Settings;

/// What the overlay takes from its surroundings; tests replace any of it.
struct OverlayEnvironment {
    Settings* defaults = nullptr;  // null: the standard store
    LaunchOptions launch = LaunchOptions::current();
    std::shared_ptr<const platform::Clock> uptime = platform::systemClockPtr();
    std::function<bool()> reduceMotion;                         // default: the desktop's setting
    std::function<platform::desktop::Point()> pointerLocation;  // default: the pointer, bottom-left coordinates
    /// Runs `work` on the main thread after `seconds`; the returned function cancels it. Default: a main-loop timer.
    std::function<std::function<void()>(double seconds, std::function<void()> work)> schedule;
    /// The application's short version string; none when unknown.
    std::function<std::optional<std::string>()> bundleVersion;
};

/// One view's path through a transition.
struct TransitionViewFrame {
    QWidget* view = nullptr;
    platform::desktop::Rect start;
    platform::desktop::Rect end;
    bool startVisible = false;
    bool endVisible = false;
    bool hidden = false;
};

struct TransitionAnimation {
    platform::desktop::Rect start;
    platform::desktop::Rect end;
    std::vector<TransitionViewFrame> frames;
};

class Overlay {
public:
    explicit Overlay(OverlayEnvironment environment = {});
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // What the overlay tells its owner: each user action ends in one of these, which the owner assigns.
    std::function<void(TranscriptionMode)> onTranscriptionMode = [](TranscriptionMode) {};
    std::function<void()> onLogs = [] {};
    std::function<void()> onSetup = [] {};
    std::function<void()> onPermissionsRefresh = [] {};
    std::function<void(int)> onManagePermission = [](int) {};
    std::function<void()> onUpdateCheck = [] {};
    std::function<void()> onUpdateInstall = [] {};
    std::function<void()> onScreenshot = [] {};
    std::function<void()> onPermissionSettings = [] {};
    std::function<void(const std::string&)> onGlossary = [](const std::string&) {};
    std::function<void(MeetingShortcut)> onShortcut = [](MeetingShortcut) {};
    std::function<void()> toggle = [] {};
    std::function<void()> onCancel = [] {};
    std::function<void()> onRetry = [] {};
    std::function<void()> onOpen = [] {};
    std::function<void(const std::map<std::string, std::string>&)> onNames =
        [](const std::map<std::string, std::string>&) {};

    // State display.
    void update(const std::string& state, const std::optional<std::string>& detail,
                const std::optional<std::string>& target, bool canToggle, bool retry, bool open);
    void tick(double seconds);
    void setLiveStatus(const std::string& text);
    void setMicrophoneStatus(const std::string& text);
    void setMicrophones(const MicrophoneSnapshot& snapshot);
    void setDestination(const std::optional<std::string>& title, const std::optional<std::string>& client);
    void setShortcut(MeetingShortcut shortcut);
    void setProjects(const std::vector<nlohmann::json>& rows);
    bool selectProject(const std::string& projectId);
    void lockProject(bool locked);
    void setRecaps(const std::vector<nlohmann::json>& rows);
    std::string idleMicrophoneStatus() const;
    void rebuildMicrophonePicker();
    void projectChanged();

    // Actions (the controls' handlers).
    void pressed();
    void retried();
    void opened();
    void quitPressed();
    void screenshotPressed();
    void cancelled();
    void openPermissionSettings();
    void collapsed();
    void showRecaps();
    void optionsPressed();
    void backPressed();
    void shortcutChanged();
    void reviewGlossary();
    void destinationChanged();
    void openLogs();
    void runSetupAgain();
    void settingsTabChanged();

    // Settings view.
    void setShortcutAccess(ShortcutAccess access);
    /// "Open keyboard settings" started no settings program: the shortcut's notice ends with what to open by hand.
    void showOpenByHand(const std::string& what);
    void setPermissions(const std::vector<std::string>& values);
    void setTranscriptionMode(TranscriptionMode mode, bool busy, const std::optional<std::string>& message);
    void setUpdateStatus(const std::string& state, const std::string& message,
                         const std::optional<std::string>& detail);
    void managePermission(int index);
    void checkForUpdates();
    void updateChannelChanged();
    void appearanceChanged();
    void windowSettingChanged(int index);
    void microphoneChanged();
    void transcriptionSelectionChanged();
    void applyTranscriptionMode();
    /// The transcription mode the picker shows.
    TranscriptionMode selectedTranscriptionMode() const;
    bool portable() const;

    bool windowSettingValue(int index) const;
    /// Lays out the settings page and returns its content height.
    double layoutSettings();
    // Speaker-naming panel.
    /// Opens the panel for the diarized speakers of `words`, or reports an empty map at once when there are none.
    void nameSpeakers(const std::vector<TranscriptWord>& words);
    void named();
    void skipped();
    void dismissSpeakerNames();
    /// Re-applies the look to an open speaker-naming panel.
    void applyNameAppearance();

    // Layout.
    void layout(bool display);

    // Collapse, hover and transitions.
    void setCollapsed(bool collapsed, bool persist, std::optional<bool> animate = std::nullopt);
    void hoverChanged(bool inside, bool immediate);
    void applyHover(bool hovering, std::optional<bool> animate = std::nullopt);
    void transitionLayout(bool animate, const std::function<void()>& changes);
    void advanceTransition(double progress);
    void finishTransition();

    // What the owner reads back or sets between layout passes.
    /// Whether the card offers the cancel control; takes effect at the next layout pass.
    void setCancelAllowed(bool allowed);
    /// Shows `destination` in the destination picker; unlike a pick by the user, nothing is stored or reported.
    void selectDestination(RecapDestination destination);
    /// The destination picker's row; 0 when nothing is picked.
    std::size_t selectedDestinationIndex() const;
    /// The project the picker shows; "" for none.
    std::string selectedProjectId() const;
    /// Whether the update-channel picker shows the beta channel.
    bool betaChannelSelected() const;
    /// Whether the settings view is open on its permissions page.
    bool permissionsPageShown() const;
    /// The recap drawer beside the card.
    RecapDrawer* drawer() const { return recapDrawer.get(); }

    /// The settings store the overlay reads and writes.
    Settings& defaults() const;
    const OverlayEnvironment& environment() const { return environment_; }

private:
    // The interface checks stage and read the views through these two (defined beside the checks).
    friend class OverlayProbe;
    friend class OverlayStage;

    bool shouldAnimate(std::optional<bool> animate) const;
    bool pointerInsidePanel() const;
    void layoutFullView(double& height);
    void layoutMiniView(double& height);

    // Construction, in its order.
    void makeWindow();
    void makeSettingsControls(QWidget* parent);
    void makeCardControls(QWidget* parent);
    void applyFonts();
    void styleSymbols();
    void connectActions();
    void setUpUpdateArea();
    void fillPickers();
    void showFirstTime();

    // The layout pass, in its order.
    void undoDrawerShift();
    void assignVisibility();
    void applyPalette();
    void applyTitles();
    double layoutFrames();
    void finishCapsule(bool capsule);
    double placeDrawer(double height);
    void placePanel(double height, bool capsule, bool display);
    /// Whether the microphone line shows the system default standing in for the preferred microphone.
    bool microphoneFallback() const;

    // Fields, in declaration order.
    std::unique_ptr<platform::desktop::OverlayPanel> panel;
    platform::desktop::CorvaneSurface* surface = nullptr;
    QLabel* appTitle = nullptr;
    QLabel* state = nullptr;
    QLabel* detail = nullptr;
    QLabel* target = nullptr;
    QLabel* elapsed = nullptr;
    QComboBox* destinationPicker = nullptr;
    PushButton* permissionSettings = nullptr;
    bool needsInputPermission = false;
    QLabel* shortcutNotice = nullptr;
    QLabel* destination = nullptr;
    QLabel* mic = nullptr;
    QLabel* remote = nullptr;
    QLabel* micLabel = nullptr;
    QLabel* targetLabel = nullptr;
    platform::desktop::SymbolView* micIcon = nullptr;
    platform::desktop::SymbolView* appIcon = nullptr;
    platform::desktop::SymbolView* destinationIcon = nullptr;
    platform::desktop::LayerView* indicator = nullptr;
    platform::desktop::SymbolView* listeningGlyph = nullptr;
    bool listeningGlyphAnimated = false;
    platform::desktop::LayerView* separator = nullptr;
    platform::desktop::ShortcutBadge* shortcutHint = nullptr;
    QLabel* shortcutLabel = nullptr;
    QComboBox* shortcutPicker = nullptr;
    QLabel* keypadHint = nullptr;
    QLabel* projectLabel = nullptr;
    QComboBox* projects = nullptr;
    PushButton* glossary = nullptr;
    PushButton* collapse = nullptr;
    PushButton* options = nullptr;
    PushButton* back = nullptr;
    QLabel* darkModeLabel = nullptr;
    QCheckBox* darkModeToggle = nullptr;
    std::vector<std::string> windowSettingKeys{"keepAboveApps", "showOnAllDesktops", "openInMiniView"};
    std::vector<QLabel*> windowSettingLabels;
    std::vector<QCheckBox*> windowSettingToggles;
    QLabel* settingsTitle = nullptr;
    QTabBar* settingsTabs = nullptr;
    QComboBox* microphonePicker = nullptr;
    QLabel* microphonePreferenceLabel = nullptr;
    QLabel* microphoneHint = nullptr;
    MicrophoneSnapshot microphoneSnapshot;
    MicrophonePreference microphonePreference;
    std::optional<std::string> activeMicrophoneStatus;
    QLabel* transcriptionLabel = nullptr;
    QComboBox* transcriptionPicker = nullptr;
    QLabel* transcriptionHint = nullptr;
    PushButton* transcriptionApply = nullptr;
    TranscriptionMode activeTranscriptionMode = TranscriptionMode::standard;
    bool transcriptionBusy = true;
    std::optional<std::string> transcriptionMessage;
    std::vector<QLabel*> permissionLabels;
    std::vector<QLabel*> permissionStatuses;
    std::vector<PushButton*> permissionButtons;
    std::vector<std::string> permissionValues{"Not checked", "Not checked", "Not checked"};
    QLabel* updateStatus = nullptr;
    PushButton* updateCheck = nullptr;
    QComboBox* updateChannelPicker = nullptr;
    std::string updateState = "idle";
    PushButton* logs = nullptr;
    PushButton* setupAgain = nullptr;
    QLabel* settingsDescription = nullptr;
    PushButton* button = nullptr;
    PushButton* retry = nullptr;
    PushButton* open = nullptr;
    PushButton* quit = nullptr;
    std::unique_ptr<RecapDrawer> recapDrawer;
    bool recapsExpanded = false;
    double cardOffset = 0;
    platform::desktop::LayerView* recapDivider = nullptr;
    PushButton* recapsButton = nullptr;
    PushButton* camera = nullptr;
    PushButton* cancel = nullptr;
    std::vector<std::string> projectIds{""};
    bool projectLocked = false;
    bool compact = false;
    bool hovering = false;
    std::function<void()> hoverExitWork;  // cancels the pending hover-exit check
    std::optional<double> hoverControlScreenX;
    std::optional<double> hoverControlScreenY;
    std::optional<TransitionAnimation> transitionAnimation;
    std::optional<platform::desktop::Timer> transitionTimer;
    bool optionsVisible = false;
    bool listening = false;
    bool showDetail = true;
    bool warning = false;
    bool linked = false;
    std::optional<std::string> desktopClient;
    bool showsRetry = false;
    bool showsOpen = false;
    bool allowsCancel = false;
    MeetingShortcut currentShortcut = MeetingShortcut::fnSpace;
    QDialog* namePanel = nullptr;
    std::map<std::string, QLineEdit*> fields;
    Color blue;
    std::string microphoneStatus = "System default";
    std::string destinationTitle = "Meeting destination";

    OverlayEnvironment environment_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);  // watched weakly by timers and scheduled work
};

/// A view's frame in its parent's coordinates.
platform::desktop::Rect frameOf(const QWidget& view);
void setFrame(QWidget& view, const platform::desktop::Rect& frame);

}  // namespace corvane
