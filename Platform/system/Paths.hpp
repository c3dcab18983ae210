#pragma once
// Per-user folders (XDG). Every root is read from the environment at call time, so tests can point them at
// temporary folders. The "Application Support" folder (models, portable storage) is dataHome().
#include <filesystem>

namespace platform::paths {

std::filesystem::path homeDir();     // $HOME, else the password database entry, else "/"
std::filesystem::path dataHome();    // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path cacheHome();   // $XDG_CACHE_HOME, else ~/.cache
std::filesystem::path configHome();  // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path tempDir();     // $TMPDIR, else /tmp

}  // namespace platform::paths
