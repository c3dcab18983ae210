// The "--soak-test" mode of the program with the fixture kernels: ninety simulated minutes after the self-test, with
// its progress and results events. A program of its own, so that it runs beside the other check-mode tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "tests/app/checks/SyntheticCheckRun.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;

// Runs the real recorder with the fixture models, so the whole ninety-minute soak executes; the
// time-out is raised from the default 600 s to 3000 s.
TEST(SyntheticSoakProcess, RunsNinetyMinutesAfterTheSelfTest) {
    platform::fs::TemporaryDirectory storage("soak-test");
    testsupport::RunOptions options;
    options.timeout = std::chrono::seconds(3000);
    const auto started = std::chrono::steady_clock::now();
    const auto run = testsupport::runCheck({"--self-test", "--soak-test"}, storage, options);
    // The wall time is only printed for information; nothing asserts on it.
    std::printf("soak run: %.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // On a non-zero status all captured events are dumped into the failure message.
    ASSERT_EQ(run.status, 0) << json(run.events).dump();

    const auto progress = testsupport::named(run.events, "soak-progress");
    // Seventeen progress events, the i-th at 5·(i+1) audio minutes, so the last one reports 85
    // minutes and the 90 are carried by the results event.
    ASSERT_EQ(progress.size(), 17u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["audioMinutes"], 5 * static_cast<int>(i + 1));
        EXPECT_EQ(testsupport::shape(progress[i]),
                  (std::set<std::string>{"audioMinutes:int", "awakeSeconds:double", "event:string",
                                         "peakResidentBytes:int", "wallSeconds:double", "wordCount:int"}));
    }
    const auto results = testsupport::named(run.events, "soak-results");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
    EXPECT_EQ(results[0]["audioMinutes"], 90);
    // 5385 s is 89 min 45 s, so the transcript must reach within 15 s of the 5400 s end.
    EXPECT_GT(results[0]["lastWordSeconds"].get<double>(), 5385.0);
    EXPECT_GT(results[0]["wordCount"].get<int>(), 10000);
    EXPECT_EQ(results[0]["firstMinuteSpeakers"], (json{"Speaker 1", "Speaker 2"}));
    // The second results event has exactly these three keys.
    EXPECT_EQ(results[1], (json{{"event", "soak-results"}, {"repeatedSessionAfter90Minutes", true}, {"ok", true}}));
    // The check summary for the soak mode must be the very last event.
    EXPECT_EQ(run.events.back(), (json{{"event", "check"}, {"ok", true}, {"mode", "--soak-test"}}));
}

}  // namespace
}  // namespace corvane
