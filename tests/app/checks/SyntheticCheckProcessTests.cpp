// The "--self-test" and "--soak-test" modes of the program with the fixture kernels and the designed meeting voices:
// the events, their keys and types, and the exit status, for a passing run and for the ways it fails.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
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

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const auto& event : events)
        if (event.value("event", "") == name) out.push_back(event);
    return out;
}

// Keys and JSON types of an event, as "key:type".
std::set<std::string> shape(const json& event) {
    std::set<std::string> out;
    for (const auto& [key, value] : event.items()) {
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

void expectFailure(const CheckRun& run) {
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back(), (json{{"event", "check"},
                                       {"ok", false},
                                       {"code", "model-or-synthetic-check-failed"},
                                       {"errorType", "CorvaneRecorder.CorvaneError"}}))
        << json(run.events).dump();
    EXPECT_EQ(run.status, 1);
}

TEST(SyntheticCheckProcess, SelfTestPassesWithTheDesignedMeeting) {
    platform::fs::TemporaryDirectory storage("self-test");
    const auto run = runCheck({"--self-test"}, storage);
    ASSERT_EQ(run.status, 0) << json(run.events).dump();

    const auto stages = named(run.events, "check");
    ASSERT_EQ(stages.size(), 2u) << json(run.events).dump();
    EXPECT_EQ(stages[0], (json{{"event", "check"}, {"stage", "native-microphone-packets"}, {"fileWritesDenied", true},
                               {"ok", true}}));
    EXPECT_EQ(stages[1], (json{{"event", "check"}, {"ok", true}, {"mode", "--self-test"}}));
    EXPECT_EQ(run.events.back(), stages[1]);

    const auto results = named(run.events, "synthetic-results");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(shape(results[0]),
              (std::set<std::string>{"audioSeconds:double", "bounded:bool", "english:bool", "event:string",
                                     "fileWritesDeniedDuringInference:bool", "finalSpeechFlushed:bool",
                                     "frontierWindows:int", "german:bool", "peakBufferedSamples:int",
                                     "processingSeconds:double", "speakers:int", "stableReturningSpeakers:bool",
                                     "transcriptionMode:string", "uncertainWords:int", "wordCount:int",
                                     "wordErrorRate:double"}));
    EXPECT_EQ(shape(results[1]),
              (std::set<std::string>{"event:string", "frontierWindows:int", "meetingSeconds:double",
                                     "microphoneLabelYou:bool", "processingSeconds:double", "secondSession:bool",
                                     "separateStreamOverlap:bool", "wordCount:int"}));
    EXPECT_EQ(shape(results[2]),
              (std::set<std::string>{"event:string", "inPerson:bool", "microphoneLabelYouReplaced:bool",
                                     "roomSpeakers:int", "roomSpeakersSeparated:bool",
                                     "roomSpeakersStableAcrossGap:bool", "wordCount:int"}));
    // The designed voices are recognised word for word and kept apart.
    EXPECT_EQ(results[0]["wordErrorRate"], 0.0);
    EXPECT_EQ(results[0]["stableReturningSpeakers"], true);
    EXPECT_EQ(results[0]["transcriptionMode"], "standard");
    EXPECT_EQ(results[2]["roomSpeakersStableAcrossGap"], true);
    EXPECT_TRUE(named(run.events, "warning").empty());
    // Nothing was written: the probe was refused.
    for (const auto& entry : fs::directory_iterator(run.storage / "tmp"))
        EXPECT_NE(entry.path().filename().string().rfind("write-audit-", 0), 0u) << entry.path();
}

TEST(SyntheticCheckProcess, OneVoiceFailsAfterTheRoomPass) {
    platform::fs::TemporaryDirectory storage("self-test-one-voice");
    RunOptions options;
    options.environment["CORVANE_TEST_SPEECH"] = "one-voice";
    const auto run = runCheck({"--self-test"}, storage, options);
    const auto results = named(run.events, "synthetic-results");
    ASSERT_EQ(results.size(), 3u) << json(run.events).dump();
    // Pass 1 passes its own verdict with one label for both languages, which is not a stable pair of speakers.
    EXPECT_EQ(results[0]["speakers"], 1);
    EXPECT_EQ(results[0]["stableReturningSpeakers"], false);
    // One voice in the room is no room of two: the microphone keeps "You", and the check stops there.
    EXPECT_EQ(results[2]["roomSpeakersSeparated"], false);
    EXPECT_EQ(results[2]["microphoneLabelYouReplaced"], false);
    expectFailure(run);
}

TEST(SyntheticCheckProcess, MissingModelsOrTmpFailWithOneEvent) {
    {
        platform::fs::TemporaryDirectory storage("self-test-no-models");
        RunOptions options;
        options.models = false;
        const auto run = runCheck({"--self-test"}, storage, options);
        ASSERT_EQ(named(run.events, "check").size(), 1u) << json(run.events).dump();
        expectFailure(run);
    }
    {
        // Without "tmp" the probe cannot prove the guard: the check stops before any audio is fed.
        platform::fs::TemporaryDirectory storage("self-test-no-tmp");
        RunOptions options;
        options.tmp = false;
        const auto run = runCheck({"--self-test"}, storage, options);
        EXPECT_EQ(named(run.events, "check").size(), 1u) << json(run.events).dump();
        EXPECT_TRUE(named(run.events, "synthetic-results").empty());
        expectFailure(run);
    }
}

TEST(SyntheticCheckProcess, SoakRunsNinetyMinutesAfterTheSelfTest) {
    platform::fs::TemporaryDirectory storage("soak-test");
    RunOptions options;
    options.timeout = std::chrono::seconds(3000);
    const auto started = std::chrono::steady_clock::now();
    const auto run = runCheck({"--self-test", "--soak-test"}, storage, options);
    std::printf("soak run: %.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ASSERT_EQ(run.status, 0) << json(run.events).dump();

    const auto progress = named(run.events, "soak-progress");
    ASSERT_EQ(progress.size(), 17u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["audioMinutes"], 5 * static_cast<int>(i + 1));
        EXPECT_EQ(shape(progress[i]), (std::set<std::string>{"audioMinutes:int", "awakeSeconds:double", "event:string",
                                                             "peakResidentBytes:int", "wallSeconds:double",
                                                             "wordCount:int"}));
    }
    const auto results = named(run.events, "soak-results");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
    EXPECT_EQ(results[0]["audioMinutes"], 90);
    EXPECT_GT(results[0]["lastWordSeconds"].get<double>(), 5385.0);
    EXPECT_GT(results[0]["wordCount"].get<int>(), 10000);
    EXPECT_EQ(results[0]["firstMinuteSpeakers"], (json{"Speaker 1", "Speaker 2"}));
    EXPECT_EQ(results[1], (json{{"event", "soak-results"}, {"repeatedSessionAfter90Minutes", true}, {"ok", true}}));
    EXPECT_EQ(run.events.back(), (json{{"event", "check"}, {"ok", true}, {"mode", "--soak-test"}}));
}

}  // namespace
}  // namespace corvane
