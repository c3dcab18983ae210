#include "Platform/system/Files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "Platform/system/Error.hpp"
#include "Platform/system/Paths.hpp"

namespace platform::fs {

namespace {
[[noreturn]] void throwErrno(const std::string& what, const stdfs::path& p, int err) {
    throw Error(what + " " + p.string() + ": " + std::strerror(err), "POSIX", err);
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(10, '0');
    for (auto& c : s) c = digits[rng() % 36];
    return s;
}

void writeAll(int fd, std::string_view bytes, const stdfs::path& p) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throwErrno("Could not write", p, err);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}
}  // namespace

bool exists(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

bool isDirectory(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

void createDirectories(const stdfs::path& p) {
    std::error_code ec;
    stdfs::create_directories(p, ec);
    if (ec && !stdfs::is_directory(p)) throwErrno("Could not create folder", p, ec.value());
    if (!stdfs::is_directory(p)) throwErrno("Could not create folder", p, ENOTDIR);
}

void writeFile(const stdfs::path& p, std::string_view bytes) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno("Could not open", p, errno);
    writeAll(fd, bytes, p);
    if (::close(fd) != 0) throwErrno("Could not close", p, errno);
}

namespace {
// The atomic writer's temporary files are "<name>.tmp-<10 letters or digits>", locked with flock from creation to
// rename. After a write, those of earlier writes of the same target that were killed are removed: the ones no
// process holds a lock on and that were last written `staleTemporaryAge` or more ago.
constexpr std::chrono::seconds staleTemporaryAge{60};
constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::size_t suffixLength = 10;

bool isOurSuffix(std::string_view suffix) {
    if (suffix.size() != suffixLength) return false;
    for (const char c : suffix)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

}  // namespace

// One is stale only when no process holds its lock (every writer locks its temporary file from creation to rename)
// and it has not been written for `staleTemporaryAge`.
void removeStaleTemporaries(const stdfs::path& target) {
    const std::string prefix = target.filename().string() + std::string(temporaryMark);
    const stdfs::path folder = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    const auto now = std::chrono::system_clock::now();
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!isOurSuffix(std::string_view(name).substr(prefix.size()))) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            const auto modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
            if (now - modified >= staleTemporaryAge) ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

LockFileHold lockFile(const stdfs::path& file, mode_t mode, const std::function<bool(bool first)>& wait) {
    LockFileHold hold;
    bool first = true;
    while (true) {
        int fd = -1;
        do {
            fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            hold.error = errno;
            return hold;
        }
        bool locked = false;
        while (!locked) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                break;
            }
            const int error = errno;
            if (error == EINTR) continue;
            bool again = false;
            if (error == EWOULDBLOCK) {
                try {
                    again = wait(first);
                } catch (...) {
                    ::close(fd);
                    throw;
                }
                first = false;
                if (!again) hold.heldElsewhere = true;
            } else {
                hold.error = error;
            }
            if (!again) break;
        }
        if (!locked) {
            ::close(fd);
            return hold;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            hold.descriptor = fd;
            return hold;
        }
        ::close(fd);
    }
}

void releaseLockFile(const stdfs::path& file, int descriptor) {
    if (descriptor < 0) return;
    ::unlink(file.c_str());
    ::close(descriptor);
}

void atomicWrite(const stdfs::path& p, std::string_view bytes) {
    stdfs::path tmp = p;
    tmp += std::string(temporaryMark) + randomSuffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno("Could not create", tmp, errno);
    // Held until the rename: the mark that this temporary file is still being written.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    try {
        writeAll(fd, bytes, tmp);  // closes the descriptor when it throws
    } catch (...) {
        // A full disk or a size limit must not leave a partial file beside the one it was to replace.
        ::unlink(tmp.c_str());
        throw;
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        ::close(fd);
        throwErrno("Could not write", tmp, err);
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        ::close(fd);
        throwErrno("Could not replace", p, err);
    }
    // Closed after the rename, so that the lock covers the temporary file's whole life; the bytes are already on
    // disk (fsync), so a failing close changes nothing.
    ::close(fd);
    removeStaleTemporaries(p);
}
std::optional<std::string> tryReadFile(const stdfs::path& p) {
    // One read into a buffer of the file's size: model files run to hundreds of megabytes, and a stream copy grows
    // its buffer by doubling and copies the whole once more at the end.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto fail = [fd](int error) -> std::optional<std::string> {
        ::close(fd);
        errno = error;
        return std::nullopt;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno);
    // A folder opens for reading and reads as nothing; it is no file, so it reads as unreadable (errno EISDIR).
    if (S_ISDIR(info.st_mode)) return fail(EISDIR);
    std::string out;
    // A regular file's size is known; anything else (a pipe, a file under /proc) is read until its end. A file that
    // grows meanwhile is read to its new end, one that shrinks to where it ends. The one byte more lets the read
    // that finds the end land without growing the buffer.
    size_t capacity = S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 0;
    size_t used = 0;
    for (;;) {
        if (used == capacity) capacity = capacity + std::max<size_t>(capacity / 2, 64 * 1024);
        out.resize(capacity);
        const ssize_t n = ::read(fd, out.data() + used, capacity - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

SmallFile readSmallRegularFile(const stdfs::path& p, std::uintmax_t maxBytes) {
    SmallFile file;
    const auto failed = [&file](int error) {
        file.error = error;
        file.state = error == ENOENT || error == ENOTDIR ? SmallFile::State::absent : SmallFile::State::failed;
        return file;
    };
    const auto fits = [maxBytes](const struct stat& info) {
        return S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= maxBytes;
    };
    // Looked at before it is opened: what is no regular file is never opened (opening a device can act on it).
    struct stat info {};
    if (::lstat(p.c_str(), &info) != 0) return failed(errno);
    file.state = SmallFile::State::unusable;
    if (!fits(info)) return file;
    int fd = -1;
    do {
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ELOOP ? file : failed(errno);
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    if (!fits(info)) {  // replaced between the look and the open
        ::close(fd);
        return file;
    }
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (bytes.size() > maxBytes) break;  // grew past the bound while read
            bytes.resize(std::min<std::uintmax_t>(maxBytes + 1, bytes.size() * 2 + 64));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (used > maxBytes) return file;
    bytes.resize(used);
    file.bytes = std::move(bytes);
    file.state = SmallFile::State::read;
    return file;
}

std::string readFile(const stdfs::path& p) {
    auto s = tryReadFile(p);
    if (!s) throwErrno("Could not read", p, errno ? errno : ENOENT);
    return std::move(*s);
}

void removeAll(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove_all(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throwErrno("Could not remove", p, ec.value());
}

void moveNoReplace(const stdfs::path& from, const stdfs::path& to) {
    // renameat2(RENAME_NOREPLACE) is atomic; fall back to a link-based check where the file system lacks it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        if (fs::exists(to)) throwErrno("Could not move to", to, EEXIST);
        std::error_code ec;
        stdfs::rename(from, to, ec);
        if (!ec) return;
        err = ec.value();
    }
    throwErrno("Could not move to", to, err);
}

std::optional<std::uintmax_t> fileSize(const stdfs::path& p) {
    std::error_code ec;
    auto s = stdfs::file_size(p, ec);
    if (ec) return std::nullopt;
    return s;
}

stdfs::path makeTemporaryDirectory(const std::string& prefix) {
    stdfs::path base = paths::tempDir();
    createDirectories(base);
    for (int attempt = 0; attempt < 100; ++attempt) {
        stdfs::path p = base / (prefix + "-" + randomSuffix());
        if (::mkdir(p.c_str(), 0700) == 0) return p;
        if (errno != EEXIST) throwErrno("Could not create folder", p, errno);
    }
    throwErrno("Could not create folder in", base, EEXIST);
}

bool isWithin(const stdfs::path& root, const stdfs::path& candidate) {
    auto r = root.lexically_normal();
    auto c = candidate.lexically_normal();
    auto rel = c.lexically_relative(r);
    if (rel.empty()) return false;
    if (rel == ".") return true;
    auto first = *rel.begin();
    return first != ".." && !rel.is_absolute();
}

bool isSafeComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    return component.find('/') == std::string_view::npos && component.find('\0') == std::string_view::npos;
}

bool isSafeRelativePath(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return false;
    size_t start = 0;
    while (true) {
        size_t slash = relative.find('/', start);
        auto part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!isSafeComponent(part)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) : path_(makeTemporaryDirectory(prefix)) {}
TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
}

}  // namespace platform::fs
