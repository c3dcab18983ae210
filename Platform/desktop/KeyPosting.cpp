#include "Platform/desktop/KeyPosting.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform::desktop::keys {

namespace {

KeySym keysym(int virtualKey) {
    switch (virtualKey) {
        case virtualKeyA: return XK_a;
        case virtualKeyV: return XK_v;
        case virtualKeyDelete: return XK_BackSpace;
        default: return NoSymbol;
    }
}

}  // namespace

bool post(int virtualKey, bool command) {
    const KeySym symbol = keysym(virtualKey);
    if (symbol == NoSymbol) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    bool posted = false;
    if (XTestQueryExtension(display, &event, &error, &major, &minor)) {
        const KeyCode key = XKeysymToKeycode(display, symbol);
        const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
        if (key != 0 && (!command || control != 0)) {
            if (command) XTestFakeKeyEvent(display, control, True, CurrentTime);
            XTestFakeKeyEvent(display, key, True, CurrentTime);
            XTestFakeKeyEvent(display, key, False, CurrentTime);
            if (command) XTestFakeKeyEvent(display, control, False, CurrentTime);
            XSync(display, False);
            posted = true;
        }
    }
    XCloseDisplay(display);
    return posted;
}

}  // namespace platform::desktop::keys
