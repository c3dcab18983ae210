// Named settings suites: one JSON object file per suite under the configuration folder.
#include <cerrno>
#include <system_error>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"

namespace corvane {

namespace {
void requireSafeName(const std::string& name) {
    // The name becomes a file name: it must not reach another folder or another suite's file.
    if (!platform::fs::isSafeComponent(name)) throw CorvaneError::unavailable("unsafe settings suite name");
}
}  // namespace

std::filesystem::path Settings::suitePath(const std::string& name) {
    return platform::paths::configHome() / "corvane" / "suites" / (name + ".json");
}

std::unique_ptr<Settings> Settings::suite(const std::string& name) {
    requireSafeName(name);
    return std::make_unique<JsonFileSettings>([name] { return suitePath(name); });
}

void Settings::removePersistentDomain(const std::string& name) {
    requireSafeName(name);
    const std::filesystem::path file = suitePath(name);
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw platform::Error("Could not remove the settings suite " + file.string() + ".", "POSIX", error.value());
}

}  // namespace corvane
