/*
 * Launches the recorder as a child process through posix_spawn. Its standard input is a pipe, and
 * its standard output is a pipe or a pseudo-terminal. Its environment points storage and the XDG
 * folders into a scratch work folder. Commands go out as one JSON line each through sendRaw.
 * fillBuffer accumulates output in pending_, and nextLine cuts it into lines; nextEvent and
 * remainingLines build on nextLine, which may skip model preparation reports. waitForExit collects
 * the exit status once and caches it in status_, and the destructor reads that cache to decide
 * whether the child still needs killing. Alerts are exchanged through files in the alerts folder.
 * ForeignLock and waitUntilLockedElsewhere hold and detect an flock from another process.
 */
#include "tests/host/HostHarness.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"

// The parent's own environment, read by composeEnvironment and handed unchanged to flock(1).
extern char** environ;

namespace corvane::host {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Appends strerror(errno), so callers whose failing call returns its error code, such as
// posix_spawn, must store that code in errno first.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Copies the current environment into a map sorted by name and applies the overrides, where no
// value removes the variable. It then flattens the result to "NAME=value" strings. Entries without
// '=' are dropped, and for a name that appears twice the later entry wins.
std::vector<std::string> composeEnvironment(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> flat;
    for (const auto& [name, value] : variables) flat.push_back(name + "=" + value);
    return flat;
}

// Clamped at 0 so that a passed deadline makes poll check once without waiting, instead of
// receiving a negative timeout, which waits forever.
int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// An empty CORVANE_RECORDER counts as unset. Otherwise the compiled-in path is used, and the bare
// name only when none was compiled in.
fs::path RecorderProcess::program() {
    if (auto path = platform::env::get("CORVANE_RECORDER"); path && !path->empty()) return *path;
#ifdef CORVANE_RECORDER_PATH
    return CORVANE_RECORDER_PATH;
#else
    return "corvane-recorder";
#endif
}

RecorderProcess::RecorderProcess(LaunchOptions options) : launchReports_(options.launchReports) {
    work_ = platform::fs::makeTemporaryDirectory("corvane-host");
    // A storage root given by the caller is used as it is and is not created here; only the fresh
    // one under work_ is created.
    storage_ = options.storage.value_or(work_ / "storage");
    alerts_ = work_ / "alerts";
    fs::create_directories(alerts_);
    if (!options.storage) fs::create_directories(storage_);
    if (options.createStorageTmp) fs::create_directories(storage_ / "tmp");
    fs::create_directories(work_ / "runtime");
    // The runtime folder is made owner-only, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    fs::permissions(work_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    // CORVANE_PORTABLE is removed so that an inherited value cannot redirect the recorder.
    // QT_QPA_PLATFORM keeps the parent's value, or falls back to offscreen.
    std::map<std::string, std::optional<std::string>> environment = {
        {"CORVANE_STORAGE", storage_.string()},
        {"XDG_CONFIG_HOME", (work_ / "config").string()},
        {"XDG_DATA_HOME", (work_ / "data").string()},
        {"XDG_CACHE_HOME", (work_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (work_ / "runtime").string()},
        {"CORVANE_PORTABLE", std::nullopt},
        {"QT_QPA_PLATFORM", platform::env::get("QT_QPA_PLATFORM").value_or("offscreen")},
    };
    // No value removes the variable, so a flag that is off is also off when the parent environment
    // sets it.
    environment["CORVANE_PIPE"] = options.pipeFlag ? std::optional<std::string>("1") : std::nullopt;
    environment["CORVANE_TEST_ALERTS"] =
        options.scriptedAlerts ? std::optional<std::string>(alerts_.string()) : std::nullopt;
    // The caller's variables are applied last and override the harness's own.
    for (const auto& [name, value] : options.environment) environment[name] = value;

    // fromChild starts at -1 because the terminal branch fills only its read end.
    int toChild[2], fromChild[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0) fail("pipe");
    int childOutput = -1;
    if (options.stdoutOnTerminal) {
        int master = -1, slave = -1;
        // The harness reads the master side, and the slave side becomes the child's standard
        // output. Both are close-on-exec; dup2 onto descriptor 1 clears that flag for the child's
        // copy only.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        fromChild[0] = master;
        childOutput = slave;
    } else {
        if (::pipe2(fromChild, O_CLOEXEC) != 0) fail("pipe");
        childOutput = fromChild[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOutput, STDOUT_FILENO);

    const std::string path = options.program.value_or(program()).string();
    std::vector<std::string> argumentTexts{path};
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // argv points into argumentTexts, and envp into envTexts, so both vectors must stay alive and
    // unchanged until posix_spawn returns.
    for (auto& a : argumentTexts) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envTexts = composeEnvironment(environment);
    std::vector<char*> envp;
    for (auto& e : envTexts) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // posix_spawn returns its error number instead of setting errno.
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(childOutput);
    // The child's pipe ends were closed just above, even on failure. The parent must not hold a
    // writer on the output, or reads would never see end of output after the child exits.
    if (spawned != 0) {
        errno = spawned;
        fail("cannot start " + path);
    }
    input_ = toChild[1];
    output_ = fromChild[0];
}

// Input is closed first. The child is killed and reaped only when waitForExit has not already
// collected it, which also leaves no zombie behind.
RecorderProcess::~RecorderProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int ignored;
        ::waitpid(pid_, &ignored, 0);
    }
    if (output_ >= 0) ::close(output_);
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

// Ignoring SIGPIPE is set up once, process-wide, by the static initializer. A write to a closed
// pipe then fails with EPIPE and this returns false. Partial writes are resumed, and EINTR
// retries.
bool RecorderProcess::sendRaw(std::string_view bytes) {
    // The recorder may stop reading (it exited): that must fail the write, not kill the test.
    static const bool ignoring = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoring;
    while (!bytes.empty()) {
        const ssize_t written = ::write(input_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // A zero-byte write also ends the loop, so it cannot spin without progress.
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// dump() without indentation puts the whole object on one line, so the added line feed frames
// exactly one command. The write's result is not checked here.
void RecorderProcess::send(const nlohmann::json& command) { sendRaw(command.dump() + "\n"); }

// Safe to call twice: the descriptor is set to -1 after closing.
void RecorderProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

// Once output has ended, this never polls again. A timeout or poll error returns false without
// marking the end, so a later call can still read. One read may hold several lines, or only part
// of one.
bool RecorderProcess::fillBuffer(Clock::time_point deadline) {
    if (outputEnded_) return false;
    pollfd waiter{output_, POLLIN, 0};
    const int ready = ::poll(&waiter, 1, remainingMilliseconds(deadline));
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got <= 0) {
        // End of output; a terminal reports it as EIO once the last writer has gone.
        outputEnded_ = true;
        return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

namespace {
// A line that does not parse as a JSON object is never treated as a report, so it passes through
// to the caller.
bool isLaunchReport(const std::string& line) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) return false;
    const std::string name = event.value("event", "");
    return name == "model-stage" || name == "ready" ||
           (name == "status" && event.value("code", "") == "models-unavailable");
}
}  // namespace

// Complete lines already buffered are returned before any new read. Skipped reports do not extend
// the deadline. For example, pending "a\r\nb" returns "a" and keeps "b" until its line feed
// arrives. A final line with no line feed is never returned.
std::optional<std::string> RecorderProcess::nextLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();  // a terminal turns "\n" into "\r\n"
            if (!launchReports_ && isLaunchReport(line)) continue;
            return line;
        }
        if (!fillBuffer(deadline)) return std::nullopt;
    }
}

// Parsing without exceptions marks bad input as discarded. That case is turned into a thrown error
// so the test stops; an empty line counts as bad input too.
std::optional<nlohmann::json> RecorderProcess::nextEvent(std::chrono::milliseconds timeout) {
    auto line = nextLine(timeout);
    if (!line) return std::nullopt;
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (event.is_discarded()) throw std::runtime_error("recorder wrote a line that is not JSON: " + *line);
    return event;
}

// One deadline covers all reads. Collection stops at the first timeout or at end of output.
std::vector<std::string> RecorderProcess::remainingLines(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + timeout;
    while (auto line = nextLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
        lines.push_back(*line);
    return lines;
}

// The status is cached because waitpid can collect a child only once. A signal death maps to 128
// plus the signal number, so SIGKILL (9) gives 137. A timeout of 0 checks exactly once; otherwise
// the check repeats every 5 ms.
std::optional<int> RecorderProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool RecorderProcess::running() { return !waitForExit(std::chrono::milliseconds(0)).has_value(); }

// Appends one title per line, so answers queue up across calls in order.
void RecorderProcess::answerAlerts(const std::vector<std::string>& buttonTitles) {
    std::ofstream answers(alerts_ / "answers", std::ios::app | std::ios::binary);
    for (const auto& title : buttonTitles) answers << title << '\n';
}

// Rereads the whole log on each call. Lines that do not parse, such as one still being written,
// are skipped, and a missing log gives an empty list.
std::vector<nlohmann::json> RecorderProcess::shownAlerts() const {
    std::vector<nlohmann::json> shown;
    std::ifstream log(alerts_ / "shown.jsonl", std::ios::binary);
    for (std::string line; std::getline(log, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) shown.push_back(std::move(record));
    }
    return shown;
}

// Retries while the file is missing or does not yet parse, such as while it is being written.
std::optional<nlohmann::json> RecorderProcess::waitForOpenAlert(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto text = platform::fs::tryReadFile(alerts_ / "open.json")) {
            auto record = nlohmann::json::parse(*text, nullptr, false);
            if (!record.is_discarded()) return record;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool RecorderProcess::waitForAlerts(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (shownAlerts().size() < count) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The constructor returns only after the lock is visibly held, so a test can rely on it at once.
// cat ends when stdinWrite_ closes, and then flock(1) releases the lock.
ForeignLock::ForeignLock(const fs::path& file) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // flock -o: the lock stays with flock(1) itself; "cat" keeps it alive until our end of the pipe closes.
    std::string program = "flock", option = "-o", path = file.string(), command = "cat";
    char* argv[] = {program.data(), option.data(), path.data(), command.data(), nullptr};
    // posix_spawnp looks flock up on PATH.
    const int spawned = ::posix_spawnp(&pid_, "flock", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
        errno = spawned;
        fail("cannot start flock(1)");
    }
    stdinWrite_ = in[1];
    if (!waitUntilLockedElsewhere(file)) throw std::runtime_error("flock(1) did not take " + file.string());
}

// Opens the file afresh on each attempt, and a file that does not exist counts as not yet locked.
// When our own attempt succeeds, closing the descriptor releases the lock again. flock locks
// belong to open file descriptions, so a lock held through another descriptor of this same process
// also counts.
bool waitUntilLockedElsewhere(const fs::path& file, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Our own non-blocking attempt fails exactly while someone else holds the lock.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
            if (held) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Closing the write end gives cat end of input. waitpid then blocks until flock(1) has exited, so
// the lock is released when this returns.
ForeignLock::~ForeignLock() {
    if (stdinWrite_ >= 0) ::close(stdinWrite_);
    if (pid_ > 0) {
        int ignored;
        ::waitpid(pid_, &ignored, 0);
    }
}

// Surrounding spaces and tabs, and a trailing carriage return, are trimmed. "start id=3 name=Demo"
// gives {"command":"start","id":3,"name":"Demo"}. A word with no '=', or with nothing before it,
// rejects the whole line. Words are split on whitespace, so a quoted value cannot contain spaces.
std::optional<nlohmann::json> commandFromTypedLine(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    if (line.front() == '{') {
        auto object = nlohmann::json::parse(line, nullptr, false);
        if (!object.is_object()) return std::nullopt;
        return object;
    }
    std::istringstream words{std::string(line)};
    std::string name;
    words >> name;
    nlohmann::json command = {{"command", name}};
    for (std::string pair; words >> pair;) {
        const auto equals = pair.find('=');
        if (equals == std::string::npos || equals == 0) return std::nullopt;
        const std::string key = pair.substr(0, equals), text = pair.substr(equals + 1);
        auto value = nlohmann::json::parse(text, nullptr, false);
        // "3" becomes a number, "true" a boolean and "\"x\"" the string x. Text that does not
        // parse, such as "abc" or an empty value, is kept as a string.
        command[key] = value.is_discarded() ? nlohmann::json(text) : value;
    }
    return command;
}

}  // namespace corvane::host
