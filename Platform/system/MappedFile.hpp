#pragma once
// A whole file as one read-only byte buffer: memory-mapped where the kernel allows it, read into memory otherwise.
// Mapped files must not be shrunk while mapped (a read past the new end raises SIGBUS); the toolkit's assets are only
// ever replaced by rename, which leaves the mapped inode intact.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform::fs {

class MappedFile {
public:
    // Opens and maps (or reads) the file. Throws platform::Error (domain "POSIX") when it cannot be opened or read.
    static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);

    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), size_}; }
    // True when the bytes are a mapping of the file rather than a private copy.
    bool isMapped() const { return mapped_; }

private:
    MappedFile() = default;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    std::string copy_;
};

}  // namespace platform::fs
