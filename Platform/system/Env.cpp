/*
 * Wraps getenv, setenv and unsetenv behind one process-wide mutex. On top of them it builds the
 * reading of on/off switches and a scoped override that restores the earlier value.
 */
#include "Platform/system/Env.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace platform::env {

namespace {
// setenv/getenv are not thread-safe against each other; serialise our own uses.
std::mutex& envMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::optional<std::string> get(const std::string& name) {
    std::lock_guard lock(envMutex());
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied while still locked, since a later setenv may invalidate the pointer getenv returned.
    return std::string(v);
}

bool isSet(const std::string& name) { return get(name).has_value(); }

void set(const std::string& name, const std::string& value) {
    std::lock_guard lock(envMutex());
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
    std::lock_guard lock(envMutex());
    ::unsetenv(name.c_str());
}

bool isOffValue(const std::string& value, bool noIsOff) {
    auto b = value.find_first_not_of(" \t\r\n");
    auto e = value.find_last_not_of(" \t\r\n");
    // An all-blank value trims to empty, which is no off value, so it reads as on. Example: "
    // FALSE" with a trailing newline becomes "false" and reads as off.
    std::string v = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v == "0" || v == "false" || (noIsOff && v == "no");
}

bool flag(const std::string& name, bool defaultValue, bool noIsOff) {
    auto v = get(name);
    if (!v) return defaultValue;
    return !isOffValue(*v, noIsOff);
}

// name_ is declared first, so get(name_) records the earlier value before the body changes it; an
// absent earlier value makes the destructor unset the variable.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), previous_(get(name_)) {
    if (value) set(name_, *value); else unset(name_);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) set(name_, *previous_); else unset(name_);
}

}  // namespace platform::env
