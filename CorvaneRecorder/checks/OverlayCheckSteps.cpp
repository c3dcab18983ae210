/*
 * Shared steps for the overlay checks. They set state through `OverlayStage`, read it back through
 * `probe`, and lay out or call handlers directly, so each step takes effect before the next check
 * reads the window.
 */
#include "CorvaneRecorder/checks/OverlayCheckSteps.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QComboBox>
#include <QTabBar>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"

namespace corvane::uicheck {

void openSettings(Overlay& overlay) {
    OverlayStage(overlay).setOptionsVisible(true);
    OverlayStage(overlay).setCompact(false);
    overlay.layout(true);
    // Opening settings directly on tab 1 refreshes permissions, because no tab change fires to do
    // it.
    if (probe(overlay).optionsVisible() && probe(overlay).settingsTabs()->currentIndex() == 1)
        overlay.onPermissionsRefresh();
}

void closeSettings(Overlay& overlay) {
    OverlayStage(overlay).setOptionsVisible(false);
    overlay.layout(true);
}

void selectSettingsTab(Overlay& overlay, int index) {
    if (probe(overlay).settingsTabs()->currentIndex() != index) {
        // The tab bar reports the change, which lays out and applies the refresh rule.
        probe(overlay).settingsTabs()->setCurrentIndex(index);
        // When the index did not take (for example, out of range), the handler is called directly
        // instead.
        if (probe(overlay).settingsTabs()->currentIndex() == index) return;
    }
    overlay.settingsTabChanged();
}

void cancelHoverExit(Overlay& overlay) {
    if (probe(overlay).hoverExitWork()) {
        // The pending work is invoked before being cleared, so calling this twice runs it only
        // once.
        probe(overlay).hoverExitWork()();
        OverlayStage(overlay).setHoverExitWork(nullptr);
    }
}

std::string selectedProjectId(const Overlay& overlay) {
    // No selection (-1) reads as the first project; an index beyond the list ends the process.
    const int index = std::max(0, probe(overlay).projects()->currentIndex());
    if (index >= static_cast<int>(probe(overlay).projectIds().size())) {
        std::fprintf(stderr, "The project picker's selection lies beyond the project list\n");
        std::abort();
    }
    return probe(overlay).projectIds()[static_cast<std::size_t>(index)];
}

}  // namespace corvane::uicheck
