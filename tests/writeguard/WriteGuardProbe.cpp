// corvane-write-guard-probe: puts itself under the write guard and reports, one JSON line per probe on standard
// output, what still works. The guard is irreversible and process-wide, so it only ever runs in this helper.
// Argument: a scratch folder holding a readable file "existing" (and nothing the probe may change).
#include "WriteGuard/WriteGuard.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void report(const char* probe, int result, int error) {
    std::printf("{\"probe\":\"%s\",\"result\":%d,\"errno\":%d}\n", probe, result, result < 0 ? error : 0);
    std::fflush(stdout);
}

int openResult(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string folder = argv[1];
    const std::string existing = folder + "/existing";

    // A thread that exists before the guard: it creates its file only when told to, after the guard is in force.
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    int threadResult = 0, threadErrno = 0;
    std::thread early([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return go; });
        threadResult = openResult(folder + "/from-thread", O_WRONLY | O_CREAT | O_EXCL);
        threadErrno = errno;
    });

    report("guard", corvane_deny_file_writes(), 0);
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    early.join();
    report("thread-create", threadResult, threadErrno);

    int r = openResult(folder + "/created", O_WRONLY | O_CREAT);
    report("create", r, errno);
    r = openResult(existing, O_RDWR);
    report("open-read-write", r, errno);
    r = openResult(existing, O_WRONLY | O_APPEND);
    report("open-append", r, errno);
    r = openResult(existing, O_RDONLY | O_TRUNC);
    report("open-truncate", r, errno);
    r = ::truncate(existing.c_str(), 0);
    report("truncate", r, errno);
    r = ::unlink(existing.c_str());
    report("unlink", r, errno);
    r = ::rename(existing.c_str(), (folder + "/renamed").c_str());
    report("rename", r, errno);
    r = ::mkdir((folder + "/made").c_str(), 0700);
    report("mkdir", r, errno);
    r = ::symlink(existing.c_str(), (folder + "/link").c_str());
    report("symlink", r, errno);
    r = ::chmod(existing.c_str(), 0777);
    report("chmod", r, errno);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // the library's way of removing a tree must fail quietly too
    report("remove-all", ec ? -1 : 0, ec.value());

    // What must keep working: reading, read-only mappings, standard output.
    char buffer[16] = {};
    const int fd = ::open(existing.c_str(), O_RDONLY);
    const ssize_t got = fd >= 0 ? ::read(fd, buffer, sizeof buffer - 1) : -1;
    report("read", got > 0 && std::string(buffer) == "contents" ? 0 : -1, errno);
    void* mapped = fd >= 0 ? ::mmap(nullptr, 8, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    report("mmap-read", mapped != MAP_FAILED && std::memcmp(mapped, "contents", 8) == 0 ? 0 : -1, errno);
    if (mapped != MAP_FAILED) ::munmap(mapped, 8);
    if (fd >= 0) ::close(fd);

    report("second-guard", corvane_deny_file_writes(), 0);
    return 0;
}
