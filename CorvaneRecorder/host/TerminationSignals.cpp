#include "CorvaneRecorder/host/TerminationSignals.hpp"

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

void writeSignalNumber(int number) {
    const int saved = errno;
    const int fd = signalPipe;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe means enough signals are already waiting to be read; this one may be dropped.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

constexpr int handled[] = {SIGTERM, SIGINT};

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
        }
    });
    signalPipe = impl_->fds[1];
    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : handled) ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (impl_->fds[0] < 0) return;
    for (const int number : handled) std::signal(number, SIG_DFL);
    signalPipe = -1;
    impl_->notifier.reset();
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
}

}  // namespace corvane
