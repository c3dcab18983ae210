#pragma once
// The system about to sleep: logind's Manager.PrepareForSleep(true) on the system bus.

#include <functional>
#include <memory>

namespace platform::desktop {

/// Calls `willSleep` on the main thread each time logind announces that the system is going to sleep (not when it
/// wakes). Null when the system bus cannot be reached or the match cannot be added; releasing the token ends the
/// observation. Needs the application object.
std::shared_ptr<void> observeSystemSleep(std::function<void()> willSleep);

}  // namespace platform::desktop
