/*
 * Drives a private X server from the test's side. KeyPresser opens its own client connection and
 * sends key events through XTest, each followed by XSync so the server has handled it before the
 * call returns. It can also map a spare key code to a keysym and add it to a modifier.
 * runEventsUntil pumps the Qt event loop so the application sees the results.
 */
#include "tests/support/shortcut/ShortcutFixtures.hpp"

#include <thread>

#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvane::testing {

namespace {
constexpr KeySym kFunctionKeysym = 0x100811D0;  // XF86Fn
}

KeyPresser::KeyPresser(const PrivateXServer& server) {
    if (!server.running()) return;
    // A loaded machine may refuse the first connections for a moment after the server announced itself.
    for (int attempt = 0; attempt < 50 && display_ == nullptr; ++attempt) {
        display_ = XOpenDisplay(server.display().c_str());
        if (display_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

KeyPresser::~KeyPresser() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

unsigned KeyPresser::keycode(unsigned long keysym) const { return XKeysymToKeycode(display_, keysym); }

void KeyPresser::press(unsigned long keysym) {
    XTestFakeKeyEvent(display_, keycode(keysym), True, CurrentTime);
    XSync(display_, False);
}

void KeyPresser::release(unsigned long keysym) {
    XTestFakeKeyEvent(display_, keycode(keysym), False, CurrentTime);
    XSync(display_, False);
}

void KeyPresser::chord(const std::vector<unsigned long>& modifiers, unsigned long keysym) {
    for (const auto modifier : modifiers) press(modifier);
    press(keysym);
    release(keysym);
    // Modifiers are released in reverse order of pressing: {Control, Shift} releases Shift first.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) release(*it);
}

unsigned KeyPresser::addFunctionKeyOnMod3() {
    int low = 0;
    int high = 0;
    XDisplayKeycodes(display_, &low, &high);
    int perCode = 0;
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(low), high - low + 1, &perCode);
    unsigned spare = 0;
    // Scans from the highest key code down and takes the first code with NoSymbol at every level;
    // 0 means no code is free.
    for (int code = high; code >= low && spare == 0; --code) {
        bool empty = true;
        for (int level = 0; level < perCode; ++level)
            if (symbols[(code - low) * perCode + level] != NoSymbol) empty = false;
        if (empty) spare = static_cast<unsigned>(code);
    }
    XFree(symbols);
    if (spare == 0) return 0;
    KeySym fn = kFunctionKeysym;
    // Binds the single keysym to that one code, one symbol per code.
    XChangeKeyboardMapping(display_, static_cast<int>(spare), 1, &fn, 1);
    XModifierKeymap* map = XGetModifierMapping(display_);
    // XInsertModifiermapEntry may hand back a different map, so the result replaces the pointer
    // before it is set and freed.
    map = XInsertModifiermapEntry(map, static_cast<KeyCode>(spare), Mod3MapIndex);
    // The server refuses a new map while a key of it is down ("busy"); nothing is held here.
    XSetModifierMapping(display_, map);
    XFreeModifiermap(map);
    XSync(display_, False);
    return spare;
}

bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Each round handles up to 20 ms of events, then sleeps 2 ms. `done` is checked before the
        // deadline, so a condition already true returns true even with a zero limit.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace corvane::testing
