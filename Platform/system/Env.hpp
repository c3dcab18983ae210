#pragma once
// Environment access. Every read happens at the time of the call, so tests and callers may change the environment.
#include <optional>
#include <string>

namespace platform::env {

// The variable's value; absent when unset. An empty value is present and empty.
std::optional<std::string> get(const std::string& name);
bool isSet(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);

// On/off switches: "0" and "false" (and "no" when `noIsOff`) read as off, compared case-insensitively after trimming;
// any other present value is on; an unset variable gives `defaultValue`.
bool flag(const std::string& name, bool defaultValue, bool noIsOff = true);
// The same rule applied to a value already read.
bool isOffValue(const std::string& value, bool noIsOff = true);

// Sets or unsets variables for a scope and restores the previous values afterwards (tests).
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace platform::env
