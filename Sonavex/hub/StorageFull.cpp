/*
 * Builds the storage-full error with a readable sentence that names the folder and, when known,
 * the missing bytes. It also recognises such failures by unwrapping up to four levels of
 * underlying errors, counting both ENOSPC and EDQUOT as no space.
 */
#include "Sonavex/hub/StorageFull.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace sonavex {

namespace {

// "1.3 GB", "512 MB", "4 KB", "17 bytes".
std::string readableSize(std::int64_t bytes) {
    static const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Decimal units, dividing by 1000 until below 1000 or TB is reached: 1,300,000,000 bytes takes
    // three divisions to 1.3 and prints "1.3 GB", and 512,000,000 takes two and prints "512 MB".
    while (value >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    // Plain bytes print the exact integer instead of the double; scaled values under 10 get one
    // decimal place, larger ones none.
    if (unit == 0)
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(text, sizeof text, value < 10.0 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

std::string sentence(const std::filesystem::path& folder, const std::optional<std::int64_t>& neededBytes) {
    std::string text = "No space left on the device for " + folder.string();
    // An unknown, zero or negative count is left out of the sentence.
    if (neededBytes && *neededBytes > 0) text += ": about " + readableSize(*neededBytes) + " more are needed";
    return text + ". Free some space and try again; the download resumes where it stopped.";
}

bool isNoSpaceCode(long code) { return code == ENOSPC || code == EDQUOT; }

}  // namespace

// The code is always ENOSPC, even when the cause was an exhausted quota.
StorageFullError::StorageFullError(std::filesystem::path folder, std::optional<std::int64_t> neededBytes,
                                   std::exception_ptr underlying)
    : Error(sentence(folder, neededBytes), "Sonavex.Storage", ENOSPC, std::move(underlying)),
      folder_(std::move(folder)),
      neededBytes_(neededBytes) {}

bool StorageFullError::isStorageFull(const std::exception_ptr& error) {
    // Our errors may wrap the file-system error (a failed transfer carries the write's error, for one); a few
    // levels are enough for every wrapper the hub makes.
    std::exception_ptr current = error;
    // The depth limit also ends a cycle of underlying errors after four steps.
    for (int depth = 0; current && depth < 4; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const StorageFullError&) {
            return true;
        } catch (const Error& e) {
            // Only the POSIX domain's codes are errno values, so only there are they compared with
            // ENOSPC and EDQUOT.
            if (e.domain() == "POSIX" && isNoSpaceCode(e.code())) return true;
            current = e.underlying();
        } catch (const std::system_error& e) {
            // std::filesystem_error is a system_error and lands here too; this case has no chain
            // to follow, so it answers either way.
            return e.code() == std::errc::no_space_on_device || isNoSpaceCode(e.code().value());
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace sonavex
