/*
 * Starts and stops a private PulseAudio daemon for tests and runs its client programs. Every child
 * process goes through spawn, which resolves the program against PATH before forking and replaces
 * the environment with one built by environmentWith. runProgram adds a pipe to collect standard
 * output, then reaps the child with PulseDaemon::wait. start writes a startup script into a fresh
 * private folder, launches the daemon with its log as output, and polls until the socket exists
 * and pactl info succeeds; only then does it set PULSE_SERVER for this process. The destructor
 * stops the daemon, clears PULSE_SERVER only if it still points at this daemon, and removes the
 * folder.
 */
#include "tests/support/pulse/PulseDaemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// The process environment as a null-terminated array; environmentWith copies the entries that no
// override replaces.
extern char** environ;

namespace corvane::testing {

namespace {

// The current environment with `overrides` ("NAME=value") replacing entries of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An entry without '=' uses the whole entry as its name, because find returns npos and
        // substr then keeps everything.
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An override matches by the text before its first '=', so "HOME=/x" drops any inherited
        // HOME entry whatever its value; the overrides are appended after the kept entries, in
        // their given order.
        for (const auto& o : overrides)
            if (o.substr(0, o.find('=')) == name) replaced = true;
        if (!replaced) result.push_back(entry);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// Borrows each string's buffer to build an argv- or envp-style array ending in nullptr, so the
// strings must outlive the array and must not be resized while it is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Starts a program (looked up on PATH) with standard input from /dev/null, standard output into `outFd` and
// standard error into `errFd` (/dev/null for -1). With `dieWithParent` the child is sent SIGTERM when this thread
// ends, so a test process that dies never leaves a daemon behind.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment, int outFd, int errFd,
            bool dieWithParent = false) {
    auto args = pointers(argv);
    auto env = pointers(environment);
    // Everything the child needs is prepared here: after fork it only makes async-signal-safe calls.
    std::vector<std::string> candidates;
    // A name containing a slash is used as given. Otherwise each PATH element becomes a candidate,
    // and an empty element stands for the current folder. With PATH "/a:" the loop yields
    // "/a/prog", then "./prog" at start 3, which equals the size; the `start <= p.size()` test is
    // what lets that trailing empty element through. With PATH unset there are no candidates, and
    // the child exits with 127.
    if (argv[0].find('/') != std::string::npos) candidates.push_back(argv[0]);
    else if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        for (std::size_t start = 0; start <= p.size();) {
            const std::size_t end = std::min(p.find(':', start), p.size());
            candidates.push_back((end > start ? p.substr(start, end - start) : std::string(".")) + "/" + argv[0]);
            start = end + 1;
        }
    }
    // The parent's pid is taken before fork so that the child can tell whether it was orphaned
    // before prctl took effect.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (dieWithParent) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // A parent that died between fork and prctl would never deliver the death signal, so
            // the child compares getppid with the saved pid and exits instead of living on.
            if (getppid() != parent) _exit(127);
        }
        // An outFd or errFd of -1 also goes to /dev/null. dup2 clears close-on-exec on the copies
        // placed at 1 and 2, so the child keeps the O_CLOEXEC pipe end as its standard output.
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(outFd >= 0 ? outFd : devnull, 1);
        dup2(errFd >= 0 ? errFd : devnull, 2);
        // execve returns only on failure, so the first candidate that runs takes over the child;
        // if none runs, the child falls through to exit with 127.
        for (const auto& c : candidates) execve(c.c_str(), args.data(), env.data());
        _exit(127);
    }
    // A program that could not be executed exits with 127 at once.
    return pid;
}

}  // namespace

std::optional<std::string> runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn(argv, environmentWith(environment), fds[1], -1);
    // The parent closes its write end at once; as long as it stayed open, read would never see end
    // of file.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string output;
    char chunk[4096];
    for (;;) {
        // Reading continues until end of file and retries reads interrupted by a signal; any other
        // error ends the loop.
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    // The output counts only when the program exited normally with status 0, so a failed exec
    // (status 127) yields none.
    if (PulseDaemon::wait(pid) != 0) return std::nullopt;
    return output;
}

int PulseDaemon::wait(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<PulseDaemon> PulseDaemon::start(std::string* whyNot) {
    auto fail = [&](std::string reason) -> std::unique_ptr<PulseDaemon> {
        if (whyNot) *whyNot = std::move(reason);
        return nullptr;
    };
    // The version probe tells a missing program apart from a daemon that will not start, and each
    // case gets its own message.
    if (!runProgram({"pulseaudio", "--version"}, {}))
        return fail("the pulseaudio program could not be run (is the pulseaudio package installed?)");
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-pulse-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern string becomes the folder's
    // path.
    if (!mkdtemp(pattern.data())) return fail("no temporary folder for the daemon");
    daemon->folder_ = pattern;  // mkdtemp makes it 0700: only this user reaches the socket
    daemon->server_ = "unix:" + (daemon->folder_ / "native").string();

    // The script is the daemon's whole configuration: a unix socket open to anonymous clients, a
    // null sink micsink, and a source mic remapped from that sink's monitor.
    const auto script = daemon->folder_ / "corvane.pa";
    {
        std::ofstream out(script);
        out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (daemon->folder_ / "native").string() << "\n"
            << "load-module module-null-sink sink_name=micsink\n"
            << "load-module module-remap-source source_name=mic master=micsink.monitor\n";
    }
    const std::string folder = daemon->folder_.string();
    // Both standard output and standard error of the daemon go to this file, which log() reads
    // back. If it cannot be opened, logFd is -1 and spawn sends both streams to /dev/null.
    const int logFd = open((daemon->folder_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // As root the daemon only warns; its runtime, state and home folders are all the private folder.
    daemon->pid_ = spawn({"pulseaudio", "-n", "-F", script.string(), "--daemonize=no", "--exit-idle-time=-1",
                          "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=warning"},
                         environmentWith({"XDG_RUNTIME_DIR=" + folder, "PULSE_RUNTIME_PATH=" + folder,
                                          "PULSE_STATE_PATH=" + folder, "HOME=" + folder,
                                          "XDG_CONFIG_HOME=" + folder, "DBUS_SESSION_BUS_ADDRESS=disabled:"}),
                         logFd, logFd, /*dieWithParent*/ true);
    // The child holds its own copies after fork, so the parent's descriptor can be closed here.
    if (logFd >= 0) close(logFd);
    if (daemon->pid_ < 0) return fail("the pulseaudio program could not be started (is the pulseaudio package installed?)");

    // Ready once pactl can talk to it; give up after 15 s or when the daemon has exited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A non-blocking wait that reaps the daemon means it has exited. pid_ is then cleared so
        // that the destructor does not signal a process id that is no longer this daemon's.
        if (waitpid(daemon->pid_, &status, WNOHANG) == daemon->pid_) {
            const std::string log = daemon->log();
            daemon->pid_ = -1;
            return fail("pulseaudio exited at start: " + log);
        }
        if (std::filesystem::exists(daemon->folder_ / "native") && daemon->pactl({"info"})) {
            // PULSE_SERVER is set only once the daemon answers.
            setenv("PULSE_SERVER", daemon->server_.c_str(), 1);
            return daemon;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Returning null here destroys the daemon object, whose destructor stops the process and
    // removes the folder.
    return fail("pulseaudio did not answer within 15 s: " + daemon->log());
}

PulseDaemon::~PulseDaemon() {
    if (pid_ > 0) {
        // SIGTERM comes first, with polling every 20 ms for up to 5 s; after that, SIGKILL and a
        // blocking wait reap the child before its folder is removed.
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // PULSE_SERVER is unset only when it still names this daemon, which leaves alone any value
    // that has been set since.
    if (const char* current = std::getenv("PULSE_SERVER"); current && server_ == current) unsetenv("PULSE_SERVER");
    std::error_code ignored;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // PULSE_SERVER is passed explicitly so that pactl reaches this daemon even before start has
    // set it for the process, which the readiness check relies on.
    return runProgram(argv, {"PULSE_SERVER=" + server_});
}

std::optional<int> PulseDaemon::moduleIndex(const std::string& name) const {
    const auto listing = pactl({"list", "short", "modules"});
    if (!listing) return std::nullopt;
    std::istringstream lines(*listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, module;
        fields >> index >> module;
        // The first two whitespace-separated fields are the index and the module name, and the
        // first line whose name matches wins: "12 module-null-sink sink_name=micsink" gives 12 for
        // module-null-sink.
        if (module == name) return std::stoi(index);
    }
    return std::nullopt;
}

pid_t PulseDaemon::play(const std::filesystem::path& file) const {
    // Output and error both go to /dev/null, and the child is not tied to this process's lifetime;
    // the caller reaps it with wait.
    return spawn({"paplay", "--device=micsink", file.string()}, environmentWith({"PULSE_SERVER=" + server_}), -1, -1);
}

std::string PulseDaemon::log() const {
    // A log file that cannot be opened gives an empty string.
    std::ifstream in(folder_ / "daemon.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace corvane::testing
