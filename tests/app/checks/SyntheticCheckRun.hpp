// Runs the fixture recorder in a check mode on a fresh storage root and collects its events and exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/system/Files.hpp"

namespace corvane::testsupport {

struct CheckRun {
    std::vector<nlohmann::json> events;
    std::optional<int> status;
    std::filesystem::path storage;
};

struct RunOptions {
    bool models = true;
    bool tmp = true;
    std::map<std::string, std::optional<std::string>> environment;
    std::chrono::seconds timeout{600};
};

// Starts the fixture recorder with ARGUMENTS on STORAGE (with the meeting models and "tmp" unless RUN says otherwise)
// and reads its events until it ends or RUN's time-out passes.
CheckRun runCheck(const std::vector<std::string>& arguments, platform::fs::TemporaryDirectory& storage,
                  const RunOptions& run = {});

// The events whose "event" is NAME, in order.
std::vector<nlohmann::json> named(const std::vector<nlohmann::json>& events, const std::string& name);

// Keys and JSON types of an event, as "key:type".
std::set<std::string> shape(const nlohmann::json& event);

}  // namespace corvane::testsupport
