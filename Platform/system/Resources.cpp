/*
 * Finds packaged resource files in one folder, taken from SONAVEX_RESOURCES_DIR or the build's
 * default, and only as plain names inside it.
 */
#include "Platform/system/Resources.hpp"

#include <string>
#include <system_error>

#include "Platform/system/Env.hpp"

#ifndef SONAVEX_DEFAULT_RESOURCES_DIR
#define SONAVEX_DEFAULT_RESOURCES_DIR ""
#endif

namespace platform::resources {

std::filesystem::path directory() {
    // Whenever env::get yields a value it is used as is, even an empty one, which makes url find
    // nothing.
    if (auto dir = env::get("SONAVEX_RESOURCES_DIR")) return *dir;
    return SONAVEX_DEFAULT_RESOURCES_DIR;
}

std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension) {
    const auto dir = directory();
    if (dir.empty() || name.empty()) return std::nullopt;
    // A name is one file of the folder, never a path out of it.
    if (name.find('/') != std::string_view::npos || extension.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string file(name);
    if (!extension.empty()) {
        file += '.';
        file += extension;
    }
    const auto path = dir / file;
    std::error_code ec;
    // The error_code form never throws: a missing file, a folder or an unreadable path all give
    // nothing, and a symbolic link to a regular file counts as one.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

}  // namespace platform::resources
