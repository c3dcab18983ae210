#pragma once
// Modal alerts: a message, an informative text and buttons, shown until the user picks one.

#include <string>
#include <vector>

namespace platform::desktop {

struct AlertRequest {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first is the default; at least one
};

/// Shows the alert and blocks until it is dismissed, running a nested event loop meanwhile (timers and posted work
/// keep running). Returns the index of the chosen button; closing the alert chooses the first. Main thread only.
int runModalAlert(const AlertRequest& request);

}  // namespace platform::desktop
