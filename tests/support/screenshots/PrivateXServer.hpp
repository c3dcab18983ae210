#pragma once
// A private Xvfb for tests: its own display number, its own authorization cookie (so no other server on the machine
// answers for it), ready only once a client has connected, and stopped by its pid on every path (also when the test
// process dies). A start that fails (the number is taken, the server exits or never accepts) is retried on another
// number.

#include <string>

#include <sys/types.h>

namespace corvane::testing {

class PrivateXServer {
public:
    struct Options {
        int width = 1600;
        int height = 1000;
        int attempts = 5;
        double readySeconds = 20;  // per attempt: until the number is announced and a client connects
    };

    PrivateXServer();
    explicit PrivateXServer(Options options);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool running() const { return pid_ > 0; }
    /// ":N" while running.
    const std::string& display() const { return display_; }
    /// The authority file a client needs (XAUTHORITY).
    const std::string& authority() const { return authority_; }
    pid_t pid() const { return pid_; }
    /// Why the last attempt failed; empty while running.
    const std::string& failure() const { return failure_; }

    /// Points DISPLAY and XAUTHORITY of this process (and so of the programs it starts) at the server.
    void exportEnvironment() const;
    /// Stops the server now; the destructor does it otherwise.
    void stop();

private:
    bool attempt(int number, const Options& options);

    pid_t pid_ = -1;
    std::string directory_;
    std::string display_;
    std::string authority_;
    std::string failure_;
};

/// The test program's private desktop: one server, started on first call, with DISPLAY and XAUTHORITY pointed at
/// it and the application object made on the xcb platform (program name `program`). Null when the server could not
/// be started; `failure` then says why.
PrivateXServer* startPrivateDesktop(const char* program, std::string& failure);
/// Deletes the application object, then stops the server (the application must not outlive its display).
void stopPrivateDesktop();

}  // namespace corvane::testing
