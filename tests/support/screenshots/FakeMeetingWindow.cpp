/*
 * Runs the fake meeting application as a child process and waits for it to report its window id.
 * The constructor forks and execs the program named by the environment. It then reads the
 * program's standard output through a pipe until the first full line arrives or 20 s pass, and
 * parses the id from that line. Any failure leaves a reason in failure_ and running() false. stop,
 * which the destructor also runs, terminates and reaps the child and can be called more than once.
 */
#include "tests/support/screenshots/FakeMeetingWindow.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::testing {

FakeMeetingWindow::FakeMeetingWindow(const std::string& geometry, const std::string& name, const std::string& id) {
    const char* program = std::getenv("CORVANE_FAKE_MEETING_APP");
    if (!program || !*program) {
        failure_ = "CORVANE_FAKE_MEETING_APP names no program";
        return;
    }
    std::vector<std::string> arguments{program, "--window", geometry, "--name", name};
    if (!id.empty()) arguments.insert(arguments.end(), {"--id", id});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "cannot make a pipe";
        return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl would never deliver the death signal, so the child
        // checks getppid and exits instead.
        if (getppid() != parent) _exit(127);
        dup2(fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        // execv uses the path as given, with no PATH search. A failed exec exits with 127, which
        // prints no line, so the constructor reports that no window came.
        execv(program, argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        failure_ = "cannot fork";
        return;
    }
    // Its first line, "window 0x<id>", comes once the window is mapped.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each poll waits only for the time left. A read of 0 (standard output closed) or an error
    // ends the wait with whatever text has arrived.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) < 0) break;
        char buffer[64];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // The id is read as hexadecimal after the nine-character prefix, so "window 0x3a00004\n" gives
    // 0x3a00004; any other line leaves window_ at 0.
    if (line.rfind("window 0x", 0) == 0) window_ = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 9, nullptr, 16));
    if (window_ == 0) {
        failure_ = "the fake meeting application reported no window (\"" + line + "\")";
        // The child is stopped here so that one which never reported a window is not left running.
        stop();
    }
}

FakeMeetingWindow::~FakeMeetingWindow() { stop(); }

void FakeMeetingWindow::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // waitpid blocks until the child is reaped. Setting pid_ to -1 afterwards makes a second
        // call do nothing.
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

}  // namespace corvane::testing
