#include "CorvaneRecorder/settings/Settings.hpp"

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"

namespace corvane {
namespace fs = std::filesystem;

std::optional<std::string> Settings::string(const std::string& key) const {
    const auto v = value(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

bool Settings::boolean(const std::string& key) const {
    const auto v = value(key);
    return v && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

std::optional<long long> Settings::integer(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (std::holds_alternative<long long>(*v)) return std::get<long long>(*v);
    if (std::holds_alternative<double>(*v)) {
        const double d = std::get<double>(*v);
        // Only integral values that survive the conversion exactly.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.0e18 && d <= 9.0e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<double> Settings::number(const std::string& key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (std::holds_alternative<double>(*v)) return std::get<double>(*v);
    if (std::holds_alternative<long long>(*v)) return static_cast<double>(std::get<long long>(*v));
    return std::nullopt;
}

void Settings::setSaveFailureHandler(SaveFailureHandler handler) {
    std::lock_guard lock(handlerMutex_);
    saveFailureHandler_ = std::move(handler);
}

void Settings::reportSaveFailure(const std::string& key, const std::string& reason) const {
    // Standard error is the log: standard output is the host pipe.
    std::fprintf(stderr, "corvane: setting \"%s\" could not be saved: %s\n", key.c_str(), reason.c_str());
    SaveFailureHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = saveFailureHandler_;
    }
    if (handler) handler(key, reason);
}

Settings& Settings::standard() {
    static JsonFileSettings settings(
        [] { return platform::paths::configHome() / "corvane" / "settings.json"; });
    return settings;
}

namespace {

// The file's object, and whether a file was there that could not be read as one.
struct Loaded {
    nlohmann::json object = nlohmann::json::object();
    bool unreadable = false;
};

Loaded load(const fs::path& path) {
    Loaded loaded;
    std::ifstream in(path, std::ios::binary);
    if (!in) return loaded;
    std::stringstream bytes;
    bytes << in.rdbuf();
    nlohmann::json parsed = nlohmann::json::parse(bytes.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        loaded.object = std::move(parsed);
    } else {
        loaded.unreadable = true;
    }
    return loaded;
}

std::optional<SettingValue> fromJson(const nlohmann::json& v) {
    if (v.is_string()) return SettingValue(v.get<std::string>());
    if (v.is_boolean()) return SettingValue(v.get<bool>());
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<unsigned long long>() > LLONG_MAX))
        return SettingValue(v.get<long long>());
    if (v.is_number()) return SettingValue(v.get<double>());
    return std::nullopt;
}

nlohmann::json toJson(const SettingValue& v) {
    return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

}  // namespace

JsonFileSettings::JsonFileSettings(fs::path path) : provider_([path = std::move(path)] { return path; }) {}
JsonFileSettings::JsonFileSettings(PathProvider provider) : provider_(std::move(provider)) {}

std::optional<SettingValue> JsonFileSettings::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (const auto kept = unsaved_.find(key); kept != unsaved_.end()) return kept->second;
    const Loaded loaded = load(path());
    const auto it = loaded.object.find(key);
    if (it == loaded.object.end()) return std::nullopt;
    return fromJson(*it);
}

void JsonFileSettings::setValue(const std::string& key, std::optional<SettingValue> value) {
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        unsaved_[key] = std::move(value);
        const fs::path file = path();
        Loaded loaded = load(file);
        for (const auto& [k, v] : unsaved_) {
            if (v) {
                loaded.object[k] = toJson(*v);
            } else {
                loaded.object.erase(k);
            }
        }
        try {
            std::error_code ignored;
            fs::create_directories(file.parent_path(), ignored);
            if (loaded.unreadable) {
                // Keep what was there: a hand-edited file with a typo must not vanish on the next write.
                fs::path aside = file;
                aside += ".unreadable";
                fs::rename(file, aside, ignored);
            }
            platform::fs::atomicWrite(file, loaded.object.dump(2) + "\n");
            unsaved_.clear();
        } catch (const std::exception& e) {
            failure = *e.what() != '\0' ? e.what() : "the file could not be written";
        }
    }
    if (!failure.empty()) reportSaveFailure(key, failure);
}

std::optional<SettingValue> MemorySettings::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemorySettings::setValue(const std::string& key, std::optional<SettingValue> value) {
    std::lock_guard lock(mutex_);
    if (value) {
        values_[key] = std::move(*value);
    } else {
        values_.erase(key);
    }
}

TranscriptionMode loadTranscriptionMode(const Settings& settings) {
    return settings.string("transcriptionMode") == "frontier" ? TranscriptionMode::frontier
                                                               : TranscriptionMode::standard;
}

}  // namespace corvane
