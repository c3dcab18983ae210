/*
 * Launches the fixture recorder as a child process through the host harness, then parses each line
 * it prints as a JSON event. The storage root first gets a logs directory and, unless RunOptions
 * turns them off, a tmp directory and the meeting models. runCheck returns the events with the
 * exit status and the storage path. named filters events by their "event" field, and shape reduces
 * an event to key:type pairs, so tests can compare an event's schema apart from its values.
 */
#include "tests/app/checks/SyntheticCheckRun.hpp"

#include <nlohmann/json.hpp>

#include "tests/host/HostHarness.hpp"
#include "tests/support/synthetic/SyntheticMeeting.hpp"

namespace corvane::testsupport {

namespace fs = std::filesystem;
using json = nlohmann::json;

CheckRun runCheck(const std::vector<std::string>& arguments, platform::fs::TemporaryDirectory& storage,
                  const RunOptions& run) {
    if (run.tmp) fs::create_directories(storage.path() / "tmp");
    fs::create_directories(storage.path() / "logs");
    if (run.models) testsupport::writeMeetingModelsRoot(storage.path() / "models");
    host::LaunchOptions options;
    options.program = CORVANE_RECORDER_FIXTURES;
    options.arguments = arguments;
    options.storage = storage.path();
    options.createStorageTmp = run.tmp;
    options.environment = run.environment;
    // emplace keeps any entry the caller already gave in run.environment, so these three names are
    // entered as std::nullopt only when RunOptions leaves them out.
    for (const char* name : {"CORVANE_MODELS", "CORVANE_TRANSCRIPTION_MODE", "REGISTRY_URL"})
        options.environment.emplace(name, std::nullopt);
    host::RecorderProcess recorder(options);
    CheckRun result;
    // json::parse throws on a line that is not valid JSON, so stray output fails the check instead
    // of being skipped.
    for (const auto& line : recorder.remainingLines(run.timeout)) result.events.push_back(json::parse(line));
    result.status = recorder.waitForExit(std::chrono::seconds(60));
    result.storage = storage.path();
    return result;
}

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const auto& event : events)
        if (event.value("event", "") == name) out.push_back(event);
    return out;
}

std::set<std::string> shape(const json& event) {
    std::set<std::string> out;
    for (const auto& [key, value] : event.items()) {
        // Integer and float follow how nlohmann stored the number, so 5 is int and 5.0 is double;
        // null and objects both end up as other.
        std::string type = value.is_boolean()           ? "bool"
                           : value.is_number_integer()  ? "int"
                           : value.is_number_float()    ? "double"
                           : value.is_string()          ? "string"
                           : value.is_array()           ? "array"
                                                        : "other";
        out.insert(key + ":" + type);
    }
    return out;
}

}  // namespace corvane::testsupport
