#include "Platform/desktop/ActivationObserver.hpp"

#include <optional>
#include <string>

#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include "Platform/desktop/X11Connections.hpp"

namespace platform::desktop {

namespace {

using namespace x11connections;

class ActivationWatch {
public:
    ActivationWatch(Display* display, std::function<void(const RunningApplication&)> activated)
        : display_(display), activated_(std::move(activated)) {
        root_ = DefaultRootWindow(display_);
        activeAtom_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        XSelectInput(display_, root_, PropertyChangeMask);
        XFlush(display_);
        lastActive_ = activeWindow();
        notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
    }
    ~ActivationWatch() {
        notifier_.reset();
        closeDisplay(display_);
    }

private:
    void drain() {
        if (connectionBroken(display_)) {
            notifier_->setEnabled(false);
            return;
        }
        bool changed = false;
        while (!connectionBroken(display_) && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == PropertyNotify && event.xproperty.window == root_ && event.xproperty.atom == activeAtom_)
                changed = true;
        }
        if (!changed) return;
        const Window active = activeWindow();
        if (active == lastActive_) return;
        lastActive_ = active;
        if (active == 0) return;
        if (auto application = owner(active)) activated_(*application);
    }

    std::optional<unsigned long> cardinal(Window window, const char* name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> out;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1, False, type, &actual,
                               &format, &count, &after, &data) == Success && data != nullptr) {
            if (format == 32 && count >= 1) out = *reinterpret_cast<unsigned long*>(data);
            XFree(data);
        }
        takeError(display_);
        return out;
    }

    std::string text(Window window, const char* name) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 4096, False, AnyPropertyType,
                               &actual, &format, &count, &after, &data) == Success && data != nullptr) {
            if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        takeError(display_);
        return out;
    }

    Window activeWindow() {
        return static_cast<Window>(cardinal(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW).value_or(0));
    }

    std::optional<pid_t> processOf(Window window) {
        if (auto pid = cardinal(window, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0) return static_cast<pid_t>(*pid);
        XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        std::optional<pid_t> out;
        if (XResQueryClientIds(display_, 1, &spec, &count, &values) == Success) {
            for (long i = 0; i < count; ++i) {
                const pid_t pid = XResGetClientPid(&values[i]);
                if (pid > 0) out = pid;
            }
            XResClientIdsDestroy(count, values);
        }
        takeError(display_);
        return out;
    }

    std::optional<RunningApplication> owner(Window window) {
        const auto pid = processOf(window);
        if (!pid) return std::nullopt;
        RunningApplication application;
        application.processIdentifier = *pid;
        // WM_CLASS is "instance\0class\0".
        const std::string wmClass = text(window, "WM_CLASS");
        std::string className;
        if (const auto zero = wmClass.find('\0'); zero != std::string::npos) {
            className = wmClass.substr(zero + 1);
            if (const auto end = className.find('\0'); end != std::string::npos) className.resize(end);
        }
        const std::string gtkId = text(window, "_GTK_APPLICATION_ID");
        if (!gtkId.empty()) {
            application.bundleIdentifier = gtkId;
        } else if (!className.empty()) {
            application.bundleIdentifier = className;
        }
        std::string name = className;
        if (name.empty()) name = text(window, "_NET_WM_NAME");
        if (name.empty()) name = text(window, "WM_NAME");
        if (!name.empty()) application.localizedName = name;
        return application;
    }

    Display* display_;
    std::function<void(const RunningApplication&)> activated_;
    Window root_ = 0;
    Atom activeAtom_ = 0;
    Window lastActive_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

std::shared_ptr<void> observeActivation(std::function<void(const RunningApplication&)> activated,
                                        const char* display) {
    Display* connection = XOpenDisplay(display);
    if (connection == nullptr) return nullptr;
    adopt(connection);
    return std::make_shared<ActivationWatch>(connection, std::move(activated));
}

}  // namespace platform::desktop
