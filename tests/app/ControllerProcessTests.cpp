// The controller as the host sees it: the fixture recorder under `--control-test` with synthetic models, driven
// through the pipe. Commands, control actions and their replies, the model preparation and the smoke test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/controller/ControlledRecorder.hpp"

using corvane::testsupport::ControlledLaunch;
using corvane::testsupport::ControlledRecorder;
using nlohmann::json;

namespace {

// A recorder that has reported "ready".
struct ReadyRecorder {
    explicit ReadyRecorder(ControlledLaunch launch = {}) : recorder(std::move(launch)) {
        ready = recorder.waitForEvent("ready").has_value();
    }
    ControlledRecorder recorder;
    bool ready = false;
};

}  // namespace

TEST(ControllerLaunch, ControlTestReachesReadyWithTheShortcutDisabled) {
    ReadyRecorder r;
    ASSERT_TRUE(r.ready) << r.recorder.eventNames();
    const json status = r.recorder.control("status");
    EXPECT_EQ(status, (json{{"ok", true},
                            {"phase", "idle"},
                            {"sessionId", ""},
                            {"application", ""},
                            {"liveWordCount", 0},
                            {"canCancel", false},
                            {"screenshotCount", 0},
                            {"inputMonitoringGranted", status.value("inputMonitoringGranted", false)},
                            {"shortcutListening", false},
                            {"shortcutState", "disabledForTest"},
                            {"shortcut", "fnSpace"}}));
}

// One whole controlled meeting as a host drives it.
TEST(ControllerMeeting, ControlledMeetingFromStartToRecapQueued) {
    ReadyRecorder r;
    ASSERT_TRUE(r.ready) << r.recorder.eventNames();
    auto& rec = r.recorder;

    const json started = rec.control("start", {{"microphoneOnly", true}, {"threadTitle", "Weekly sync"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    EXPECT_EQ(started["phase"], "listening");
    EXPECT_EQ(started["application"], "Microphone only");
    const std::string session = started["sessionId"];
    EXPECT_EQ(session.size(), 36u);

    const json status = rec.control("status");
    EXPECT_EQ(status.size(), 11u) << status.dump();
    EXPECT_EQ(status["phase"], "listening");
    EXPECT_EQ(status["sessionId"], session);
    EXPECT_EQ(status["liveWordCount"], 1);
    EXPECT_EQ(status["canCancel"], false);  // started from a chat
    EXPECT_EQ(status["shortcutState"], "disabledForTest");

    EXPECT_EQ(rec.control("test-context-append"), (json{{"ok", true}}));
    // The controlled start's word plus 4500 appended ones, read page by page from each next cursor.
    std::vector<std::size_t> pages;
    std::vector<std::string> texts;
    std::int64_t cursor = 0;
    for (bool more = true; more;) {
        const json page = rec.control("context", {{"since", cursor}, {"sessionId", session}});
        ASSERT_EQ(page.value("ok", false), true) << page.dump();
        EXPECT_EQ(page["provisionalSpeakers"], true);
        EXPECT_EQ(page["warnings"], json::array());
        pages.push_back(page["words"].size());
        for (const auto& word : page["words"]) texts.push_back(word["text"]);
        cursor = page["nextCursor"];
        more = page["hasMore"];
        ASSERT_LE(pages.size(), 4u);
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{2000, 2000, 501}));
    ASSERT_EQ(texts.size(), 4501u);
    EXPECT_EQ(texts[1], "Controlled chunk 1");
    EXPECT_EQ(texts[4500], "Controlled chunk 4500");
    const json end = rec.control("context", {{"since", 4501}});
    EXPECT_EQ(end["words"], json::array());
    EXPECT_EQ(end["nextCursor"], 4501);
    EXPECT_EQ(end["hasMore"], false);
    EXPECT_EQ(rec.control("context", {{"since", 4502}}),
              (json{{"ok", false}, {"error", "Invalid meeting context cursor."}}));

    const json stopped = rec.control("stop");
    EXPECT_EQ(stopped["sessionId"], session);
    // Under --control-test the stop finishes at once; "You" is no diarized speaker, so naming submits at once.
    EXPECT_EQ(stopped["phase"], "generating");
    const auto transcript = rec.seen("transcript");
    ASSERT_TRUE(transcript) << rec.eventNames();
    EXPECT_EQ((*transcript)["words"].size(), 4501u);
    EXPECT_EQ((*transcript)["application"], "Microphone only");
    EXPECT_EQ(rec.control("status")["phase"], "generating");

    rec.send({{"command", "recap-queued"}});
    const json after = rec.control("status");
    EXPECT_EQ(after["phase"], "idle");
    EXPECT_EQ(after["sessionId"], "");
    EXPECT_EQ(after["liveWordCount"], 0);
}
