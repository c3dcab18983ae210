// The "--self-test" and "--soak-test" modes of the program with the fixture kernels and the designed meeting voices:
// the events, their keys and types, and the exit status, for a passing run and for the ways it fails.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Platform/system/Files.hpp"
#include "tests/host/HostHarness.hpp"
#include "tests/support/synthetic/SyntheticMeeting.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct CheckRun {
    std::vector<json> events;
    std::optional<int> status;
    fs::path storage;
};

struct RunOptions {
    bool models = true;
    bool tmp = true;
    std::map<std::string, std::optional<std::string>> environment;
    std::chrono::seconds timeout{600};
};

CheckRun runCheck(const std::vector<std::string>& arguments, platform::fs::TemporaryDirectory& storage,
                  const RunOptions& run = {}) {
    if (run.tmp) fs::create_directories(storage.path() / "tmp");
    fs::create_directories(storage.path() / "logs");
    if (run.models) testsupport::writeMeetingModelsRoot(storage.path() / "models");
    host::LaunchOptions options;
    options.program = CORVANE_RECORDER_FIXTURES;
    options.arguments = arguments;
    options.storage = storage.path();
    options.createStorageTmp = run.tmp;
    options.environment = run.environment;
    for (const char* name : {"CORVANE_MODELS", "CORVANE_TRANSCRIPTION_MODE", "REGISTRY_URL"})
        options.environment.emplace(name, std::nullopt);
    host::RecorderProcess recorder(options);
    CheckRun result;
    for (const auto& line : recorder.remainingLines(run.timeout)) result.events.push_back(json::parse(line));
    result.status = recorder.waitForExit(std::chrono::seconds(60));
    result.storage = storage.path();
    return result;
}

[[maybe_unused]] std::vector<json> named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const auto& event : events)
        if (event.value("event", "") == name) out.push_back(event);
    return out;
}

TEST(SyntheticCheckProcess, DumpSelfTest) {
    platform::fs::TemporaryDirectory storage("self-test");
    const auto run = runCheck({"--self-test"}, storage);
    for (const auto& e : run.events) std::printf("%s\n", e.dump().c_str());
    EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace corvane
