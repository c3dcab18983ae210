#pragma once
// The overlay's recurring check steps, each the overlay's own behaviour: open and close the settings, select a
// settings tab, cancel the pending hover exit.

#include <string>

namespace corvane {
class Overlay;
}

namespace corvane::uicheck {

/// Settings open, full layout, laid out; with the Permissions tab selected the permissions are refreshed.
void openSettings(Overlay& overlay);
/// Settings closed, laid out (the back button's effect).
void closeSettings(Overlay& overlay);
/// The tab becomes `index`, then layout and the Permissions refresh rule, whether or not the tab changed.
void selectSettingsTab(Overlay& overlay, int index);
/// Cancels and clears a scheduled hover-exit check.
void cancelHoverExit(Overlay& overlay);
/// The project id at the project picker's selection (a negative index counts as 0).
std::string selectedProjectId(const Overlay& overlay);

}  // namespace corvane::uicheck
