#include "tests/support/shortcut/ShortcutFixtures.hpp"

#include <csignal>
#include <thread>

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvane::testing {

namespace {
constexpr KeySym kFunctionKeysym = 0x100811D0;  // XF86Fn
}

PrivateXServer::PrivateXServer() {
    // Display numbers are chosen here, away from 0: servers of other sessions may share the abstract socket
    // namespace, where a number already taken makes our server unreachable. A number that answers is taken.
    // Each server of this process takes a new number: a number just given up may still be held for a moment.
    static int made = 0;
    const int base = 200 + static_cast<int>(getpid() % 600) + 7 * made++;
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
        const std::string name = ":" + std::to_string(200 + (base - 200 + attempt * 37) % 600);
        if (Display* taken = XOpenDisplay(name.c_str())) {
            XCloseDisplay(taken);
            continue;
        }
        start(name);
    }
}

void PrivateXServer::start(const std::string& name) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset",
               "+extension", "RECORD", "+extension", "XTEST", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return;
    // Ready once it answers; a server that exits gave up (the number is in use).
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        if (Display* probe = XOpenDisplay(name.c_str())) {
            XCloseDisplay(probe);
            pid_ = pid;
            display_ = name;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

PrivateXServer::~PrivateXServer() { stop(); }

void PrivateXServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

KeyPresser::KeyPresser(const std::string& display) {
    // A loaded machine may refuse the first connections for a moment after the server announced itself.
    for (int attempt = 0; attempt < 50 && display_ == nullptr; ++attempt) {
        display_ = XOpenDisplay(display.c_str());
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
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) release(*it);
}

unsigned KeyPresser::addFunctionKeyOnMod3() {
    int low = 0;
    int high = 0;
    XDisplayKeycodes(display_, &low, &high);
    int perCode = 0;
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(low), high - low + 1, &perCode);
    unsigned spare = 0;
    for (int code = high; code >= low && spare == 0; --code) {
        bool empty = true;
        for (int level = 0; level < perCode; ++level)
            if (symbols[(code - low) * perCode + level] != NoSymbol) empty = false;
        if (empty) spare = static_cast<unsigned>(code);
    }
    XFree(symbols);
    if (spare == 0) return 0;
    KeySym fn = kFunctionKeysym;
    XChangeKeyboardMapping(display_, static_cast<int>(spare), 1, &fn, 1);
    XModifierKeymap* map = XGetModifierMapping(display_);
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
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace corvane::testing
