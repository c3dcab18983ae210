#pragma once
// A stand-in for the supervising host: launches the recorder with pipes on its standard input and output, a
// temporary storage root and private XDG folders, sends commands and reads events. Scripted alerts are answered
// from a folder of the harness (see corvane::ScriptedAlerts).

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

namespace corvane::host {

struct LaunchOptions {
    /// Another program to run in the recorder's place (helpers that exercise one piece of it); default `program()`.
    std::optional<std::filesystem::path> program;
    std::vector<std::string> arguments;
    /// Variables to set (a value) or remove (no value) on top of the harness's own.
    std::map<std::string, std::optional<std::string>> environment;
    /// Set CORVANE_PIPE=1 as a host does.
    bool pipeFlag = true;
    /// Create the storage root's "tmp" folder, where the lock files live.
    bool createStorageTmp = true;
    /// Connect the recorder's standard output to a terminal (a pseudo-terminal) instead of a pipe.
    bool stdoutOnTerminal = false;
    /// Use this storage root instead of a fresh temporary one.
    std::optional<std::filesystem::path> storage;
    /// Answer alerts from the harness's folder (CORVANE_TEST_ALERTS); off leaves real desktop alerts.
    bool scriptedAlerts = true;
    /// Read the live application's model preparation reports ("model-stage", "ready", and "status" with
    /// "models-unavailable"). Off, the reads skip them, so tests of other behaviour see only their own events.
    bool launchReports = false;
    /// Start the recorder in a process group of its own, so that a terminal's Ctrl-C reaches only the host, which
    /// forwards it once.
    bool ownProcessGroup = false;
};

class RecorderProcess {
public:
    /// The recorder program: $CORVANE_RECORDER, else the one this build made.
    static std::filesystem::path program();

    explicit RecorderProcess(LaunchOptions options = {});
    ~RecorderProcess();  // kills the recorder when it still runs
    RecorderProcess(const RecorderProcess&) = delete;
    RecorderProcess& operator=(const RecorderProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& workFolder() const { return work_; }
    const std::filesystem::path& storageRoot() const { return storage_; }
    const std::filesystem::path& alertsFolder() const { return alerts_; }
    int outputDescriptor() const { return output_; }
    int inputDescriptor() const { return input_; }

    void send(const nlohmann::json& command);
    /// Writes bytes as they are (tests of framing); false when the recorder no longer reads.
    bool sendRaw(std::string_view bytes);
    void closeInput();

    /// The next complete output line (without its line feed), or nothing when none came in time or output ended.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// The next line parsed as JSON; a line that does not parse fails the calling test.
    std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Every line until output ends (the recorder closed its standard output or exited).
    std::vector<std::string> remainingLines(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /// The exit status (or 128 + signal), or nothing when the recorder still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();

    /// Queues answers (button titles) for the next alerts, in order.
    void answerAlerts(const std::vector<std::string>& buttonTitles);
    /// The alerts shown so far, each {"message", "informativeText", "buttons", "chosen"}.
    std::vector<nlohmann::json> shownAlerts() const;
    /// The alert held open by an answer of "(wait)" (see corvane::ScriptedAlerts), once it is open; nothing when none
    /// opened in time.
    std::optional<nlohmann::json> waitForOpenAlert(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    /// Waits until at least `count` alerts were shown.
    bool waitForAlerts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    bool fillBuffer(std::chrono::steady_clock::time_point deadline);

    std::filesystem::path work_, storage_, alerts_;
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string pending_;
    bool outputEnded_ = false;
    std::optional<int> status_;
    bool launchReports_ = false;
};

/// Holds an exclusive flock on a file through flock(1) in another process, as the host's updater or a second
/// recorder would, until destroyed.
class ForeignLock {
public:
    explicit ForeignLock(const std::filesystem::path& file);
    ~ForeignLock();
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;

private:
    pid_t pid_ = -1;
    int stdinWrite_ = -1;
};

/// Waits until another open file holds an exclusive flock on `file`; false when none did within `timeout`.
bool waitUntilLockedElsewhere(const std::filesystem::path& file,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// Turns a line typed by a person into a command: a JSON object as it is, or "name key=value ..." where each value
/// is read as JSON when it parses (numbers, true, false, quoted text) and as text otherwise.
std::optional<nlohmann::json> commandFromTypedLine(std::string_view line);

}  // namespace corvane::host
