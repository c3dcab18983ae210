/*
 * Probes the default X display by opening a short-lived connection and closing it again after the
 * check.
 */
#include "Platform/desktop/DisplayAccess.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

namespace platform::desktop {

bool displayOpens() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

bool inputRecordingAvailable() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    int major = 0;
    int minor = 0;
    // A nonzero result from the version query means the server supports RECORD; the version
    // numbers themselves are not used.
    const bool available = XRecordQueryVersion(display, &major, &minor) != 0;
    XCloseDisplay(display);
    return available;
}

}  // namespace platform::desktop
