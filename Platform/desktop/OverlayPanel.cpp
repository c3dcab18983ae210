/*
 * Keeps a frameless tool window in step with a stored level, collection behaviour and frame given
 * in bottom-left coordinates. The frame is kept exactly as given and is converted and rounded only
 * for Qt's geometry, so frame() returns the unrounded value. Level and behaviour changes and
 * orderFrontRegardless end in applyWindowSystemHints, which does nothing while the window is
 * hidden, so hints set before the first show apply only once a later call runs.
 */
#include "Platform/desktop/OverlayPanel.hpp"

#include <cmath>

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "Platform/desktop/ScreenFrames.hpp"

namespace platform::desktop {
namespace {

QRect windowSystemRect(const Rect& frame) {
    const Rect r = screens::toWindowSystem(frame);
    return QRect(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                 static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height)));
}

// Sends an EWMH client message to the root window, as a window manager expects for a mapped window.
void sendClientMessage(Display* display, unsigned long window, const char* type, long d0, long d1, long d2) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = d0;
    event.xclient.data.l[1] = d1;
    event.xclient.data.l[2] = d2;
    event.xclient.data.l[3] = 1;  // a normal application
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

OverlayPanel::OverlayPanel(const Rect& contentRect)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), frame_(contentRect) {
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(windowSystemRect(contentRect));
}

void OverlayPanel::setLevel(int level) {
    level_ = level;
    // Only a level strictly above normal counts, so 3 keeps the window on top while 0 or any
    // negative level drops the hint.
    const bool above = level_ > normalLevel;
    // The flag is changed only when it differs, because setting it hides the window; a window that
    // was visible is shown again at once.
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) != above) {
        const bool wasVisible = isVisible();
        setWindowFlag(Qt::WindowStaysOnTopHint, above);  // hides the window while the flags change
        if (wasVisible) show();
    }
    applyWindowSystemHints();
}

void OverlayPanel::setCollectionBehavior(unsigned behavior) {
    behavior_ = behavior;
    applyWindowSystemHints();
}

void OverlayPanel::applyWindowSystemHints() {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !isVisible()) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->display() == nullptr) return;
    Display* display = x11->display();
    const unsigned long window = winId();
    const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    // Action 1 adds the above state and 0 removes it, following the stored level.
    sendClientMessage(display, window, "_NET_WM_STATE", level_ > normalLevel ? 1 : 0, static_cast<long>(above), 0);
    // All desktops is 0xFFFFFFFF; otherwise the window goes to the current desktop.
    long desktop = 0;
    if ((behavior_ & canJoinAllSpaces) != 0) {
        desktop = 0xFFFFFFFFL;
    } else {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Reads a single 32-bit item; Xlib returns format-32 data as longs, hence the unsigned
        // long read. On failure or an empty reply the window goes to desktop 0.
        if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CURRENT_DESKTOP", False),
                               0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (count == 1) desktop = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
    }
    sendClientMessage(display, window, "_NET_WM_DESKTOP", desktop, 0, 0);
    // Flushes so both messages reach the server now instead of waiting for the next request.
    XFlush(display);
}

Rect OverlayPanel::frame() const { return frame_; }

void OverlayPanel::setFrame(const Rect& frame, bool display) {
    frame_ = frame;
    setGeometry(windowSystemRect(frame));
    if (display) repaint();
}

void OverlayPanel::setFrameTopLeftPoint(Point point) {
    // The origin lies at the bottom, so a top-left point of (100, 800) with height 200 gives an
    // origin of (100, 600); size stays the same and no repaint is forced.
    setFrame({point.x, point.y - frame_.height, frame_.width, frame_.height}, false);
}

void OverlayPanel::orderFrontRegardless() {
    // Counts every call, even when the window was already shown.
    ++orderFrontCount_;
    if (!isVisible()) show();
    raise();
    applyWindowSystemHints();
}

void OverlayPanel::invalidateShadow() { update(); }

}  // namespace platform::desktop
