#include "Platform/system/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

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

void atomicWrite(const stdfs::path& p, std::string_view bytes) {
    stdfs::path tmp = p;
    tmp += ".tmp-" + randomSuffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno("Could not create", tmp, errno);
    try {
        writeAll(fd, bytes, tmp);  // closes the descriptor when it throws
    } catch (...) {
        // A full disk or a size limit must not leave a partial file beside the one it was to replace.
        ::unlink(tmp.c_str());
        throw;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throwErrno("Could not write", tmp, err);
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throwErrno("Could not replace", p, err);
    }
}

std::optional<std::string> tryReadFile(const stdfs::path& p) {
    // A folder opens for reading and reads as nothing; it is no file, so it reads as unreadable (errno EISDIR).
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return std::nullopt;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::string readFile(const stdfs::path& p) {
    auto s = tryReadFile(p);
    if (!s) throwErrno("Could not read", p, errno ? errno : ENOENT);
    return *s;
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
