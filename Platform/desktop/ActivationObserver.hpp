#pragma once
// Which application comes to the front: the window manager publishes the active window in the root window's
// _NET_ACTIVE_WINDOW property; a private display connection watches the root's property changes from the main
// event loop and reports the application owning each newly active window.

#include <functional>
#include <memory>

#include "Platform/desktop/RunningApplication.hpp"

namespace platform::desktop {

/// Calls `activated` on the main thread with the owner of each newly active top-level window (its process from
/// _NET_WM_PID or the X-Resource client id, its identifier from _GTK_APPLICATION_ID or WM_CLASS). A window without
/// a known process is not reported. Null when `display` (null: $DISPLAY) cannot be opened; releasing the token ends
/// the observation.
std::shared_ptr<void> observeActivation(std::function<void(const RunningApplication&)> activated,
                                        const char* display = nullptr);

}  // namespace platform::desktop
