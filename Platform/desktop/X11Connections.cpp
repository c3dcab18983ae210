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

std::vector<Display*>& parkedDisplays() {
    static auto* parked = new std::vector<Display*>();  // reachable for the whole process
    return *parked;
}

}  // namespace

void adopt(Display* display) {
    static std::once_flag installed;
    std::call_once(installed, [] { previousHandler = XSetErrorHandler(swallowOwnErrors); });
    std::lock_guard lock(displaysMutex);
    ownDisplays.insert(display);
}

bool takeError(Display* display) {
    XSync(display, False);
    std::lock_guard lock(displaysMutex);
    const auto before = recordedErrors.size();
    std::erase_if(recordedErrors, [display](const auto& entry) { return entry.first == display; });
    return recordedErrors.size() != before;
}

bool connectionBroken(Display* display) {
    char byte = 0;
    const ssize_t n = recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void closeDisplay(Display* display) {
    if (display == nullptr) return;
    const bool broken = connectionBroken(display);
    {
        std::lock_guard lock(displaysMutex);
        ownDisplays.erase(display);
        std::erase_if(recordedErrors, [display](const auto& entry) { return entry.first == display; });
    }
    if (broken) {
        parkedDisplays().push_back(display);
    } else {
        XCloseDisplay(display);
    }
}

}  // namespace platform::desktop::x11connections
