// The overlay's action handlers: each control reports through its callback field, which does nothing until the
// controller sets it.

#include <QApplication>
#include <QComboBox>
#include <QTabBar>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/Application.hpp"

namespace corvane {

// The main button reports through `toggle`, the one action field without an `on` prefix; like the
// other fields here, it stays a no-op until the owner assigns it.
void Overlay::pressed() { toggle(); }
void Overlay::retried() { onRetry(); }
void Overlay::opened() { onOpen(); }
void Overlay::screenshotPressed() { onScreenshot(); }
void Overlay::cancelled() { onCancel(); }
void Overlay::openPermissionSettings() { onPermissionSettings(); }
void Overlay::openLogs() { onLogs(); }
void Overlay::runSetupAgain() { onSetup(); }

void Overlay::quitPressed() {
    // The application's delegate decides whether quitting goes ahead.
    if (auto* app = platform::desktop::Application::shared()) app->terminate();
}

// Flips between the full view and the mini view and asks for the choice to be stored; leaving
// `animate` unset lets `setCollapsed` decide whether to animate.
void Overlay::collapsed() { setCollapsed(!compact, true); }

void Overlay::showRecaps() {
    recapsExpanded = !recapsExpanded;
    layout(true);
}

void Overlay::optionsPressed() {
    optionsVisible = !optionsVisible;
    // Opening settings also leaves the mini view, so closing settings with Back returns to the
    // full view rather than the capsule.
    if (optionsVisible) compact = false;
    layout(true);
    // The refresh request goes out after the layout pass, and only when the settings view opens on
    // tab 1; closing settings never asks for it.
    if (optionsVisible && settingsTabs->currentIndex() == 1) onPermissionsRefresh();
}

void Overlay::backPressed() {
    optionsVisible = false;
    layout(true);
}

void Overlay::shortcutChanged() {
    // A locked project ignores picker changes, so neither the shown shortcut nor the owner hears
    // of them.
    if (projectLocked) return;
    const int index = shortcutPicker->currentIndex();
    const auto& cases = MeetingShortcut::allCases();
    // `currentIndex` is -1 when the picker has no selection; that and any row beyond the known
    // shortcuts are ignored.
    if (index < 0 || index >= static_cast<int>(cases.size())) return;
    // The shortcut is shown here before the owner hears of it through `onShortcut`.
    setShortcut(cases[static_cast<std::size_t>(index)]);
    onShortcut(cases[static_cast<std::size_t>(index)]);
}

void Overlay::reviewGlossary() {
    // No selection (-1) counts as row 0, the first entry of `projectIds`, which holds one entry
    // before any projects are set.
    const int index = std::max(0, projects->currentIndex());
    if (index >= static_cast<int>(projectIds.size())) return;
    onGlossary(projectIds[static_cast<std::size_t>(index)]);
}

void Overlay::destinationChanged() {
    if (projectLocked || linked) return;
    const int index = std::max(0, destinationPicker->currentIndex());
    const auto& cases = RecapDestination::allCases();
    if (index >= static_cast<int>(cases.size())) return;
    // Only the setting is written; unlike the other pickers, no callback tells the owner.
    defaults().setString("recapDestination", std::string(cases[static_cast<std::size_t>(index)].rawValue()));
}

}  // namespace corvane
