/*
 * Both classes wrap one `Overlay` by reference and forward directly to its members, with no
 * copying and no logic of their own. `OverlayProbe` holds a const reference, so it can only read;
 * the pointers and references it returns point into the overlay and stay valid only while that
 * overlay lives. `OverlayStage` holds a mutable reference and assigns fields directly, so the
 * views change only when a later layout pass reads the staged values. Anything a check stages
 * through `OverlayStage` is at once visible through a probe of the same overlay.
 */
#pragma once
// The interface checks' door into the overlay. `OverlayProbe` reads the views and the view state the checks assert
// on; `OverlayStage` sets the few pieces of view state a check stages before a layout pass, where going through the
// controller would need a running meeting. Production code never includes this header.

#include <string>
#include <utility>
#include <vector>

#include "CorvaneRecorder/ui/overlay/Overlay.hpp"

namespace corvane {

// Read-only view over every overlay member a check asserts on; constructing one costs a reference
// and may be done freely for each assertion.
class OverlayProbe {
public:
    // Only the reference is stored, so the probe must not outlive `overlay`; a probe of a
    // temporary overlay would dangle.
    explicit OverlayProbe(const Overlay& overlay) : overlay_(overlay) {}

    // The panel is held by a smart pointer, and `get()` hands out the raw pointer without
    // transferring ownership; it is null while no panel exists.
    platform::desktop::OverlayPanel* panel() const { return overlay_.panel.get(); }
    platform::desktop::CorvaneSurface* surface() const { return overlay_.surface; }
    QLabel* appTitle() const { return overlay_.appTitle; }
    QLabel* state() const { return overlay_.state; }
    QLabel* detail() const { return overlay_.detail; }
    QLabel* target() const { return overlay_.target; }
    QLabel* elapsed() const { return overlay_.elapsed; }
    QComboBox* destinationPicker() const { return overlay_.destinationPicker; }
    PushButton* permissionSettings() const { return overlay_.permissionSettings; }
    bool needsInputPermission() const { return overlay_.needsInputPermission; }
    QLabel* shortcutNotice() const { return overlay_.shortcutNotice; }
    QLabel* destination() const { return overlay_.destination; }
    QLabel* mic() const { return overlay_.mic; }
    QLabel* remote() const { return overlay_.remote; }
    QLabel* micLabel() const { return overlay_.micLabel; }
    platform::desktop::SymbolView* micIcon() const { return overlay_.micIcon; }
    platform::desktop::SymbolView* appIcon() const { return overlay_.appIcon; }
    platform::desktop::SymbolView* destinationIcon() const { return overlay_.destinationIcon; }
    platform::desktop::LayerView* indicator() const { return overlay_.indicator; }
    platform::desktop::SymbolView* listeningGlyph() const { return overlay_.listeningGlyph; }
    bool listeningGlyphAnimated() const { return overlay_.listeningGlyphAnimated; }
    platform::desktop::LayerView* separator() const { return overlay_.separator; }
    platform::desktop::ShortcutBadge* shortcutHint() const { return overlay_.shortcutHint; }
    QLabel* shortcutLabel() const { return overlay_.shortcutLabel; }
    QComboBox* shortcutPicker() const { return overlay_.shortcutPicker; }
    QComboBox* projects() const { return overlay_.projects; }
    PushButton* glossary() const { return overlay_.glossary; }
    PushButton* collapse() const { return overlay_.collapse; }
    PushButton* options() const { return overlay_.options; }
    PushButton* back() const { return overlay_.back; }
    QCheckBox* darkModeToggle() const { return overlay_.darkModeToggle; }
    const std::vector<std::string>& windowSettingKeys() const { return overlay_.windowSettingKeys; }
    const std::vector<QCheckBox*>& windowSettingToggles() const { return overlay_.windowSettingToggles; }
    QLabel* settingsTitle() const { return overlay_.settingsTitle; }
    QTabBar* settingsTabs() const { return overlay_.settingsTabs; }
    QComboBox* microphonePicker() const { return overlay_.microphonePicker; }
    QLabel* microphoneHint() const { return overlay_.microphoneHint; }
    // Returned by const reference into the overlay, so a value later staged through
    // `OverlayStage::setMicrophoneSnapshot` shows up through the same reference.
    const MicrophoneSnapshot& microphoneSnapshot() const { return overlay_.microphoneSnapshot; }
    const MicrophonePreference& microphonePreference() const { return overlay_.microphonePreference; }
    const std::optional<std::string>& activeMicrophoneStatus() const { return overlay_.activeMicrophoneStatus; }
    QComboBox* transcriptionPicker() const { return overlay_.transcriptionPicker; }
    QLabel* transcriptionHint() const { return overlay_.transcriptionHint; }
    PushButton* transcriptionApply() const { return overlay_.transcriptionApply; }
    const TranscriptionMode& activeTranscriptionMode() const { return overlay_.activeTranscriptionMode; }
    bool transcriptionBusy() const { return overlay_.transcriptionBusy; }
    const std::optional<std::string>& transcriptionMessage() const { return overlay_.transcriptionMessage; }
    const std::vector<QLabel*>& permissionStatuses() const { return overlay_.permissionStatuses; }
    const std::vector<PushButton*>& permissionButtons() const { return overlay_.permissionButtons; }
    const std::vector<std::string>& permissionValues() const { return overlay_.permissionValues; }
    QLabel* updateStatus() const { return overlay_.updateStatus; }
    PushButton* updateCheck() const { return overlay_.updateCheck; }
    QComboBox* updateChannelPicker() const { return overlay_.updateChannelPicker; }
    const std::string& updateState() const { return overlay_.updateState; }
    PushButton* logs() const { return overlay_.logs; }
    PushButton* setupAgain() const { return overlay_.setupAgain; }
    QLabel* settingsDescription() const { return overlay_.settingsDescription; }
    PushButton* button() const { return overlay_.button; }
    PushButton* retry() const { return overlay_.retry; }
    PushButton* open() const { return overlay_.open; }
    PushButton* quit() const { return overlay_.quit; }
    // Like `panel()`, exposes the owned drawer as a raw pointer; the overlay keeps ownership.
    RecapDrawer* recapDrawer() const { return overlay_.recapDrawer.get(); }
    bool recapsExpanded() const { return overlay_.recapsExpanded; }
    double cardOffset() const { return overlay_.cardOffset; }
    platform::desktop::LayerView* recapDivider() const { return overlay_.recapDivider; }
    PushButton* recapsButton() const { return overlay_.recapsButton; }
    PushButton* camera() const { return overlay_.camera; }
    PushButton* cancel() const { return overlay_.cancel; }
    const std::vector<std::string>& projectIds() const { return overlay_.projectIds; }
    bool projectLocked() const { return overlay_.projectLocked; }
    bool compact() const { return overlay_.compact; }
    bool hovering() const { return overlay_.hovering; }
    // The stored `std::function` may be empty; checks can test it with its bool conversion to see
    // whether any work is pending.
    const std::function<void()>& hoverExitWork() const { return overlay_.hoverExitWork; }
    const std::optional<double>& hoverControlScreenX() const { return overlay_.hoverControlScreenX; }
    // Both optionals are returned by reference, so `has_value()` reflects the overlay's current
    // state each time it is read.
    const std::optional<TransitionAnimation>& transitionAnimation() const { return overlay_.transitionAnimation; }
    const std::optional<platform::desktop::Timer>& transitionTimer() const { return overlay_.transitionTimer; }
    bool optionsVisible() const { return overlay_.optionsVisible; }
    bool listening() const { return overlay_.listening; }
    bool showDetail() const { return overlay_.showDetail; }
    bool warning() const { return overlay_.warning; }
    bool linked() const { return overlay_.linked; }
    bool showsRetry() const { return overlay_.showsRetry; }
    bool showsOpen() const { return overlay_.showsOpen; }
    bool allowsCancel() const { return overlay_.allowsCancel; }
    const MeetingShortcut& currentShortcut() const { return overlay_.currentShortcut; }
    QDialog* namePanel() const { return overlay_.namePanel; }
    const std::map<std::string, QLineEdit*>& fields() const { return overlay_.fields; }
    const std::string& microphoneStatus() const { return overlay_.microphoneStatus; }

private:
    // A reference member makes the probe non-assignable, and copies of it all read the same
    // overlay.
    const Overlay& overlay_;
};

// Write side for the few fields a check stages; each setter is `const` because it changes the
// referenced overlay, not the stage object itself.
class OverlayStage {
public:
    explicit OverlayStage(Overlay& overlay) : overlay_(overlay) {}

    // Each setter only assigns the field; no view is redrawn or re-laid out here, so the check
    // must run the layout pass itself afterwards.
    void setCompact(bool value) const { overlay_.compact = value; }
    // Taking the value by copy and moving it in lets callers pass `std::nullopt` to clear the
    // message or a temporary string without an extra copy.
    void setTranscriptionMessage(std::optional<std::string> value) const {
        overlay_.transcriptionMessage = std::move(value);
    }
    void setOptionsVisible(bool value) const { overlay_.optionsVisible = value; }
    void setHovering(bool value) const { overlay_.hovering = value; }
    void setRecapsExpanded(bool value) const { overlay_.recapsExpanded = value; }
    void setProjectLocked(bool value) const { overlay_.projectLocked = value; }
    void setMicrophoneSnapshot(MicrophoneSnapshot value) const { overlay_.microphoneSnapshot = std::move(value); }
    void setMicrophonePreference(MicrophonePreference value) const { overlay_.microphonePreference = std::move(value); }
    // An empty function may be passed here to clear any staged hover-exit work.
    void setHoverExitWork(std::function<void()> value) const { overlay_.hoverExitWork = std::move(value); }
    void setMicrophoneStatus(std::string value) const { overlay_.microphoneStatus = std::move(value); }

private:
    // Non-const reference: the stage must not outlive the overlay it writes to.
    Overlay& overlay_;
};

/// Reads `overlay` through the checks' probe.
inline OverlayProbe probe(const Overlay& overlay) { return OverlayProbe(overlay); }

}  // namespace corvane
