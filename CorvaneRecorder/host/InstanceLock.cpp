#include "CorvaneRecorder/host/InstanceLock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneRecorder/core/Core.hpp"

namespace corvane {

InstanceLock::Attempt InstanceLock::attempt(const std::filesystem::path& path) { return attempt(path, {}); }

InstanceLock::Attempt InstanceLock::attempt(const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& guardFolder) {
    Attempt result;
    int folder = -1;
    if (guardFolder) {
        // A folder cannot be removed or replaced under a running process the way a file or folder inside it can.
        folder = ::open(guardFolder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int status = -1;
        if (folder >= 0) {
            do {
                status = ::flock(folder, LOCK_EX | LOCK_NB);
            } while (status != 0 && errno == EINTR);
        }
        if (status != 0) {
            result.error = errno;
            result.failure = folder >= 0 && errno == EWOULDBLOCK ? Failure::heldElsewhere : Failure::unusable;
            if (folder >= 0) ::close(folder);
            return result;
        }
    }
    const auto withFolder = [&](std::unique_ptr<InstanceLock> lock) {
        lock->folderDescriptor_ = folder;
        folder = -1;
        return lock;
    };
    const auto failed = [&](Attempt attempt) {
        if (folder >= 0) ::close(folder);
        return attempt;
    };
    // A lock on a file that is no longer at the path guards nothing: someone removed or replaced it between our open
    // and our lock, and the next process would lock the new file. Lock again on what is there now.
    for (int tries = 0; tries < 100; ++tries) {
        std::unique_ptr<InstanceLock> lock(new InstanceLock());
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            result.error = errno;
            result.failure = Failure::unusable;
            return failed(std::move(result));
        }
        lock->descriptor_ = fd;
        int status;
        do {
            status = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            result.error = errno;
            result.failure = (errno == EWOULDBLOCK) ? Failure::heldElsewhere : Failure::unusable;
            return failed(std::move(result));  // the lock object closes the descriptor
        }
        if (lock->stillAt(path)) {
            result.lock = withFolder(std::move(lock));
            return result;
        }
    }
    result.error = EAGAIN;
    result.failure = Failure::unusable;
    return failed(std::move(result));
}

bool InstanceLock::stillAt(const std::filesystem::path& path) const {
    struct stat held {}, named {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &held) != 0) return false;
    if (::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

InstanceLock::InstanceLock(const std::filesystem::path& path) {
    Attempt attempt = InstanceLock::attempt(path);
    if (!attempt.lock) throw CorvaneError::unavailable("cannot lock " + path.string());
    descriptor_ = attempt.lock->descriptor_;
    attempt.lock->descriptor_ = -1;
}

InstanceLock::~InstanceLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (folderDescriptor_ >= 0) ::close(folderDescriptor_);
}

}  // namespace corvane
