#pragma once
// Another application running on the desktop, as the workspace reports it.

#include <optional>
#include <string>

#include <sys/types.h>

namespace platform::desktop {

struct RunningApplication {
    pid_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;  // the desktop entry id or window class standing in for it
    std::optional<std::string> localizedName;
};

}  // namespace platform::desktop
