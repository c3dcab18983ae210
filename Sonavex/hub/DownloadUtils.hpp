#pragma once
// Small helpers shared by the hub's download and cache code.
#include <filesystem>

#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex::DownloadUtils {

// The logger of the download machinery (category "DownloadUtils").
const AppLogger& logger();

// True when anything is at the path, a dangling symbolic link included.
bool itemExists(const std::filesystem::path& path);

}  // namespace sonavex::DownloadUtils
