#pragma once
// SIGTERM and SIGINT as events of the main loop: the handler only writes the signal's number into a pipe (the one
// thing a signal handler may safely do here); the main loop reads it and calls `onSignal` there, so ending a meeting
// on a signal runs like any other main-thread work.

#include <functional>
#include <memory>

namespace corvane {

class TerminationSignals {
public:
    /// Installs the handlers for SIGTERM and SIGINT; `onSignal` runs on the main thread (the Qt event loop) with
    /// the signal's number, once per signal received. Main thread only; one instance at a time.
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
