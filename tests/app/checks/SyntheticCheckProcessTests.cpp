// The "--self-test" mode of the program with the fixture kernels and the designed meeting voices: the events, their
// keys and types, and the exit status, for a passing run and for the ways it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "tests/app/checks/SyntheticCheckRun.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::CheckRun;
using testsupport::named;
using testsupport::runCheck;
using testsupport::RunOptions;
using testsupport::shape;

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

}  // namespace
}  // namespace corvane
