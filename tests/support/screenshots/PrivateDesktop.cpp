/*
 * Keeps one private X server and one application object for the whole test process in file-local
 * state. Both are created together on the first successful start and torn down application first.
 * focusWindow opens its own connection through DISPLAY, which the start points at the private
 * server.
 */
#include "tests/support/screenshots/PrivateDesktop.hpp"

#include <cstdlib>
#include <memory>

#include "Platform/desktop/Application.hpp"

#include <X11/Xlib.h>

namespace corvane::testing {

namespace {
// The argument count, array and program string live at file scope, so they outlive the application
// object built from them; argv ends in a null entry.
std::unique_ptr<PrivateXServer> desktopServer;
std::unique_ptr<platform::desktop::Application> desktopApplication;
int desktopArgc = 1;
std::string desktopProgram;
char* desktopArgv[2] = {nullptr, nullptr};
}  // namespace

PrivateXServer* startPrivateDesktop(const char* program, std::string& failure) {
    // A later call returns the existing server and ignores `program`. A failed start leaves no
    // server, so the next call tries again.
    if (!desktopServer) {
        desktopServer = std::make_unique<PrivateXServer>();
        if (!desktopServer->running()) {
            failure = desktopServer->failure();
            desktopServer.reset();
            return nullptr;
        }
        // The environment is set before the application is made, so the application connects to
        // the private display over xcb.
        desktopServer->exportEnvironment();
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        desktopProgram = program;
        desktopArgv[0] = desktopProgram.data();
        desktopApplication = std::make_unique<platform::desktop::Application>(desktopArgc, desktopArgv);
    }
    return desktopServer.get();
}

void stopPrivateDesktop() {
    desktopApplication.reset();
    desktopServer.reset();
}

bool focusWindow(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XSetInputFocus(display, window, RevertToNone, CurrentTime);
    // XSync waits until the server has handled the focus request before the connection is closed.
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace corvane::testing
