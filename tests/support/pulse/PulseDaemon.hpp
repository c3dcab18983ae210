#pragma once
// A private PulseAudio daemon (`pulseaudio -n` with a script of our own): the native protocol on a socket in a
// temporary folder (anonymous access; the folder is private to this user), a null sink "micsink" and a source "mic"
// remapped over its monitor. Starting it points PULSE_SERVER at its socket for this process; the daemon is stopped
// by its process id when the object goes, on every path. No autospawn, no session bus, no display needed.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class PulseDaemon {
public:
    /// The daemon, or null with the reason in `whyNot` when it cannot start at all (no binary, refused to run).
    static std::unique_ptr<PulseDaemon> start(std::string* whyNot);
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    /// "unix:<folder>/native".
    const std::string& server() const { return server_; }
    const std::filesystem::path& folder() const { return folder_; }
    pid_t pid() const { return pid_; }

    /// Runs `pactl` with these arguments against the daemon; its standard output, or none when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& arguments) const;
    /// The index of the first loaded module with this name ("module-remap-source").
    std::optional<int> moduleIndex(const std::string& name) const;

    /// Starts `paplay` of `file` into the sink "micsink"; returns its process id (-1 when it could not start).
    pid_t play(const std::filesystem::path& file) const;
    /// Waits for a process started by `play` and returns its exit status (-1 when it did not exit normally).
    static int wait(pid_t pid);

    /// The daemon's log so far (for failure messages).
    std::string log() const;

private:
    PulseDaemon() = default;
    std::filesystem::path folder_;
    std::string server_;
    pid_t pid_ = -1;
};

/// Runs a program (looked up on PATH) with extra environment entries; its standard output, or none when it could
/// not start or exited with a non-zero status.
std::optional<std::string> runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

}  // namespace corvane::testing
