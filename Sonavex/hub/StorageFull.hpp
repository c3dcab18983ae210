#pragma once
// A model download or preparation that ran out of storage: where, and how much more it needs when that is known.
// The files already in place stay (a later run resumes), so callers pass it on instead of purging the cache.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class StorageFullError : public Error {
public:
    // `underlying` is the file-system error that reported the full device.
    StorageFullError(std::filesystem::path folder, std::optional<std::int64_t> neededBytes,
                     std::exception_ptr underlying = nullptr);

    const std::filesystem::path& folder() const { return folder_; }
    // Bytes still to be written, when known.
    const std::optional<std::int64_t>& neededBytes() const { return neededBytes_; }

    // True for this error and for a file-system error (ours, std::system_error, std::filesystem_error, or one
    // wrapped as the underlying error of ours) that reports no space or an exhausted quota.
    static bool isStorageFull(const std::exception_ptr& error);

private:
    std::filesystem::path folder_;
    std::optional<std::int64_t> neededBytes_;
};

}  // namespace sonavex
