#pragma once
// The storage root of the application: where its lock files, models and logs live.

#include <filesystem>

namespace corvane {

/// Computed afresh on every call: `CORVANE_STORAGE` verbatim when set (even empty); else, with `CORVANE_PORTABLE`
/// = "1", the "Corvane" folder in the user's data home ($XDG_DATA_HOME, the Application Support of the installed
/// layout); else the development root on the development volume. Creates nothing.
std::filesystem::path storageURL();

/// The fixed development root: a folder on an external development volume.
inline constexpr const char* kDevelopmentStorageRoot = "/mnt/DevDisk/corvane";

/// True when the variable is present and exactly "1".
bool environmentIsOne(const char* name);

}  // namespace corvane
