#include "CorvaneRecorder/host/TerminationSignals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace corvane {
namespace {

// The write end of the pipe, read by the handler; -1 while no instance exists.
volatile std::sig_atomic_t signalPipe = -1;
// Signals written to the pipe whose handling on the main thread has not finished yet.
std::atomic<int> unanswered{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

// SIGHUP (terminal closed, session lost) and SIGQUIT end the process like SIGTERM: the host still gets its words.
constexpr int handled[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void restoreDefaults() {
    for (const int number : handled) std::signal(number, SIG_DFL);
}

void writeSignalNumber(int number) {
    const int saved = errno;
    const int fd = signalPipe;
    if (fd >= 0 && unanswered.fetch_add(1) > 0) {
        // The main thread has not answered the last signal: it is busy or stuck, and the sender insists. End as if
        // no handler were installed (the signal is delivered again once this handler returns).
        restoreDefaults();
        ::raise(number);
    } else if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        if (::write(fd, &byte, 1) != 1) unanswered.fetch_sub(1);
    }
    errno = saved;
}

}  // namespace

struct TerminationSignals::Impl {
    int fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void(int)> onSignal;
};

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : impl_(std::make_unique<Impl>()) {
    impl_->onSignal = std::move(onSignal);
    if (::pipe2(impl_->fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe the signals keep their default action: the process still ends, only without the events.
        std::perror("corvane: no signal pipe");
        impl_->fds[0] = impl_->fds[1] = -1;
        return;
    }
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->fds[0], QSocketNotifier::Read);
    Impl* impl = impl_.get();
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl] {
        unsigned char byte = 0;
        while (::read(impl->fds[0], &byte, 1) == 1) {
            if (impl->onSignal) impl->onSignal(byte);
            // Answered: a later signal is a new request for the main thread, not a sign that it is stuck.
            unanswered.fetch_sub(1);
        }
    });
    unanswered = 0;
    signalPipe = impl_->fds[1];
    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : handled) ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (impl_->fds[0] < 0) return;
    restoreDefaults();
    signalPipe = -1;
    impl_->notifier.reset();
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
}

}  // namespace corvane
