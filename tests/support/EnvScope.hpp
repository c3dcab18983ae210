#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Platform/system/Env.hpp"

namespace sonavex::testsupport {

// Sets an environment variable (or unsets it, given no value) for the life of the object, then restores what was
// there before.
class EnvScope {
public:
    EnvScope(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), previous_(platform::env::get(name_)) {
        apply(value);
    }
    ~EnvScope() { apply(previous_); }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            platform::env::set(name_, *value);
        } else {
            platform::env::unset(name_);
        }
    }
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace sonavex::testsupport
