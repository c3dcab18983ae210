/*
 * Gives a file's whole contents as one read-only buffer. open maps a non-empty regular file
 * privately; when that is not possible (an empty file, a special file, or mmap refused), it reads
 * the file in 64 KiB chunks into copy_, which the object owns. data_ and size_ then point at
 * either the mapping or copy_, and the destructor unmaps only when mapped_ is set.
 */
#include "Platform/system/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/system/Error.hpp"

namespace platform::fs {

namespace {
[[noreturn]] void throwMappingError(const std::string& what, const std::filesystem::path& p, int err) {
    throw Error(what + " " + p.string() + ": " + std::strerror(err), "POSIX", err);
}

// Closes the descriptor on every way out of open, throws included; a mapping made from it stays
// valid after the close.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};
}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwMappingError("Could not open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwMappingError("Could not read", path, errno);
    if (S_ISDIR(st.st_mode)) throwMappingError("Could not read", path, EISDIR);

    // Built with new because the constructor is private to MappedFile.
    std::shared_ptr<MappedFile> file(new MappedFile());
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p != MAP_FAILED) {
            file->data_ = static_cast<const uint8_t*>(p);
            file->size_ = static_cast<size_t>(st.st_size);
            file->mapped_ = true;
            return file;
        }
    }
    // Empty files, special files and file systems without mmap: read the bytes instead.
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwMappingError("Could not read", path, errno);
        }
        if (n == 0) break;
        file->copy_.append(buffer, static_cast<size_t>(n));
    }
    // For an empty file this points at copy_'s empty buffer, with size 0.
    file->data_ = reinterpret_cast<const uint8_t*>(file->copy_.data());
    file->size_ = file->copy_.size();
    return file;
}

MappedFile::~MappedFile() {
    if (mapped_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace platform::fs
