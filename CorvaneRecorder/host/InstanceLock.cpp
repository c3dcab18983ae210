#include "CorvaneRecorder/host/InstanceLock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "CorvaneRecorder/core/Core.hpp"

namespace corvane {

InstanceLock::Attempt InstanceLock::attempt(const std::filesystem::path& path) {
    Attempt result;
    std::unique_ptr<InstanceLock> lock(new InstanceLock());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.error = errno;
        result.failure = Failure::unusable;
        return result;
    }
    lock->descriptor_ = fd;
    int status;
    do {
        status = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        result.error = errno;
        result.failure = (errno == EWOULDBLOCK) ? Failure::heldElsewhere : Failure::unusable;
        return result;  // the lock object closes the descriptor
    }
    result.lock = std::move(lock);
    return result;
}

InstanceLock::InstanceLock(const std::filesystem::path& path) {
    Attempt attempt = InstanceLock::attempt(path);
    if (!attempt.lock) throw CorvaneError::unavailable("cannot lock " + path.string());
    descriptor_ = attempt.lock->descriptor_;
    attempt.lock->descriptor_ = -1;
}

InstanceLock::~InstanceLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace corvane
