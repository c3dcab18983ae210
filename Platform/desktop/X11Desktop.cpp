/*
 * Answers desktop queries over one Xlib connection held in State: RandR monitors, the pointer,
 * top-level windows in stacking order with their owners, and window pixels. Each query opens an
 * ErrorScope, which takes handlerMutex, syncs and swaps in recordError, so an X error only sets a
 * flag that failed() reads after another round trip. Loops reset the scope per window, so a
 * vanished window drops only itself. captureArea paints captureWindow images in stacking order, or
 * crops the root image without Composite. The tagger at the end sets WM_CLASS on each new
 * top-level Qt window under xcb.
 */
#include "Platform/desktop/X11Desktop.hpp"

#include <algorithm>
#include <mutex>

#include <QGuiApplication>
#include <QPainter>
#include <QPlatformSurfaceEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

namespace platform::desktop::x11 {

X11Error::X11Error(const std::string& message) : platform::Error(message) {}

namespace {

// One handler at a time for the whole process: Xlib keeps a single global handler.
std::mutex handlerMutex;
// Set by recordError and cleared by ErrorScope; only the code of the latest error survives, and
// zero means no error since the last clear.
thread_local int lastError = 0;
int recordError(Display*, XErrorEvent* event) {
    lastError = event->error_code;
    return 0;
}

// Installs the recording handler for its scope and reports whether an X error happened inside it.
class ErrorScope {
public:
    // The lock is taken before the sync; that first sync sends the errors of earlier requests to
    // the previous handler, so they are not blamed on this scope.
    explicit ErrorScope(Display* display) : display_(display), lock_(handlerMutex) {
        XSync(display_, False);
        lastError = 0;
        previous_ = XSetErrorHandler(recordError);
    }
    // Syncing before restoring the old handler lands the errors of this scope's last requests in
    // recordError; the lock is released only after this body.
    ~ErrorScope() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    // Each call costs a round trip, so every request sent so far has been answered before
    // lastError is read.
    bool failed() {
        XSync(display_, False);
        return lastError != 0;
    }
    /// Forgets earlier errors, so the next `failed()` speaks only of what follows.
    void reset() {
        XSync(display_, False);
        lastError = 0;
    }
    void check(const char* what) {
        if (failed()) throw X11Error(std::string(what) + ": X error " + std::to_string(lastError));
    }

private:
    Display* display_;
    std::lock_guard<std::mutex> lock_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

}  // namespace

struct X11Desktop::State {
    Display* display = nullptr;
    bool composite = false;
    // With only_if_exists False the atom is created when missing, so the result is never None.
    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    // Reads at most 65 536 32-bit items; a missing property, another type or any format but 32
    // gives an empty vector.
    std::vector<unsigned long> property(Window w, const char* name, Atom type, int format = 32) {
        Atom actual = 0;
        int actualFormat = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(display, w, atom(name), 0, 1 << 16, False, type, &actual, &actualFormat, &count,
                               &after, &data) == Success && data) {
            if (actualFormat == format && format == 32)
                out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
            XFree(data);
        }
        return out;
    }
    // At most 4096 32-bit units, so 16 384 bytes of any type; only 8-bit data is kept, and count
    // is then a byte count.
    std::string text(Window w, const char* name) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display, w, atom(name), 0, 4096, False, AnyPropertyType, &actual, &format, &count,
                               &after, &data) == Success && data) {
            if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }
    /// Fills in the owner, application id and name of `w` (a top-level window, or any window of a client).
    void describe(Window w, TopLevel& top) {
        if (auto pid = property(w, "_NET_WM_PID", XA_CARDINAL); !pid.empty() && pid[0] > 0) {
            top.pid = static_cast<std::int32_t>(pid[0]);
        } else {
            XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
            long count = 0;
            XResClientIdValue* values = nullptr;
            // The server reports the client's pid; when several values come back, the last
            // positive one wins.
            if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
                for (long i = 0; i < count; ++i) {
                    const pid_t pid = XResGetClientPid(&values[i]);
                    if (pid > 0) top.pid = pid;
                }
                XResClientIdsDestroy(count, values);
            }
        }
        XClassHint hint{};
        if (XGetClassHint(display, w, &hint)) {
            if (hint.res_class) top.name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        top.applicationId = text(w, "_GTK_APPLICATION_ID");
        // The id is copied from the class before the title fallback, so a title never becomes an
        // id: with no class, the id stays empty and the name is WM_NAME.
        if (top.applicationId.empty()) top.applicationId = top.name;
        if (top.name.empty()) top.name = text(w, "WM_NAME");
    }
    /// Top-level windows bottom to top, mapped or not: the window manager's stacking list, else the root's children.
    std::vector<Window> stacking() {
        const Window root = DefaultRootWindow(display);
        std::vector<Window> order;
        // The EWMH stacking list is bottom to top, as are XQueryTree's children when no window
        // manager sets it.
        for (unsigned long w : property(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) order.push_back(w);
        if (order.empty()) {
            Window r = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, root, &r, &parent, &children, &count)) {
                order.assign(children, children + count);
                if (children) XFree(children);
            }
        }
        return order;
    }
    QImage image(Drawable d, int width, int height) {
        XImage* x = XGetImage(display, d, 0, 0, width, height, AllPlanes, ZPixmap);
        if (!x) return {};
        // Images of pixmaps carry no channel masks; the 24- and 32-bit visuals are 0xRRGGBB.
        const unsigned long red = x->red_mask ? x->red_mask : 0xff0000, green = x->green_mask ? x->green_mask : 0xff00,
                            blue = x->blue_mask ? x->blue_mask : 0xff;
        QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int px = 0; px < width; ++px) {
                const unsigned long p = XGetPixel(x, px, y);
                line[px] = qRgb((p & red) >> 16, (p & green) >> 8, p & blue);
            }
        }
        XDestroyImage(x);
        return out;
    }
};

X11Desktop::X11Desktop(const char* display, bool redirectWindows) : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display);
    if (!state_->display) throw X11Error("cannot open the X display");
    // minor goes in as the version this client supports and comes back as the server's; named
    // window pixmaps need at least 0.2.
    int event = 0, error = 0, major = 0, minor = 2;
    state_->composite = XCompositeQueryExtension(state_->display, &event, &error) &&
                        XCompositeQueryVersion(state_->display, &major, &minor) && (major > 0 || minor >= 2);
    // Every top-level window keeps its own pixmap from now on, so covered windows still give their pixels.
    if (state_->composite && redirectWindows) {
        // A refused redirect only sets the flag back to false instead of reaching Xlib's default
        // handler; capture then reads windows directly.
        ErrorScope scope(state_->display);
        XCompositeRedirectSubwindows(state_->display, DefaultRootWindow(state_->display), CompositeRedirectAutomatic);
        if (scope.failed()) state_->composite = false;
    }
}

X11Desktop::~X11Desktop() {
    if (state_->display) XCloseDisplay(state_->display);
}

bool X11Desktop::hasComposite() const { return state_->composite; }

std::vector<Monitor> X11Desktop::monitors() {
    ErrorScope scope(state_->display);
    std::vector<Monitor> out;
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(state_->display, DefaultRootWindow(state_->display), True, &count);
    for (int i = 0; info && i < count; ++i)
        out.push_back({static_cast<std::uint32_t>(i + 1), QRect(info[i].x, info[i].y, info[i].width, info[i].height),
                       info[i].primary != 0});
    if (info) XRRFreeMonitors(info);
    if (out.empty()) {
        Screen* s = DefaultScreenOfDisplay(state_->display);
        out.push_back({1, QRect(0, 0, WidthOfScreen(s), HeightOfScreen(s)), true});
    }
    return out;
}

QPoint X11Desktop::pointer() {
    ErrorScope scope(state_->display);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(state_->display, DefaultRootWindow(state_->display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

std::vector<TopLevel> X11Desktop::windows() {
    auto& s = *state_;
    ErrorScope scope(s.display);
    const Window root = DefaultRootWindow(s.display);
    const Atom normal = s.atom("_NET_WM_WINDOW_TYPE_NORMAL"), dialog = s.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    std::vector<TopLevel> out;
    for (Window w : s.stacking()) {
        // Cleared per window, so an error left by an earlier window does not drop this one.
        scope.reset();
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(s.display, w, &attributes) || attributes.map_state != IsViewable) continue;
        TopLevel top;
        top.id = static_cast<std::uint32_t>(w);
        int x = 0, y = 0;
        Window child = 0;
        // The window's origin in root coordinates; the size comes from its attributes, without the
        // border.
        XTranslateCoordinates(s.display, w, root, 0, 0, &x, &y, &child);
        top.frame = QRect(x, y, attributes.width, attributes.height);
        const auto types = s.property(w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        // Only the first listed type counts, and a window with no type is ordinary; any other
        // first type, or override-redirect, gives layer 1.
        const bool ordinary = types.empty() || types[0] == normal || types[0] == dialog;
        top.layer = (ordinary && !attributes.override_redirect) ? 0 : 1;
        s.describe(w, top);
        if (scope.failed()) continue;  // it vanished while being read
        out.push_back(std::move(top));
    }
    return out;
}

std::optional<RunningApplication> X11Desktop::frontmostApplication() {
    auto& s = *state_;
    ErrorScope scope(s.display);
    const Window root = DefaultRootWindow(s.display);
    Window front = 0;
    // A missing or zero active window falls back to the input focus; PointerRoot is treated like
    // no focus.
    if (auto active = s.property(root, "_NET_ACTIVE_WINDOW", XA_WINDOW); !active.empty()) front = active[0];
    if (front == 0) {
        int revert = 0;
        XGetInputFocus(s.display, &front, &revert);
        if (front == PointerRoot) front = 0;
    }
    // The focus may rest on a child of the application's window: the nearest window up to the top level that
    // names an application wins; without one, the client that made the focused window answers, nameless.
    std::optional<std::int32_t> owner;
    // Walks parents from the focused window up to, but not including, the root; a failed
    // XQueryTree ends the walk.
    for (Window w = front; w != 0 && w != root;) {
        scope.reset();
        TopLevel top;
        s.describe(w, top);
        if (scope.failed()) return std::nullopt;  // it closed meanwhile
        if (top.pid && !top.applicationId.empty())
            return RunningApplication{*top.pid, top.applicationId, top.name};
        // Keeps the pid of the nearest window that has one; later windows fill it only while it is
        // still empty.
        if (!owner) owner = top.pid;
        Window r = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(s.display, w, &r, &parent, &children, &count)) break;
        if (children) XFree(children);
        w = parent;
    }
    if (owner) return RunningApplication{*owner, std::nullopt, std::nullopt};
    return std::nullopt;
}

std::vector<RunningApplication> X11Desktop::runningApplications() {
    auto& s = *state_;
    ErrorScope scope(s.display);
    std::vector<RunningApplication> out;
    for (Window w : s.stacking()) {
        scope.reset();
        TopLevel top;
        s.describe(w, top);
        if (scope.failed() || !top.pid || top.applicationId.empty()) continue;
        // Deduplicated by the pair: two windows of one process with the same id give one entry,
        // while one process with two ids gives two.
        const bool known = std::any_of(out.begin(), out.end(), [&](const RunningApplication& a) {
            return a.processIdentifier == *top.pid && a.bundleIdentifier == top.applicationId;
        });
        if (!known) out.push_back({*top.pid, top.applicationId, top.name});
    }
    return out;
}

std::vector<pid_t> X11Desktop::runningProcesses(const std::string& bundleIdentifier) {
    std::vector<pid_t> out;
    for (const auto& application : runningApplications())
        if (application.bundleIdentifier == bundleIdentifier &&
            std::find(out.begin(), out.end(), application.processIdentifier) == out.end())
            out.push_back(application.processIdentifier);
    return out;
}

X11Desktop* X11Desktop::shared() {
    // Never closed: at exit the display may already be gone, and Xlib ends the process on a broken connection.
    static X11Desktop* desktop = nullptr;
    // A failed open leaves the pointer null, so the next call tries again; this desktop is opened
    // without redirection.
    if (!desktop) {
        try {
            desktop = new X11Desktop(nullptr, false);
        } catch (const X11Error&) {
            return nullptr;
        }
    }
    return desktop;
}

QImage X11Desktop::captureWindow(std::uint32_t id) {
    auto& s = *state_;
    ErrorScope scope(s.display);
    XWindowAttributes attributes{};
    // Failing attributes, or an error while reading them, mean the id no longer names a window.
    if (!XGetWindowAttributes(s.display, id, &attributes) || scope.failed())
        throw X11Error("the window is gone");
    QImage image;
    if (s.composite) {
        // The named pixmap holds the window's redirected contents; it is freed right after the
        // read, even when reading failed.
        Pixmap pixmap = XCompositeNameWindowPixmap(s.display, id);
        if (!scope.failed()) image = s.image(pixmap, attributes.width, attributes.height);
        XFreePixmap(s.display, pixmap);
    } else {
        image = s.image(id, attributes.width, attributes.height);
    }
    if (scope.failed() || image.isNull()) throw X11Error("the window's contents cannot be read");
    return image;
}

QImage X11Desktop::captureArea(const QRect& area, const std::set<std::uint32_t>& excluded) {
    auto& s = *state_;
    if (!s.composite) {
        // Only this branch opens a scope: the Composite branch calls windows() and captureWindow,
        // whose own scopes would deadlock on handlerMutex if one were held here.
        ErrorScope scope(s.display);
        // Reads from the root's origin to the area's far corner, then crops: area (100, 50, 200,
        // 100) reads 300 × 150 and copies the 200 × 100 at (100, 50).
        QImage whole = s.image(DefaultRootWindow(s.display), area.x() + area.width(), area.y() + area.height());
        scope.check("the display cannot be read");
        return whole.copy(area);
    }
    QImage out(area.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::black);
    QPainter painter(&out);
    // windows() returns bottom to top, so each later window is painted over the earlier ones.
    for (const auto& w : windows()) {
        if (excluded.count(w.id) || !w.frame.intersects(area)) continue;
        try {
            // Drawn at the frame's offset from the area: a frame at (150, 80) in an area at (100,
            // 50) goes to (50, 30); QPainter clips what falls outside.
            painter.drawImage(w.frame.topLeft() - area.topLeft(), captureWindow(w.id));
        } catch (const X11Error&) {
            // A window that closed meanwhile is simply not in the picture.
        }
    }
    return out;
}

}  // namespace platform::desktop::x11

namespace platform::desktop::x11 {

namespace {

// Qt names the WM_CLASS class after the application name; ours must be the application id so that the desktop and
// our own display capture know our windows, while the name shown to the user stays as it is.
class WindowTagger : public QObject {
public:
    // The strings are owned here because XClassHint takes non-const char pointers; they live as
    // long as the filter.
    WindowTagger(std::string instance, std::string applicationId, QObject* parent)
        : QObject(parent), instance_(std::move(instance)), applicationId_(std::move(applicationId)) {}

    // Installed on the application, the filter sees the events of every object; it always returns
    // false so Qt still handles each event.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::PlatformSurface) return false;
        if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() !=
            QPlatformSurfaceEvent::SurfaceCreated)
            return false;
        auto* window = qobject_cast<QWindow*>(object);
        if (!window || window->parent()) return false;
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        Display* display = x11 ? x11->display() : nullptr;
        if (!display) return false;
        XClassHint hint{instance_.data(), applicationId_.data()};
        XSetClassHint(display, static_cast<Window>(window->winId()), &hint);
        XFlush(display);
        return false;
    }

private:
    std::string instance_;
    std::string applicationId_;
};

}  // namespace

void tagOwnWindows(const std::string& instance, const std::string& applicationId) {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return;
    // Parented to the application, so the filter is deleted with it; each call adds one more
    // filter.
    qGuiApp->installEventFilter(new WindowTagger(instance, applicationId, qGuiApp));
}

}  // namespace platform::desktop::x11
