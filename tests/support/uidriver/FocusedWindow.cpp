/*
 * Manages focus on the X display in two ways. A child program is spawned and the desktop is polled
 * until its pid is frontmost, or a widget of this process is shown and polled until this pid is
 * frontmost. processUntil pumps Qt events between polls, so mapping and activation requests are
 * delivered while the code waits.
 */
#include "tests/support/uidriver/FocusedWindow.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QWidget>
#include <QWindow>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/desktop/X11Desktop.hpp"

// posix_spawn gets this process's environment, so the child sees the same DISPLAY.
extern char** environ;

namespace corvane::testing {

namespace {

/// Runs the event loop in short turns until `done` holds or ten seconds passed.
bool processUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        // Each turn handles events for up to 20 ms and then sleeps 10 ms, so the 10 s limit is
        // checked about every 30 ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

std::optional<std::int32_t> frontmostProcess() {
    auto* desktop = platform::desktop::x11::X11Desktop::shared();
    // Without an X desktop the result is none, so every wait for a pid times out as false.
    if (!desktop) return std::nullopt;
    const auto front = desktop->frontmostApplication();
    if (!front) return std::nullopt;
    return front->processIdentifier;
}

FocusedWindow::FocusedWindow(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        // With pid -1 the destructor sends no signal, and inFront_ stays false.
        pid_ = -1;
        return;
    }
    // If the child is not in front within 10 s it keeps running, and the destructor still stops
    // it.
    inFront_ = processUntil([this] { return frontmostProcess() == pid_; });
}

FocusedWindow::~FocusedWindow() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // waitpid reaps the child, so no zombie is left after SIGTERM.
    waitpid(pid_, &status, 0);
}

std::shared_ptr<QWidget> takeFocus(bool& inFront) {
    auto window = std::make_shared<QWidget>();
    window->setWindowTitle(QStringLiteral("Focus taker"));
    window->resize(200, 100);
    window->show();
    // Activation waits for a mapped window, so the code waits for exposure first; a timeout here
    // is ignored.
    processUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    window->activateWindow();
    inFront = processUntil([] { return frontmostProcess() == static_cast<std::int32_t>(getpid()); });
    return window;
}

}  // namespace corvane::testing
