#pragma once
// The desktop hand-off over the real desktop: accessibility over AT-SPI, keys over XTest, the Qt clipboard, the Qt
// image readers, the XDG workspace for deep links, main-thread timers for the waits and the system wall clock.
// Which application is frontmost and which are running comes from the caller; `x11Applications` reads them from
// the X11 desktop.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRecorder/handoff/DesktopHandoff.hpp"

namespace corvane::handoff {

struct ApplicationSource {
    std::function<std::optional<pid_t>()> frontmostProcess;
    std::function<std::vector<pid_t>(const std::string& bundleID)> runningProcesses;
};

/// The frontmost application and the running applications by id, from the X11 desktop on $DISPLAY (main thread);
/// none and empty while no X display can be opened.
ApplicationSource x11Applications();

/// Clipboard formats of the hand-off's types: plain text is "text/plain", PNG "image/png"; the three marker types
/// become "x-kde-passwordManagerHint" = "secret", the hint Linux clipboard managers honour.
std::string mimeType(const std::string& type);

/// An environment over the desktop. Main thread only; needs the application object.
Environment desktopEnvironment(ApplicationSource applications);

}  // namespace corvane::handoff
