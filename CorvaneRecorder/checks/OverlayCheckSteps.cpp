#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QComboBox>
#include <QTabBar>

#include "CorvaneRecorder/ui/overlay/Overlay.hpp"

namespace corvane::uicheck {

void openSettings(Overlay& overlay) {
    overlay.optionsVisible = true;
    overlay.compact = false;
    overlay.layout(true);
    if (overlay.optionsVisible && overlay.settingsTabs->currentIndex() == 1) overlay.onPermissionsRefresh();
}

void closeSettings(Overlay& overlay) {
    overlay.optionsVisible = false;
    overlay.layout(true);
}

void selectSettingsTab(Overlay& overlay, int index) {
    if (overlay.settingsTabs->currentIndex() != index) {
        // The tab bar reports the change, which lays out and applies the refresh rule.
        overlay.settingsTabs->setCurrentIndex(index);
        if (overlay.settingsTabs->currentIndex() == index) return;
    }
    overlay.settingsTabChanged();
}

void cancelHoverExit(Overlay& overlay) {
    if (overlay.hoverExitWork) {
        overlay.hoverExitWork();
        overlay.hoverExitWork = nullptr;
    }
}

std::string selectedProjectId(const Overlay& overlay) {
    const int index = std::max(0, overlay.projects->currentIndex());
    if (index >= static_cast<int>(overlay.projectIds.size())) {
        std::fprintf(stderr, "The project picker's selection lies beyond the project list\n");
        std::abort();
    }
    return overlay.projectIds[static_cast<std::size_t>(index)];
}

}  // namespace corvane::uicheck
