#pragma once
// A private Xvfb for tests: its own display number, its own authorization cookie (so no other server on the machine
// answers for it), ready only once a client has connected, and stopped by its pid on every path (also when the test
// process dies). A start that fails (the number is taken, the server exits or never accepts) is retried on another
// number. The server has Composite, RANDR, RECORD and XTEST, and does not reset when its last client leaves.
// Every client needs its authority file: XAUTHORITY=authority() (exportEnvironment() or XEnvironmentScope set it
// for this process and the programs it starts with the inherited environment).

#include <optional>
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

/// Points DISPLAY and XAUTHORITY at a running server for as long as it lives, then puts back what they were.
class XEnvironmentScope {
public:
    explicit XEnvironmentScope(const PrivateXServer& server);
    ~XEnvironmentScope();
    XEnvironmentScope(const XEnvironmentScope&) = delete;
    XEnvironmentScope& operator=(const XEnvironmentScope&) = delete;

private:
    std::optional<std::string> display_;
    std::optional<std::string> authority_;
};

}  // namespace corvane::testing
