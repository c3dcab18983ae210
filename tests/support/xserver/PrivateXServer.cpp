/*
 * Starts a private Xvfb for each PrivateXServer. The constructor makes a temporary folder, then
 * calls attempt() with random display numbers until one succeeds or options.attempts runs out.
 * Each attempt writes an authority file holding one random cookie, then forks and execs Xvfb with
 * -displayfd pointed at a pipe. It waits for Xvfb to announce its number and then for an XCB
 * client with that cookie to connect. pid_ marks a live server: stop() and the destructor kill and
 * reap it, and the destructor also removes the folder. XEnvironmentScope saves DISPLAY and
 * XAUTHORITY, points them at a running server, and sets back or unsets them when it ends.
 */
#include "tests/support/xserver/PrivateXServer.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Appends the low 16 bits of value as two bytes, high byte first. For example, 0x0102 gives 0x01
// then 0x02, the big-endian length format of Xauthority entries.
void put16(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}
// Writes a length-prefixed field: a 16-bit length, then the bytes, so an empty field is just two
// zero bytes.
void putField(std::string& out, const std::string& field) {
    put16(out, field.size());
    out += field;
}

// Keeps at most the last 400 characters of the log so a failure message stays short; a
// 1000-character log yields characters 600 to 999.
std::string tail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 400 ? all.substr(all.size() - 400) : all;
}

}  // namespace

PrivateXServer::PrivateXServer() : PrivateXServer(Options{}) {}

// Makes the folder under TMPDIR when it is set and non-empty, else under /tmp. If the folder
// cannot be made, or every attempt fails, failure_ says why and running() stays false.
PrivateXServer::PrivateXServer(Options options) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-xvfb-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) {
        failure_ = "cannot make a temporary folder";
        return;
    }
    directory_ = pattern;
    std::random_device seed;
    std::mt19937 random(seed());
    // High numbers, away from the ones servers pick for themselves from 0 upwards.
    std::uniform_int_distribution<int> numbers(100, 9999);
    // Stops at the first attempt that leaves pid_ set; a failed attempt has already stopped its
    // server and put pid_ back to -1.
    for (int i = 0; i < options.attempts && !running(); ++i) {
        int number = numbers(random);
        while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) number = numbers(random);
        // The result is not needed here, because running() decides whether the loop goes on.
        attempt(number, options);
    }
}

PrivateXServer::~PrivateXServer() {
    stop();
    // directory_ stays empty when mkdtemp failed, so nothing is removed then. Removal errors go
    // into an error_code so the destructor does not throw.
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

// Waiting after SIGTERM reaps the child so no zombie is left. With no server it only keeps pid_ at
// -1, so calling it twice is harmless.
void PrivateXServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// Overwrites both variables even when nothing runs (then with empty strings), which is why
// XEnvironmentScope calls this only for a running server.
void PrivateXServer::exportEnvironment() const {
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("XAUTHORITY", authority_.c_str(), 1);
}

// Returns true only after Xvfb announced this exact number and accepted a connection with the
// cookie; only then are display_ and authority_ set. On every false return, any child started here
// has been stopped.
bool PrivateXServer::attempt(int number, const Options& options) {
    const std::string numberText = std::to_string(number);
    const std::string display = ":" + numberText;
    const std::string authority = directory_ + "/authority-" + numberText;
    const std::string log = directory_ + "/xvfb-" + numberText + ".log";

    // One MIT-MAGIC-COOKIE-1 entry for any address of this display number.
    std::array<unsigned char, 16> cookie{};
    std::random_device seed;
    for (auto& byte : cookie) byte = static_cast<unsigned char>(seed() & 0xff);
    const std::string cookieText(cookie.begin(), cookie.end());
    const std::string protocol = "MIT-MAGIC-COOKIE-1";
    {
        std::string entry;
        // FamilyWild, an empty address, the display number as text, the protocol name and the 16
        // raw cookie bytes together make one Xauthority entry.
        put16(entry, 0xffff);  // FamilyWild
        putField(entry, "");
        putField(entry, numberText);
        putField(entry, protocol);
        putField(entry, cookieText);
        std::ofstream out(authority, std::ios::binary);
        out << entry;
        if (!out) {
            failure_ = "cannot write " + authority;
            return false;
        }
    }

    int fds[2];
    // O_CLOEXEC keeps both ends out of Xvfb; the child passes it a dup of the write end instead,
    // so exec leaves just that one descriptor open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "cannot make a pipe";
        return false;
    }
    // Taken before fork so the child can tell whether its parent died before the death signal was
    // armed.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        failure_ = "cannot fork";
        return false;
    }
    if (child == 0) {
        // The server goes with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent exited before PR_SET_PDEATHSIG took effect, no signal would ever arrive,
        // so the child quits instead.
        if (getppid() != parent) _exit(127);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        const int announce = dup(fds[1]);  // without close-on-exec
        const std::string fd = std::to_string(announce);
        const std::string screen =
            std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
        execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-auth", authority.c_str(), "-screen",
               "0", screen.c_str(), "-nolisten", "tcp", "-noreset", "+extension", "Composite", "+extension", "RANDR",
               "+extension", "RECORD", "+extension", "XTEST", static_cast<char*>(nullptr));
        // Reached only when exec did not replace the process.
        _exit(127);
    }
    // The parent's write end must be closed so that, once Xvfb exits, reading the pipe hits end of
    // file instead of blocking.
    close(fds[1]);
    pid_ = child;

    const auto deadline = Clock::now() + std::chrono::duration<double>(options.readySeconds);
    const auto fail = [&](const std::string& why) {
        close(fds[0]);
        stop();
        failure_ = "Xvfb " + display + ": " + why + "; its log: " + tail(log);
        return false;
    };

    // The server writes its number once it listens; end of file means it exited.
    std::string announced;
    while (announced.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("no display number announced in time");
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) return fail("it exited before it was ready");
        announced.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // stoi reads the leading digits, so an announcement of "123\n" gives 123.
    if (std::stoi(announced) != number) {
        const int got = std::stoi(announced);
        stop();
        failure_ = "Xvfb announced :" + std::to_string(got) + " instead of " + display;
        return false;
    }

    // Ready only once a client with our cookie gets in.
    xcb_auth_info_t auth{static_cast<int>(protocol.size()), const_cast<char*>(protocol.data()),
                         static_cast<int>(cookieText.size()), const_cast<char*>(cookieText.data())};
    // Polls every 50 ms. Each round first reaps a server that has died, so stop() is never sent a
    // pid that is already gone.
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            pid_ = -1;
            failure_ = "Xvfb " + display + " exited after announcing itself; its log: " + tail(log);
            return false;
        }
        xcb_connection_t* connection = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
        // A failed connection still comes back as an object, so only has_error tells success, and
        // the object is freed either way.
        const bool connected = connection && xcb_connection_has_error(connection) == 0;
        if (connection) xcb_disconnect(connection);
        if (connected) break;
        if (Clock::now() > deadline) {
            stop();
            failure_ = "Xvfb " + display + " accepts no connection; its log: " + tail(log);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    display_ = display;
    authority_ = authority;
    // Clears any message left by an earlier attempt, since failure() must be empty while running.
    failure_.clear();
    return true;
}

namespace {
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}
// Sets the variable back to its saved value, or removes it if it was unset before.
void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}
}  // namespace

// Saves both variables before exportEnvironment overwrites them, so the destructor can put them
// back.
XEnvironmentScope::XEnvironmentScope(const PrivateXServer& server)
    : display_(variable("DISPLAY")), authority_(variable("XAUTHORITY")) {
    if (server.running()) server.exportEnvironment();
}

XEnvironmentScope::~XEnvironmentScope() {
    restore("DISPLAY", display_);
    restore("XAUTHORITY", authority_);
}

}  // namespace corvane::testing
