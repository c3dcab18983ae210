#pragma once
// Packaged resource files of the toolkit (data that ships with the code, not downloaded with models).
// They are looked up in one folder: $SONAVEX_RESOURCES_DIR when set (read at call time, so tests can point it at a
// folder of their own), else the folder the build copies `Sonavex/resources/` to.
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::resources {

// The folder resources are read from.
std::filesystem::path directory();

// The location of "<name>.<extension>" in that folder, or nothing when no such regular file exists.
std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension);

}  // namespace platform::resources
