/*
 * Builds the in-memory settings store for interface checks. On first use it creates a
 * MemorySettings and copies in the top-level values of the user's JSON settings file, when the
 * standard store is file-backed and the file parses as an object; later calls return that same
 * store.
 */
#include "CorvaneRecorder/checks/UiCheckSettings.hpp"

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "Platform/system/Files.hpp"

namespace corvane {
namespace {

void seedFromUserSettings(MemorySettings& scratch) {
    const auto* file = dynamic_cast<const JsonFileSettings*>(&Settings::standard());
    if (file == nullptr) return;
    const auto text = platform::fs::tryReadFile(file->path());
    if (!text) return;
    // With exceptions off, invalid text yields a discarded value, not an object, and seeding
    // stops. Nested objects, arrays and null are skipped; integers are tested before other
    // numbers, so 3 stays an integer.
    const nlohmann::json object = nlohmann::json::parse(*text, nullptr, false);
    if (!object.is_object()) return;
    for (const auto& [key, value] : object.items()) {
        if (value.is_string()) {
            scratch.setString(key, value.get<std::string>());
        } else if (value.is_boolean()) {
            scratch.setBoolean(key, value.get<bool>());
        } else if (value.is_number_integer()) {
            scratch.setInteger(key, value.get<long long>());
        } else if (value.is_number()) {
            scratch.setNumber(key, value.get<double>());
        }
    }
}

}  // namespace

Settings& uiCheckSettings() {
    // A function-local static: initialised once, even with concurrent first calls.
    static MemorySettings* scratch = [] {
        auto* store = new MemorySettings();  // lives to the end of the process, like the standard store
        seedFromUserSettings(*store);
        return store;
    }();
    return *scratch;
}

}  // namespace corvane
