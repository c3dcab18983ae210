// The overlay's window settings and the settings view's page.

#include <QTabBar>

#include "CorvaneRecorder/Overlay.hpp"
#include "CorvaneRecorder/Settings.hpp"
#include "Platform/desktop/OverlayPanel.hpp"

namespace corvane {

bool Overlay::windowSettingValue(int index) const {
    if (index < 0 || index >= static_cast<int>(windowSettingKeys.size())) return false;
    // A stored value of another type reads as absent.
    if (const auto stored = defaults().value(windowSettingKeys[static_cast<std::size_t>(index)]);
        stored && std::holds_alternative<bool>(*stored)) {
        return std::get<bool>(*stored);
    }
    if (index < 2) return true;
    const auto collapsed = defaults().value("overlayCollapsed");
    return collapsed && std::holds_alternative<bool>(*collapsed) && std::get<bool>(*collapsed);
}

double Overlay::layoutSettings() {
    // The settings pages are not laid out yet: the view keeps the panel's current height.
    return panel->frame().height;
}

void Overlay::applyNameAppearance() {}

void Overlay::settingsTabChanged() {
    layout(true);
    if (optionsVisible && settingsTabs->currentIndex() == 1) onPermissionsRefresh();
}

}  // namespace corvane
