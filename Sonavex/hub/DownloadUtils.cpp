/*
 * Provides a shared logger built on first use and a presence test that does not follow symbolic
 * links.
 */
#include "Sonavex/hub/DownloadUtils.hpp"

#include <system_error>

namespace sonavex::DownloadUtils {

const AppLogger& logger() {
    static const AppLogger l("DownloadUtils");
    return l;
}

bool itemExists(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status inspects the link itself; any error, not only absence, reports false.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace sonavex::DownloadUtils
