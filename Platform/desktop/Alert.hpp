#pragma once
// Modal alerts: a message, an informative text and buttons, shown until the user picks one.

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace platform::desktop {

struct AlertRequest {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first is the default; at least one
};

/// Shows the alert and blocks until it is dismissed, running a nested event loop meanwhile (timers and posted work
/// keep running). Returns the index of the chosen button; closing the alert chooses the first. Main thread only.
/// `style`, when given, gives the alert the application's look before it is shown.
int runModalAlert(const AlertRequest& request, const std::function<void(QWidget&)>& style = {});

}  // namespace platform::desktop
