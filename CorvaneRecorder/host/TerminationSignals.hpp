#pragma once
// SIGTERM, SIGINT, SIGHUP and SIGQUIT as events of the main loop: the handler only writes the signal's number into a
// pipe (the one thing a signal handler may safely do here); the main loop reads it and calls `onSignal` there, so
// ending a meeting on a signal runs like any other main-thread work. A signal that arrives while the previous one is
// still unanswered (the main loop has not read it, or `onSignal` has not returned) takes the default action at once:
// a stuck main loop can always be stopped.

#include <functional>
#include <memory>

namespace corvane {

class TerminationSignals {
public:
    /// Installs the handlers; `onSignal` runs on the main thread (the Qt event loop) with the signal's number, once
    /// per signal received. Main thread only; one instance at a time.
    explicit TerminationSignals(std::function<void(int)> onSignal);
    /// Puts the default actions back.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
