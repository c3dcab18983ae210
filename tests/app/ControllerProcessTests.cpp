// The controller as the host sees it: the fixture recorder under `--control-test` with synthetic models, driven
// through the pipe. Commands, control actions and their replies, the model preparation and the smoke test.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "tests/support/SettingsSaveLock.hpp"
#include "tests/support/controller/ControlledRecorder.hpp"

using corvane::testsupport::ControlledLaunch;
using corvane::testsupport::ControlledRecorder;
using nlohmann::json;

namespace {

// A recorder that has reported "ready".
struct ReadyRecorder {
    // Starts the recorder from `launch` and blocks until it reports "ready" or the wait gives up;
    // `ready` records which of the two happened, so each test asserts on it and prints the event
    // names when it is false.
    explicit ReadyRecorder(ControlledLaunch launch = {}) : recorder(std::move(launch)) {
        ready = recorder.waitForEvent("ready").has_value();
    }
    ControlledRecorder recorder;
    bool ready = false;
};

// Looks through every event read so far for a "warning" whose code is "settings-not-saved";
// `value` with an empty default lets events that lack either key count as a non-match instead of
// throwing.
bool warnedSettingsNotSaved(const ControlledRecorder& rec) {
    return std::any_of(rec.events.begin(), rec.events.end(), [](const json& e) {
        return e.value("event", "") == "warning" && e.value("code", "") == "settings-not-saved";
    });
}

}  // namespace

// Compares the whole idle status object, so any extra or missing key fails.
// "inputMonitoringGranted" is copied from the reply itself: the key must be present, but its value
// depends on the machine and is not checked.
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

    // A microphone-only start needs a thread title; a start made this way counts as started from a
    // chat, which is why "canCancel" is false below.
    const json started = rec.control("start", {{"microphoneOnly", true}, {"threadTitle", "Weekly sync"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    EXPECT_EQ(started["phase"], "listening");
    EXPECT_EQ(started["application"], "Microphone only");
    const std::string session = started["sessionId"];
    // 36 characters is the length of a UUID in its usual hyphenated text form (32 hex digits and 4
    // hyphens).
    EXPECT_EQ(session.size(), 36u);

    const json status = rec.control("status");
    // The same 11 keys as the idle status in the launch test.
    EXPECT_EQ(status.size(), 11u) << status.dump();
    EXPECT_EQ(status["phase"], "listening");
    EXPECT_EQ(status["sessionId"], session);
    // The controlled start puts one word into the live context before any speech.
    EXPECT_EQ(status["liveWordCount"], 1);
    EXPECT_EQ(status["canCancel"], false);  // started from a chat
    EXPECT_EQ(status["shortcutState"], "disabledForTest");

    // Appends 4500 numbered words to the running meeting. With the start's word that makes 4501,
    // which the paging below reads back.
    EXPECT_EQ(rec.control("test-context-append"), (json{{"ok", true}}));
    // The controlled start's word plus 4500 appended ones, read page by page from each next cursor.
    std::vector<std::size_t> pages;
    std::vector<std::string> texts;
    std::int64_t cursor = 0;
    // Each page holds at most 2000 words. With 4501 words, the since values run 0, 2000 and 4000,
    // and the third page of 501 words reports hasMore false. The ASSERT_LE stops the loop if
    // "hasMore" never turns false.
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
    // Index 0 is the start's word, so appended chunk n sits at index n. Chunks are numbered from
    // 1.
    EXPECT_EQ(texts[1], "Controlled chunk 1");
    EXPECT_EQ(texts[4500], "Controlled chunk 4500");
    // A cursor equal to the word count is valid and yields an empty, final page whose nextCursor
    // stays at 4501. One past it (4502) is refused, as the next check shows. Omitting "sessionId"
    // is accepted here.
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
    // The transcript carries all 4501 words, not the 2000-word page size used by "context".
    const auto transcript = rec.seen("transcript");
    ASSERT_TRUE(transcript) << rec.eventNames();
    EXPECT_EQ((*transcript)["words"].size(), 4501u);
    EXPECT_EQ((*transcript)["application"], "Microphone only");
    EXPECT_EQ(rec.control("status")["phase"], "generating");

    // "recap-queued" is a plain command with no reply. The status read after it shows that it
    // ended the generating phase and cleared the session and its live words.
    rec.send({{"command", "recap-queued"}});
    const json after = rec.control("status");
    EXPECT_EQ(after["phase"], "idle");
    EXPECT_EQ(after["sessionId"], "");
    EXPECT_EQ(after["liveWordCount"], 0);
}

namespace {

// One step of a scripted host session: a command sent and what comes back. A "control" step compares its reply's
// result with `reply` (keys not named there are not compared); any other step compares the events the command
// wrote (read up to a barrier request) with `events`, where each expected event names only the keys it checks.
// The text "<session>" in a sent command or an expectation stands for the meeting's current session identifier.
struct Step {
    // Labels the step in SCOPED_TRACE output.
    std::string name;
    json send;
    // Null marks an event step. Any other value makes this a control step whose reply is matched
    // against it.
    json reply = nullptr;
    // An empty array means the command must write no events before the barrier, which is how
    // ignored commands are checked.
    json events = json::array();
};

// Copies `value` with every string "<session>" replaced, at any depth, by `session`; object keys
// are left as they are. Example: {"sessionId": "<session>"} with session "abc" becomes
// {"sessionId": "abc"}. Before any reply has carried a session, the replacement is "".
json withSession(const json& value, const std::string& session) {
    if (value.is_string() && value.get<std::string>() == "<session>") return session;
    if (value.is_object() || value.is_array()) {
        json copy = value;
        for (auto& member : copy) member = withSession(member, session);
        return copy;
    }
    return value;
}

// Matches by subset for objects only. Every key in `expected` must be in `actual`, and its value
// must match recursively, while extra keys in `actual` are ignored. Arrays and scalars must be
// equal exactly. So {"ok": false} matches any refusal whatever its error text, but {"ok": true}
// does not match {"ok": false, …}.
bool matches(const json& expected, const json& actual) {
    if (!expected.is_object() || !actual.is_object()) return expected == actual;
    for (const auto& [key, value] : expected.items())
        if (!actual.contains(key) || !matches(value, actual.at(key))) return false;
    return true;
}

// Runs the steps in order against one recorder. A step that fails is reported under its name, and
// a failed ASSERT ends this function, not the test. `session` carries the latest session
// identifier from one step to the next, which is what makes "<session>" work.
void run(ControlledRecorder& rec, const std::vector<Step>& steps) {
    std::string session;
    int counter = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const json command = withSession(step.send, session);
        if (!step.reply.is_null()) {
            json request = command;
            // Each control step gets its own requestId ("step-1", "step-2", …), overwriting the
            // placeholder from control(), so the wait below can only pick this step's reply and
            // never a stale one.
            const std::string requestId = "step-" + std::to_string(++counter);
            request["requestId"] = requestId;
            rec.send(request);
            const auto reply = rec.waitFor([&](const json& e) {
                return e.value("event", "") == "control-reply" && e.value("requestId", "") == requestId;
            });
            ASSERT_TRUE(reply) << rec.eventNames();
            const json& result = (*reply)["result"];
            EXPECT_TRUE(matches(withSession(step.reply, session), result)) << result.dump();
            // Any reply that names a session updates it, including the empty identifier returned
            // in idle.
            if (result.contains("sessionId")) session = result["sessionId"].get<std::string>();
            continue;
        }
        rec.send(command);
        // The written events are read up to the barrier, so only what this command produced is
        // compared.
        const auto written = rec.eventsBeforeBarrier();
        const json expected = withSession(step.events, session);
        // The counts must agree before the element-wise loop runs, and matching is by position, so
        // the order of events matters.
        bool same = written.size() == expected.size();
        for (std::size_t i = 0; same && i < written.size(); ++i) same = matches(expected[i], written[i]);
        EXPECT_TRUE(same) << json(written).dump();
    }
}

// Builds a control request. An empty `action` leaves the key out, which is how the tests send a
// request with no action. An "action" already in `extra` survives in that case, as the "action not
// text" step relies on. The fixed requestId "r" is replaced by run().
json control(const std::string& action, json extra = json::object()) {
    extra["command"] = "control";
    extra["requestId"] = "r";
    if (!action.empty()) extra["action"] = action;
    return extra;
}

// A refusal carries an exact error text. Because matching is by subset, the reply may still hold
// other keys.
json refusal(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// Checks only that the request was refused, whatever text comes with it.
const json kPlainRefusal = {{"ok", false}};
const std::string kChoose = "Choose an application or microphone-only capture.";
// A refused start keeps its first sentence and says what the recorder waits for.
const std::string kActive = "A meeting is already active or models are not ready.";
// Each refused-start text is the kActive sentence followed by the specific reason. Tests compare
// the full text, so both parts must stay in step with the recorder.
const std::string kNoCapacity = kActive + " The host reported no recap capacity; a \"recap-capacity\" with "
                                          "\"available\": true lets meetings start again.";
const std::string kUpdating = kActive + " An update is being prepared.";
const std::string kRunning = kActive + " A meeting is running (phase \"listening\"): stop it first.";
const std::string kWaitsForRecap =
    kActive + " The last meeting's transcript waits for the host's \"recap-queued\" or \"complete\".";
const std::string kSubmitted = "The transcript has already been submitted. Cancel cannot retract an agent task.";
const std::string kShotRefused = "Screenshot unavailable. Finish the preview or check the 100-image limit.";

// Builds an "open-desktop" command that the fixture delivers. Each entry in `changes` overwrites a
// key, or removes it when the value is null. For example, {"requestID": null, "requestId": …}
// moves the identifier to a differently cased key.
json openDesktop(json changes = json::object()) {
    json command = {{"command", "open-desktop"},
                    {"recapId", "recap-7"},
                    {"url", "claude://new?q=hello"},
                    {"requestID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                    {"prompt", "Write the recap."},
                    {"client", "Claude Desktop"},
                    {"screenshots", json::array({{{"data", "aGk="}}})}};
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null())
            command.erase(key);
        else
            command[key] = value;
    }
    return command;
}

// Builds `count` copies of the valid screenshot. The tests use 100, which is accepted, and 101,
// which is refused.
json manyScreenshots(std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"data", "aGk="}});
    return list;
}

// The only event a delivered open-desktop writes in these tests.
const json kDelivered = {{"event", "desktop-opened"}, {"recapId", "recap-7"}, {"ok", true}, {"delivered", true}};

}  // namespace

// Requests and commands that are refused, ignored or answered without a meeting running, in "idle".
TEST(ControllerCommands, EdgeCasesWithoutAMeeting) {
    ReadyRecorder r;
    ASSERT_TRUE(r.ready) << r.recorder.eventNames();
    // The order of steps matters. The reported pending recap makes "prepare-update" refuse. The
    // capacity report of false then makes "start" refuse until an empty report resets it. "update
    // accepted" comes last because it moves the recorder into "updating", where starts are
    // refused. Steps without a reply expect no events at all: malformed or invalid commands are
    // dropped silently.
    run(r.recorder, {
        {"command key not text", {{"command", 5}}},
        {"unknown command", {{"command", "launch"}}},
        {"no command key", {{"requestId", "r"}, {"action", "status"}}},
        {"control without requestId", {{"command", "control"}, {"action", "status"}}},
        {"control with a numeric requestId", {{"command", "control"}, {"action", "status"}, {"requestId", 7}}},
        {"control without action", control(""), refusal("Unknown meeting command.")},
        {"action not text", control("", {{"action", 3}}), refusal("Unknown meeting command.")},
        {"no shortcut action", control("shortcut", {{"shortcut", "keypadOnly"}}), refusal("Unknown meeting command.")},
        {"start with app and microphone", control("start", {{"app", "org.example.Meet"}, {"microphoneOnly", true},
                                                            {"threadTitle", "T"}}), refusal(kChoose)},
        {"start with neither", control("start", {{"threadTitle", "T"}}), refusal(kChoose)},
        {"start without thread title", control("start", {{"microphoneOnly", true}}), refusal(kChoose)},
        {"start with an app not running", control("start", {{"app", "org.example.NotRunning"}, {"threadTitle", "T"}}),
         refusal("The requested meeting application is not running.")},
        {"start with an unknown project", control("start", {{"microphoneOnly", true}, {"threadTitle", "T"},
                                                            {"projectId", "nope"}}),
         refusal("Unknown project glossary.")},
        {"stop in idle", control("stop"), {{"ok", true}, {"phase", "idle"}, {"sessionId", ""}}},
        {"cancel in idle", control("cancel"), {{"ok", true}, {"phase", "idle"}, {"sessionId", ""}}},
        {"context in idle", control("context"), refusal("Live context is available during capture and finishing.")},
        {"screenshot in idle", control("screenshot"), refusal(kShotRefused)},
        {"cancel stage in idle", control("test-cancel-stage", {{"stage", "naming"}}),
         refusal("Controlled test stage unavailable.")},
        {"context append in idle", control("test-context-append"), kPlainRefusal},
        {"standalone start for t3", control("test-standalone-start", {{"destination", "t3"}}), kPlainRefusal},
        {"shortcut without key", control("test-meeting-shortcut", {{"down", true}}), kPlainRefusal},
        {"shortcut with a Boolean key", control("test-meeting-shortcut", {{"key", true}, {"down", true}}),
         kPlainRefusal},
        {"pending recap reported", {{"command", "recap-capacity"}, {"available", true}, {"pending", 1}}},
        {"update with a pending recap", control("prepare-update"),
         refusal("Finish the current meeting and pending recaps before updating.")},
        {"no capacity", {{"command", "recap-capacity"}, {"available", false}}},
        {"start without capacity", control("start", {{"microphoneOnly", true}, {"threadTitle", "T"}}),
         refusal(kNoCapacity)},
        {"capacity reset by an empty report", {{"command", "recap-capacity"}}},
        {"open-desktop scheme t3", openDesktop({{"url", "t3://thread/1"}})},
        {"open-desktop client T3 Code", openDesktop({{"client", "T3 Code"}})},
        {"open-desktop 101 screenshots", openDesktop({{"screenshots", manyScreenshots(101)}})},
        {"open-desktop requestID no UUID", openDesktop({{"requestID", "request-1"}})},
        {"open-desktop key requestId", openDesktop({{"requestID", nullptr}, {"requestId", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})},
        {"open-desktop data not Base64", openDesktop({{"screenshots", json::array({{{"data", "aGk"}}})}})},
        {"open-desktop screenshot not an object", openDesktop({{"screenshots", json::array({"aGk="})}})},
        {"open-desktop without recapId", openDesktop({{"recapId", nullptr}})},
        {"open-desktop valid", openDesktop(), nullptr, json::array({kDelivered})},
        {"open-desktop with 100 screenshots", openDesktop({{"screenshots", manyScreenshots(100)},
                                                           {"url", "codex://chat"}, {"client", "ChatGPT"}}),
         nullptr, json::array({kDelivered})},
        {"open-recap-chat ignored under the test switch", {{"command", "open-recap-chat"}, {"client", "ChatGPT"}}},
        {"update accepted", control("prepare-update"), {{"ok", true}, {"phase", "updating"}}},
        {"start while updating", control("start", {{"microphoneOnly", true}, {"threadTitle", "T"}}),
         refusal(kUpdating)},
    });
}

// Commands and requests while a meeting runs and after it has been submitted.
TEST(ControllerCommands, EdgeCasesAroundAMeeting) {
    ReadyRecorder r;
    ASSERT_TRUE(r.ready) << r.recorder.eventNames();
    // A meeting started by the shortcut can be cancelled, unlike a chat start. A screenshot count
    // reported for another session does not block screenshots. Only the count of 100 for the
    // current session does. After stop, "error" leads to "handoff-error" and "complete" lets a new
    // meeting start. The last steps force "finishing", whose context still holds the start's
    // single word (nextCursor 1).
    run(r.recorder, {
        {"shortcut starts a meeting", control("test-meeting-shortcut", {{"shortcut", "controlOptionM"}, {"key", 46},
                                                                       {"down", true}, {"control", true},
                                                                       {"option", true}}),
         {{"ok", true}, {"phase", "listening"}}},
        {"recap-queued while listening is ignored", {{"command", "recap-queued"}}},
        {"complete while listening is ignored", {{"command", "complete"}}},
        {"error while listening is ignored", {{"command", "error"}}},
        {"still the same meeting", control("status"), {{"phase", "listening"}, {"sessionId", "<session>"},
                                                       {"liveWordCount", 1}, {"canCancel", true},
                                                       {"shortcut", "controlOptionM"}}},
        {"screenshot count of another session", {{"command", "screenshot-status"}, {"sessionId", "other"},
                                                 {"count", 100}}},
        {"screenshot accepted", control("screenshot"), {{"ok", true}, {"reviewRequired", false}}},
        {"the hundredth screenshot reported", {{"command", "screenshot-status"}, {"sessionId", "<session>"},
                                               {"count", 100}}},
        {"screenshot over the limit", control("screenshot"), refusal(kShotRefused)},
        {"context of another session", control("context", {{"sessionId", "other"}}),
         refusal("The meeting session changed. Reset the context cursor.")},
        {"negative cursor", control("context", {{"since", -1}}), refusal("Invalid meeting context cursor.")},
        {"start while listening", control("start", {{"microphoneOnly", true}, {"threadTitle", "T"}}),
         refusal(kRunning)},
        {"update while listening", control("prepare-update"),
         refusal("Finish the current meeting and pending recaps before updating.")},
        {"stop", control("stop"), {{"ok", true}, {"phase", "generating"}, {"sessionId", "<session>"}}},
        {"cancel after submitting", control("cancel"), refusal(kSubmitted)},
        {"start while generating", control("start", {{"microphoneOnly", true}, {"threadTitle", "T"}}),
         refusal(kWaitsForRecap)},
        {"the host's hand-off failed", {{"command", "error"}}},
        {"error leaves the transcript", control("status"), {{"phase", "handoff-error"}, {"canCancel", false}}},
        {"recap written", {{"command", "complete"}}},
        {"cancel when complete", control("cancel"), refusal(kSubmitted)},
        {"start in complete", control("start", {{"microphoneOnly", true}, {"threadTitle", "Chat"}}),
         {{"ok", true}, {"phase", "listening"}, {"application", "Microphone only"}}},
        {"cancel of a chat meeting", control("cancel"), refusal("Meetings started through chat use Stop only.")},
        {"cancel stage", control("test-cancel-stage", {{"stage", "finishing"}}), {{"ok", true}, {"phase", "finishing"}}},
        {"recap-queued while finishing is ignored", {{"command", "recap-queued"}}},
        {"context while finishing", control("context"), {{"ok", true}, {"nextCursor", 1}, {"hasMore", false}}},
        {"stop while finishing changes nothing", control("stop"), {{"ok", true}, {"phase", "finishing"}}},
    });
}

TEST(ControllerLaunch, SmokeTestReportsReadyAndEndsWithStatusZero) {
    ControlledLaunch launch;
    launch.arguments = {"--smoke-test"};
    ControlledRecorder rec(launch);
    // Reads every line the process writes, up to 120 seconds, with --smoke-test.
    const auto lines = rec.process().remainingLines(std::chrono::seconds(120));
    std::vector<json> events;
    for (const auto& line : lines) events.push_back(json::parse(line));
    // The search compares whole objects, so the ready event must carry no keys beyond "event". The
    // check result has to follow it immediately.
    const auto ready = std::find(events.begin(), events.end(), json{{"event", "ready"}});
    ASSERT_NE(ready, events.end()) << json(events).dump();
    ASSERT_NE(ready + 1, events.end());
    EXPECT_EQ(*(ready + 1), (json{{"event", "check"}, {"mode", "smoke-test"}, {"ok", true}}));
    EXPECT_EQ(rec.process().waitForExit(), 0);
}

TEST(ControllerLaunch, WithoutModelsTheSmokeTestReportsModelsUnavailableAndStatusOne) {
    ControlledLaunch launch;
    launch.arguments = {"--smoke-test"};
    launch.models = false;
    // Without models, the last line is the models-unavailable status, "ready" never appears, and
    // the exit status is 1.
    ControlledRecorder rec(launch);
    const auto lines = rec.process().remainingLines(std::chrono::seconds(120));
    std::vector<json> events;
    for (const auto& line : lines) events.push_back(json::parse(line));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (json{{"event", "status"}, {"code", "models-unavailable"}})) << json(events).dump();
    EXPECT_EQ(std::count(events.begin(), events.end(), json{{"event", "ready"}}), 0);
    EXPECT_EQ(rec.process().waitForExit(), 1);
}

TEST(ControllerLaunch, WithoutModelsTheLiveApplicationIsBlocked) {
    ControlledLaunch launch;
    launch.models = false;
    ControlledRecorder rec(launch);
    // Without models the live application does not exit. It reports the status, enters "blocked"
    // and refuses starts while the process keeps running.
    ASSERT_TRUE(rec.waitForEvent("status")) << rec.eventNames();
    EXPECT_EQ(rec.events.back()["code"], "models-unavailable");
    EXPECT_EQ(rec.control("status")["phase"], "blocked");
    // The refusal names the models, where they were looked for and how they arrive.
    EXPECT_EQ(rec.control("start", {{"microphoneOnly", true}, {"threadTitle", "T"}}),
              refusal(kActive + " The speech models did not load, so no meeting can start. Corvane looks for its "
                                "speech models (Parakeet v3 and Sortformer) in " +
                      (rec.process().storageRoot() / "models").string() +
                      ". Run it once with --models to download them from the model hub, then restart it."));
    EXPECT_TRUE(rec.process().running());
}

// A saved Frontier mode whose Canary models are missing falls back to Standard and still reports "ready".
TEST(ControllerLaunch, SavedFrontierWithoutItsModelsFallsBackToStandard) {
    ControlledLaunch launch;
    // The saved shortcut must survive the mode fallback unchanged.
    launch.settings = R"({"transcriptionMode": "frontier", "meetingShortcut": "keypadOnly"})";
    ControlledRecorder rec(launch);
    ASSERT_TRUE(rec.waitForEvent("ready")) << rec.eventNames();
    EXPECT_EQ(rec.settings()["transcriptionMode"], "standard");
    EXPECT_EQ(rec.control("status")["shortcut"], "keypadOnly");
}

// The same launch on a full disk: the fallback cannot be saved. It is reported and the launch goes on to "ready"
// with Standard active (the file keeps "frontier"); nothing is shown to the user before the models are ready.
TEST(ControllerLaunch, SettingsThatCannotBeSavedAreReportedAndTheRecorderGoesOn) {
    ControlledLaunch launch;
    launch.settings = R"({"transcriptionMode": "frontier"})";
    launch.diskFull = true;
    // The disk-full launch makes the fallback save fail. The fallback stays active in memory only,
    // while the file on disk keeps "frontier".
    ControlledRecorder rec(launch);
    ASSERT_TRUE(rec.waitForEvent("ready")) << rec.eventNames();
    const auto warning = rec.seen("warning");
    ASSERT_TRUE(warning) << rec.eventNames();
    EXPECT_EQ(*warning, (json{{"event", "warning"}, {"code", "settings-not-saved"}}));
    EXPECT_EQ(rec.control("status")["phase"], "idle");
    EXPECT_TRUE(rec.process().running());
    EXPECT_EQ(rec.settings()["transcriptionMode"], "frontier");
    EXPECT_TRUE(rec.process().shownAlerts().empty());
}

// With CORVANE_STORAGE=$XDG_CONFIG_HOME/corvane the recorder's own single-instance lock is in the settings folder:
// the launch's Frontier fallback is still saved at once, not reported as not saved.
TEST(ControllerLaunch, SettingsAreSavedWhenTheStorageRootIsTheSettingsFolder) {
    ControlledLaunch launch;
    launch.settings = R"({"transcriptionMode": "frontier"})";
    launch.storageIsSettingsFolder = true;
    ControlledRecorder rec(launch);
    // Checks that the storage root and the settings folder are the same directory before testing
    // the save.
    ASSERT_EQ(rec.process().storageRoot(), rec.settingsFile().parent_path());
    ASSERT_TRUE(rec.waitForEvent("ready")) << rec.eventNames();
    EXPECT_FALSE(warnedSettingsNotSaved(rec)) << rec.eventNames();
    EXPECT_EQ(rec.settings()["transcriptionMode"], "standard");
    // The save lock must be gone after the save, so a later save is not blocked by it.
    EXPECT_FALSE(std::filesystem::exists(corvane::JsonFileSettings::saveLockPath(rec.settingsFile())));
}

// A value whose save gave up (another process held the settings file's lock past the wait) still applies, and is
// saved when the recorder quits with the lock free again; no other save follows it here.
TEST(ControllerCommands, AValueThatCouldNotBeSavedIsSavedAtQuit) {
    corvane::testsupport::HeldSaveLock held;
    ControlledLaunch launch;
    launch.settings = R"({"transcriptionMode": "frontier", "meetingShortcut": "keypadOnly"})";
    // The lock is taken before the recorder starts, so the launch's fallback save waits for it and
    // gives up, and the warning appears before "ready".
    launch.beforeStart = [&](const std::filesystem::path& settingsFile) { held.take(settingsFile); };
    ReadyRecorder r(launch);
    auto& rec = r.recorder;
    ASSERT_TRUE(r.ready) << rec.eventNames();
    ASSERT_TRUE(warnedSettingsNotSaved(rec)) << rec.eventNames();
    EXPECT_EQ(rec.settings()["transcriptionMode"], "frontier");

    // Freeing the lock before "quit" lets the save at quit succeed. The file then holds exactly
    // the two keys, with the fallback value.
    held.release();
    rec.send({{"command", "quit"}});
    ASSERT_TRUE(rec.waitForEvent("exit")) << rec.eventNames();
    EXPECT_EQ(rec.process().waitForExit(), 0);
    EXPECT_EQ(rec.settings(), (json{{"transcriptionMode", "standard"}, {"meetingShortcut", "keypadOnly"}}));
}

// "quit" during a meeting asks first; "Keep open" keeps the meeting running.
TEST(ControllerCommands, QuitWhileListeningAnsweredKeepOpenKeepsTheMeeting) {
    ReadyRecorder r;
    ASSERT_TRUE(r.ready) << r.recorder.eventNames();
    auto& rec = r.recorder;
    const json started = rec.control("start", {{"microphoneOnly", true}, {"threadTitle", "Review"}});
    ASSERT_EQ(started["phase"], "listening");
    // The answer is queued before "quit" so that the confirmation shown by quit takes it.
    rec.process().answerAlerts({"Keep open"});
    rec.send({{"command", "quit"}});
    // Waits until one alert has been shown and answered before reading the status.
    ASSERT_TRUE(rec.process().waitForAlerts(1));
    const json status = rec.control("status");
    EXPECT_EQ(status["phase"], "listening");
    EXPECT_EQ(status["sessionId"], started["sessionId"]);
    EXPECT_FALSE(rec.seen("exit"));
    const auto shown = rec.process().shownAlerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["message"], "Quit and discard unsaved meeting data?");
    EXPECT_EQ(shown[0]["chosen"], "Keep open");
}

// SIGTERM or SIGINT: during a meeting whose transcript the host does not have yet, the words heard so far reach it as
// the "transcript" a stop produces (unnamed), then "exit", and the process ends with status 0; outside a meeting the
// process ends as "quit" does (which asks first while a transcript is being turned into a recap).
TEST(ControllerSignals, TheWordsHeardSoFarReachTheHostBeforeTheProcessEnds) {
    // One row per signal and phase. In "generating", the transcript already went out at the stop,
    // so none follows the signal. The "Quit" answer lets the confirmation end the process.
    struct Case {
        const char* name;
        int signal;
        const char* stage;  // "idle", "listening", "finishing", "naming" or "generating"
        bool transcript;    // a transcript is expected after the signal
    };
    const Case cases[] = {{"SIGTERM when idle", SIGTERM, "idle", false},
                          {"SIGTERM while listening", SIGTERM, "listening", true},
                          {"SIGINT while listening", SIGINT, "listening", true},
                          {"SIGTERM while finishing", SIGTERM, "finishing", true},
                          {"SIGINT while naming", SIGINT, "naming", true},
                          {"SIGTERM while generating, quit confirmed", SIGTERM, "generating", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadyRecorder r;
        ASSERT_TRUE(r.ready) << r.recorder.eventNames();
        auto& rec = r.recorder;
        const std::string stage = c.stage;
        // Each non-idle case starts a chat meeting and appends 4500 words, which gives the 4501
        // words the transcript is checked for.
        if (stage != "idle") {
            const json started = rec.control("start", {{"microphoneOnly", true}, {"threadTitle", "Review"}});
            ASSERT_EQ(started["phase"], "listening");
            EXPECT_EQ(rec.control("test-context-append"), (json{{"ok", true}}));
        }
        // The test stage moves the meeting straight into "finishing" or "naming" without real
        // audio.
        if (stage == "finishing" || stage == "naming") {
            ASSERT_EQ(rec.control("test-cancel-stage", {{"stage", stage}})["phase"], stage);
        }
        if (stage == "generating") {
            ASSERT_EQ(rec.control("stop")["phase"], "generating");
            rec.process().answerAlerts({"Quit"});
        }
        // Lines are read until the process closes its output or 60 seconds pass, and then the exit
        // status must be 0.
        ASSERT_EQ(::kill(rec.process().pid(), c.signal), 0);
        std::vector<json> after;
        for (const auto& line : rec.process().remainingLines(std::chrono::seconds(60))) after.push_back(json::parse(line));
        EXPECT_EQ(rec.process().waitForExit(), 0);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back(), (json{{"event", "exit"}})) << json(after).dump();
        const auto transcript = std::find_if(after.begin(), after.end(),
                                             [](const json& e) { return e.value("event", "") == "transcript"; });
        if (!c.transcript) {
            EXPECT_EQ(transcript, after.end()) << json(after).dump();
            continue;
        }
        ASSERT_NE(transcript, after.end()) << json(after).dump();
        // The controlled start's word and the 4500 appended ones, with provisional speakers and no names.
        EXPECT_EQ((*transcript)["words"].size(), 4501u);
        EXPECT_EQ((*transcript)["names"], json::object());
        EXPECT_EQ((*transcript)["application"], "Microphone only");
        EXPECT_EQ((*transcript)["warnings"].size(), 1u);
        // Among the events written after the signal, "capture-ended" appears before the transcript
        // only when the signal came while listening. In "finishing" and "naming" the capture had
        // already ended.
        const bool captureEnded = std::any_of(after.begin(), transcript, [](const json& e) {
            return e.value("event", "") == "capture-ended";
        });
        EXPECT_EQ(captureEnded, stage == "listening");
    }
}

// SIGHUP (the terminal closed) and SIGQUIT end a meeting as SIGTERM does: its words reach the host, then "exit".
TEST(ControllerSignals, HangupAndQuitSignalsSendTheWordsAndExit) {
    // SCOPED_TRACE prints the signal's number for each run.
    for (const int signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        ReadyRecorder r;
        ASSERT_TRUE(r.ready) << r.recorder.eventNames();
        auto& rec = r.recorder;
        ASSERT_EQ(rec.control("start", {{"microphoneOnly", true}, {"threadTitle", "Review"}})["phase"], "listening");
        ASSERT_EQ(::kill(rec.process().pid(), signal), 0);
        std::vector<json> after;
        for (const auto& line : rec.process().remainingLines(std::chrono::seconds(60))) after.push_back(json::parse(line));
        EXPECT_EQ(rec.process().waitForExit(), 0);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back(), (json{{"event", "exit"}}));
        EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                                [](const json& e) { return e.value("event", "") == "transcript"; }));
    }
}

// A question held open (a user who has not answered) does not keep the process alive after a signal ended it.
TEST(ControllerSignals, AnOpenQuestionDoesNotKeepTheProcessAlive) {
    {
        SCOPED_TRACE("an open question");
        ReadyRecorder r;
        ASSERT_TRUE(r.ready) << r.recorder.eventNames();
        auto& rec = r.recorder;
        ASSERT_EQ(rec.control("start", {{"microphoneOnly", true}, {"threadTitle", "Review"}})["phase"], "listening");
        // The test answers the quit question with "(wait)" and checks that the alert is still
        // open. SIGTERM must then bring "exit" and status 0 within 10 seconds each.
        rec.process().answerAlerts({"(wait)"});
        rec.send({{"command", "quit"}});
        ASSERT_TRUE(rec.process().waitForOpenAlert());
        ASSERT_EQ(::kill(rec.process().pid(), SIGTERM), 0);
        EXPECT_TRUE(rec.waitForEvent("exit", std::chrono::seconds(10))) << rec.eventNames();
        EXPECT_EQ(rec.process().waitForExit(std::chrono::seconds(10)), 0);
    }
}
