/*
 * Runs two private dbus-daemon instances in a fresh temporary folder, one at the session address
 * and one used as the system bus, plus a Python fake that is given both addresses and the log
 * path. The constructor waits for both sockets and for the fake's "ready" line, then sets the bus
 * address variables, so clients created later in this process, and children spawned with its
 * environ, reach these buses. Tests read the log as one JSON object per line with calls or
 * waitFor, empty it with clearCalls, and steer the fake through callFake. shared keeps one
 * instance until exit, when the destructor stops the children in reverse order and removes the
 * folder.
 */
#include "tests/support/dbus/PrivateBuses.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {
namespace {
// The fake script is found under the source tree given at build time.
const std::string kFakeScript = std::string(CORVANE_TEST_SOURCE_DIR) + "/tests/support/dbus/awake_services_fake.py";

// posix_spawn does not search PATH, so arguments[0] must be a full path; children receive this
// process's current environ.
pid_t spawn(const std::vector<std::string>& arguments, int stdoutFd = -1) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    // A stdoutFd of -1 leaves the child's standard output as this process's.
    const int status = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::runtime_error("cannot start " + arguments[0]);
    return pid;
}

// Polls for up to 300 × 10 ms, about 3 s, for the daemon to create its socket file.
bool waitForSocket(const std::string& path) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
}  // namespace

PrivateBuses::PrivateBuses() {
    char pattern[] = "/tmp/corvane-buses-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place with a unique folder name.
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make the bus directory");
    directory_ = pattern;
    logPath_ = directory_ + "/calls.jsonl";
    // Creates an empty log up front, so calls finds the file even before the fake writes to it.
    std::ofstream(logPath_).close();
    const std::string sessionPath = directory_ + "/session";
    const std::string systemPath = directory_ + "/system";
    sessionAddress_ = "unix:path=" + sessionPath;
    systemAddress_ = "unix:path=" + systemPath;
    pids_.push_back(spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + sessionAddress_}));
    // Both daemons use the session configuration; only the socket address differs.
    pids_.push_back(spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + systemAddress_}));
    if (!waitForSocket(sessionPath) || !waitForSocket(systemPath)) throw std::runtime_error("the buses did not start");

    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pids_.push_back(spawn({"/usr/bin/python3", kFakeScript, sessionAddress_, systemAddress_, logPath_}, ready[1]));
    ::close(ready[1]);
    pollfd readable{ready[0], POLLIN, 0};
    char buffer[16] = {};
    // Waits up to 10 s and reads at most 15 bytes, so buffer always stays NUL-terminated.
    const bool started = ::poll(&readable, 1, 10000) == 1 && ::read(ready[0], buffer, sizeof buffer - 1) > 0;
    ::close(ready[0]);
    // The fake counts as started only if its output begins with "ready".
    if (!started || std::string(buffer).rfind("ready", 0) != 0) throw std::runtime_error("the bus fake did not start");

    ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress_.c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemAddress_.c_str(), 1);
}

PrivateBuses::~PrivateBuses() {
    // Reverse order stops the fake before the daemons it is connected to; waitpid reaps each
    // child.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        ::waitpid(*it, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

PrivateBuses& PrivateBuses::shared() {
    // A function-local static: built on first use and destroyed at program exit.
    static PrivateBuses buses;
    return buses;
}

std::vector<nlohmann::json> PrivateBuses::calls() const {
    std::vector<nlohmann::json> result;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) {
        // Empty lines are skipped; every other line must parse as JSON or parse throws.
        if (!line.empty()) result.push_back(nlohmann::json::parse(line));
    }
    return result;
}

// Truncating the file empties the log; calls after this see only new entries.
void PrivateBuses::clearCalls() { std::ofstream(logPath_, std::ios::trunc).close(); }

bool PrivateBuses::waitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                           std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The check runs before the deadline test, so a limit of 0 still checks the log once.
        if (done(calls())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PrivateBuses::callFake(const std::string& method, bool value) {
    // dbus-send's reply is printed to /dev/null, so only its exit status is used.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn({"/usr/bin/dbus-send", "--bus=" + systemAddress_, "--print-reply", "--dest=org.freedesktop.login1",
                             "/org/freedesktop/login1", "test.Fake." + method, std::string("boolean:") + (value ? "true" : "false")},
                            quiet);
    ::close(quiet);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A non-zero exit or death by a signal means the fake did not accept the call.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the bus fake refused " + method);
}

void PrivateBuses::refuseSleepInhibitor(bool refuse) { callFake("SetRefuse", refuse); }
void PrivateBuses::emitPrepareForSleep(bool start) { callFake("EmitPrepareForSleep", start); }

}  // namespace corvane::testing
