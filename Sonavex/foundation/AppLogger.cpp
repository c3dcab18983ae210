/*
 * Stores the default subsystem for new loggers behind a mutex and maps raw integers to log levels.
 */
#include "Sonavex/foundation/AppLogger.hpp"

#include <mutex>

namespace sonavex {

namespace {
// The function-local statics are built on first use, so any logger constructed during static
// initialisation still finds them ready.
std::mutex& subsystemMutex() {
    static std::mutex m;
    return m;
}
std::string& subsystemValue() {
    static std::string s = "com.tarnwell";
    return s;
}
}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
    // Only 0 through 5 name a Level; anything else gives no value.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

// The default is copied at construction, so later calls to setDefaultSubsystem leave this logger
// unchanged.
AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard l(subsystemMutex());
    return subsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard l(subsystemMutex());
    subsystemValue() = std::move(subsystem);
}

}  // namespace sonavex
