/*
 * Keeps the listeners' private Xlib connections alive through X errors and lost servers. adopt
 * installs process-wide error and I/O handlers once, chaining to the earlier ones, and registers
 * the display. The handlers then record errors and failures of registered displays and pass any
 * other display on. takeError drains a display's recorded errors, and closeDisplay forgets the
 * display before closing it or, when its socket is dead, parking it.
 */
#include "Platform/desktop/X11Connections.hpp"

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <X11/Xlib.h>

namespace platform::desktop::x11connections {

namespace {

std::mutex displaysMutex;
std::set<Display*> ownDisplays;
std::vector<std::pair<Display*, int>> recordedErrors;
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;

int swallowOwnErrors(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(displaysMutex);
        if (ownDisplays.count(display) != 0) {
            recordedErrors.emplace_back(display, event->error_code);
            return 0;
        }
    }
    return previousHandler != nullptr ? previousHandler(display, event) : 0;
}

std::set<Display*> failedDisplays;

// Xlib's default I/O error handler may end the process itself; for these connections it only reports.
int reportOwnIOErrors(Display* display) {
    {
        std::lock_guard lock(displaysMutex);
        if (ownDisplays.count(display) != 0) {
            failedDisplays.insert(display);
            return 0;
        }
    }
    return previousIOHandler != nullptr ? previousIOHandler(display) : 0;
}

// Xlib's default ends the process when a connection fails; for these connections the failure is only recorded,
// and Xlib marks the display unusable, so later calls on it return without touching the socket.
void recordFailure(Display* display, void*) {
    std::lock_guard lock(displaysMutex);
    failedDisplays.insert(display);
}

std::vector<Display*>& parkedDisplays() {
    static auto* parked = new std::vector<Display*>();  // reachable for the whole process
    return *parked;
}

}  // namespace

void adopt(Display* display) {
    // Installed only once: a second XSetErrorHandler would return swallowOwnErrors itself as the
    // previous handler, and errors of other displays would loop back into it.
    static std::once_flag installed;
    std::call_once(installed, [] {
        previousHandler = XSetErrorHandler(swallowOwnErrors);
        previousIOHandler = XSetIOErrorHandler(reportOwnIOErrors);
    });
    XSetIOErrorExitHandler(display, recordFailure, nullptr);
    std::lock_guard lock(displaysMutex);
    ownDisplays.insert(display);
}

bool takeError(Display* display) {
    // The round trip makes the server answer every request sent so far, so their errors are in
    // recordedErrors before it is read.
    XSync(display, False);
    std::lock_guard lock(displaysMutex);
    const auto before = recordedErrors.size();
    std::erase_if(recordedErrors, [display](const auto& entry) { return entry.first == display; });
    return recordedErrors.size() != before;
}

bool connectionBroken(Display* display) {
    {
        std::lock_guard lock(displaysMutex);
        if (failedDisplays.count(display) != 0) return true;
    }
    char byte = 0;
    // MSG_PEEK leaves the byte for Xlib and MSG_DONTWAIT keeps an idle connection from blocking;
    // zero bytes means the server closed its end.
    const ssize_t n = recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void closeDisplay(Display* display) {
    if (display == nullptr) return;
    // Checked first, because failedDisplays loses this display's entry below.
    const bool broken = connectionBroken(display);
    {
        std::lock_guard lock(displaysMutex);
        ownDisplays.erase(display);
        failedDisplays.erase(display);
        std::erase_if(recordedErrors, [display](const auto& entry) { return entry.first == display; });
    }
    if (broken) {
        // XCloseDisplay would write to the dead socket and take the fatal path; the parked pointer
        // is kept and never closed.
        parkedDisplays().push_back(display);
    } else {
        XCloseDisplay(display);
    }
}

}  // namespace platform::desktop::x11connections
