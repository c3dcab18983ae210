/*
 * Resolves per-user folders from the environment on each call, falling back to the home folder,
 * the password database or fixed paths.
 */
#include "Platform/system/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include "Platform/system/Env.hpp"

namespace platform::paths {

namespace {
// XDG says relative values are invalid and must be ignored.
std::filesystem::path xdg(const char* name, const char* fallbackUnderHome) {
    // An unset, empty or relative value, such as "data", falls back to the folder under homeDir().
    auto v = env::get(name);
    if (v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
    return homeDir() / fallbackUnderHome;
}
}  // namespace

std::filesystem::path homeDir() {
    auto h = env::get("HOME");
    if (h && !h->empty()) return std::filesystem::path(*h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
    return "/";
}

std::filesystem::path dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cacheHome() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path tempDir() {
    auto t = env::get("TMPDIR");
    // Unlike the XDG folders, any non-empty TMPDIR is taken as given, relative or not.
    if (t && !t->empty()) return std::filesystem::path(*t);
    return "/tmp";
}

}  // namespace platform::paths
