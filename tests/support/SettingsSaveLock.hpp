#pragma once
// The lock a save of a settings file takes, held by the test process as another recorder's save would hold it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "CorvaneRecorder/settings/Settings.hpp"

namespace corvane::testsupport {

// Held from take() (or construction with a file) until release() or destruction.
class HeldSaveLock {
public:
    HeldSaveLock() = default;
    explicit HeldSaveLock(const std::filesystem::path& settingsFile) { take(settingsFile); }
    ~HeldSaveLock() { release(); }
    HeldSaveLock(const HeldSaveLock&) = delete;
    HeldSaveLock& operator=(const HeldSaveLock&) = delete;

    void take(const std::filesystem::path& settingsFile) {
        std::filesystem::create_directories(settingsFile.parent_path());
        fd_ = ::open(JsonFileSettings::saveLockPath(settingsFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace corvane::testsupport
