// The recorder as the host sees it: started through the test host with pipes, a temporary storage root and
// scripted alerts.
#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "tests/host/HostHarness.hpp"

using namespace corvane::host;
using nlohmann::json;

namespace {
// The event expected whenever the launch conditions are not met; nothing else is written after it.
const json kLaunchError = {{"event", "error"}, {"code", "launch-with-mise-run-start"}};
const json kExit = {{"event", "exit"}};

json quit() { return {{"command", "quit"}}; }
// Reports the host's count of pending recaps. A positive count makes the recorder ask before
// quitting.
json pending(int count) { return {{"command", "recap-capacity"}, {"pending", count}}; }

// A "quit" command padded with blanks inside the object to exactly `size` bytes, line feed not counted.
std::string paddedQuit(std::size_t size) {
    // 17 characters of head, then size − 18 blanks, then the closing brace, making exactly `size`
    // bytes. For example, size 20 gives 2 blanks. It needs a size of at least 18.
    const std::string head = "{\"command\":\"quit\"";
    return head + std::string(size - head.size() - 1, ' ') + "}";
}
}  // namespace

TEST(LaunchConditions, WithoutThePipeFlagTheErrorEventAndStatusOne) {
    // Without the pipe flag, no value of CORVANE_PIPE starts the recorder, whether the variable is
    // unset, a word, empty, or a digit with a trailing blank.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("true"),
                                                    std::optional<std::string>(""), std::optional<std::string>("1 ")}) {
        LaunchOptions options;
        options.pipeFlag = false;
        // An empty optional leaves the variable out of the environment, so the unset case is
        // really unset.
        if (value) options.environment["CORVANE_PIPE"] = *value;
        RecorderProcess recorder(options);
        // The streamed value names the failing case, with "<unset>" when the variable was absent.
        EXPECT_EQ(recorder.nextEvent(), kLaunchError) << value.value_or("<unset>");
        // After the error event the recorder writes nothing more before exiting with status 1 and
        // showing no alert.
        EXPECT_FALSE(recorder.nextLine());
        EXPECT_EQ(recorder.waitForExit(), 1);
        EXPECT_TRUE(recorder.shownAlerts().empty());
    }
}

TEST(LaunchConditions, StandardOutputOnATerminalIsRefused) {
    LaunchOptions options;
    // Standard output on a terminal is the only condition changed here, and the recorder still
    // refuses with the launch error.
    options.stdoutOnTerminal = true;
    RecorderProcess recorder(options);
    EXPECT_EQ(recorder.nextEvent(), kLaunchError);
    EXPECT_EQ(recorder.waitForExit(), 1);
}

// A storage root with its "tmp" folder, made before the recorder starts so that locks can be held on it first.
class StorageRoot : public ::testing::Test {
protected:
    // Each test gets its own temporary root. SetUp creates its "tmp" folder before the test body
    // runs, so a ForeignLock can be taken there before the recorder is launched.
    platform::fs::TemporaryDirectory root{"corvane-storage"};
    std::filesystem::path tmp() const { return root.path() / "tmp"; }
    void SetUp() override { std::filesystem::create_directories(tmp()); }
    // Launch options pointed at this root, with optional command-line arguments.
    LaunchOptions options(std::vector<std::string> arguments = {}) const {
        LaunchOptions o;
        o.arguments = std::move(arguments);
        o.storage = root.path();
        return o;
    }
};

using LockConditions = StorageRoot;

TEST_F(LockConditions, UpdateInProgressShowsTheAlertAndExitsZero) {
    // Holding the update lock makes the recorder show one alert and exit with status 0, writing no
    // line to the host.
    ForeignLock update(tmp() / "update.lock");
    RecorderProcess recorder(options());
    EXPECT_EQ(recorder.waitForExit(), 0);
    EXPECT_TRUE(recorder.remainingLines().empty());
    const auto alerts = recorder.shownAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["message"], "Corvane is updating");
    EXPECT_EQ(alerts[0]["informativeText"], "Wait for the update to finish, then open the app again.");
    EXPECT_EQ(alerts[0]["buttons"], json::array({"OK"}));
}

TEST_F(LockConditions, InstanceLockHeldShowsTheLayoutsTextAndExitsZero) {
    ForeignLock instance(tmp() / "corvane.lock");
    // The informative text depends on CORVANE_PORTABLE. With "0" it names the storage path, and
    // with "1" it mentions the app window and disk space.
    const std::pair<const char*, std::string> layouts[] = {
        {"0", "Use the existing overlay. If there is none, check that the storage folder " + root.path().string() +
                  " is there before trying again."},
        {"1", "Use the existing Corvane window. If there is none, check available disk space and reopen the app."},
    };
    for (const auto& [portable, text] : layouts) {
        auto o = options();
        o.environment["CORVANE_PORTABLE"] = portable;
        RecorderProcess recorder(o);
        EXPECT_EQ(recorder.waitForExit(), 0);
        EXPECT_TRUE(recorder.remainingLines().empty());
        const auto alerts = recorder.shownAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]["message"], "Corvane is already open, or its storage is unavailable");
        EXPECT_EQ(alerts[0]["informativeText"], text);
    }
}

TEST_F(LockConditions, SmokeTestSkipsTheUpdateProbeAndReportsTheHeldLock) {
    ForeignLock update(tmp() / "update.lock");
    ForeignLock instance(tmp() / "corvane.lock");
    // In smoke-test mode the held update lock produces no alert. The held instance lock is
    // reported as a failed check event, and the process exits with status 1.
    RecorderProcess recorder(options({"--smoke-test"}));
    EXPECT_EQ(recorder.nextEvent(),
              (json{{"event", "check"}, {"ok", false}, {"code", "already-running-or-lock-unavailable"}}));
    EXPECT_EQ(recorder.waitForExit(), 1);
    EXPECT_TRUE(recorder.shownAlerts().empty());
}

TEST_F(LockConditions, SecondInstanceLeavesTheFirstRunning) {
    RecorderProcess first(options());
    // Waits until the first recorder holds the instance lock, so the second one is certain to find
    // it taken.
    ASSERT_TRUE(waitUntilLockedElsewhere(tmp() / "corvane.lock"));
    {
        // The inner scope ends the second process's handle before the first is checked; the second
        // exits with status 0 after its single alert.
        RecorderProcess second(options());
        EXPECT_EQ(second.waitForExit(), 0);
        ASSERT_EQ(second.shownAlerts().size(), 1u);
    }
    // The first recorder keeps running, and it still quits normally with an exit event and status
    // 0.
    EXPECT_TRUE(first.running());
    first.send(quit());
    EXPECT_EQ(first.nextEvent(), kExit);
    EXPECT_EQ(first.waitForExit(), 0);
}

TEST(StorageConditions, UnusableStorageRootIsReportedAndFails) {
    for (const char* portable : {"0", "1"}) {
        LaunchOptions options;
        // The storage root's "tmp" folder is not created, which the recorder reports as unusable
        // storage in both layouts.
        options.createStorageTmp = false;
        options.environment["CORVANE_PORTABLE"] = portable;
        RecorderProcess recorder(options);
        EXPECT_EQ(recorder.nextEvent(), (json{{"event", "error"}, {"code", "storage-unavailable"}}));
        EXPECT_EQ(recorder.waitForExit(), 1);
        const auto alerts = recorder.shownAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]["message"], "Corvane’s storage is unavailable");
    }
}

TEST(HostPipe, EndOfInputEndsWithStatusOneAndNoExitEvent) {
    RecorderProcess recorder;
    recorder.send(pending(1));
    // Closing the recorder's input while a recap is pending ends it with status 1, without an exit
    // event or a question.
    recorder.closeInput();
    EXPECT_EQ(recorder.waitForExit(), 1);
    EXPECT_TRUE(recorder.remainingLines().empty());
    EXPECT_TRUE(recorder.shownAlerts().empty());
}

TEST(HostPipe, MalformedLinesAreDroppedSilently) {
    RecorderProcess recorder;
    // Each of these would end the process at once without a question if it were taken as "quit".
    ASSERT_TRUE(recorder.sendRaw("\n[\"quit\"]\n\"quit\"\n{\"command\":\"quit\"\n"));
    // The first line holds a byte that is not valid UTF-8. The second has a stray byte after an
    // otherwise valid "quit" object, so it is not taken as "quit".
    ASSERT_TRUE(recorder.sendRaw("{\"command\":\"quit\",\"note\":\"\xff\"}\n{\"command\":\"quit\"}\xc3\n"));
    // Now a pending recap makes quitting ask; only the real "quit" below shows the question.
    recorder.send(pending(1));
    // The answer is scripted before the question appears, and the harness uses it when the alert
    // is shown.
    recorder.answerAlerts({"Quit"});
    recorder.send(quit());
    EXPECT_EQ(recorder.nextEvent(), kExit);
    EXPECT_EQ(recorder.waitForExit(), 0);
    // Exactly one alert shows that none of the malformed lines ran as "quit".
    EXPECT_EQ(recorder.shownAlerts().size(), 1u);
    EXPECT_TRUE(recorder.remainingLines().empty());
}

TEST(HostPipe, LinesJustUnderTheLimitAreReadAndAtTheLimitDropped) {
    // Reading and parsing 32 MB lines takes the sanitizer build over a minute on a loaded machine.
    const auto generous = std::chrono::minutes(5);
    {
        RecorderProcess recorder;
        // 31,999,999 bytes plus the line feed is read and acted on, so the recorder exits at once
        // without asking.
        ASSERT_TRUE(recorder.sendRaw(paddedQuit(31'999'999) + "\n"));
        EXPECT_EQ(recorder.nextEvent(generous), kExit);
        EXPECT_EQ(recorder.waitForExit(generous), 0);
        EXPECT_TRUE(recorder.shownAlerts().empty());
    }
    {
        RecorderProcess recorder;
        // At exactly 32,000,000 bytes the line is dropped. The pending recap that follows makes
        // the real "quit" ask, which proves the oversized one did nothing.
        ASSERT_TRUE(recorder.sendRaw(paddedQuit(32'000'000) + "\n"));
        recorder.send(pending(1));
        recorder.answerAlerts({"Quit"});
        recorder.send(quit());
        EXPECT_EQ(recorder.nextEvent(generous), kExit);
        EXPECT_EQ(recorder.waitForExit(generous), 0);
        EXPECT_EQ(recorder.shownAlerts().size(), 1u);  // the oversized "quit" never ran
    }
}

TEST(QuitConfirmation, AsksOnlyWithPendingRecapsWhileLoadingAndKeepOpenChangesNothing) {
    RecorderProcess recorder;
    recorder.send(pending(2));
    // "Keep open" is scripted as the answer to the question that the quit below raises.
    recorder.answerAlerts({"Keep open"});
    recorder.send(quit());
    ASSERT_TRUE(recorder.waitForAlerts(1));
    const auto question = recorder.shownAlerts()[0];
    EXPECT_EQ(question["message"], "Quit and discard unsaved meeting data?");
    EXPECT_EQ(question["informativeText"],
              "Audio and the unsaved transcript cannot be recovered after quitting. Pending recaps may lose unsaved "
              "text. Submitted chat tasks may continue.");
    EXPECT_EQ(question["buttons"], json::array({"Keep open", "Quit"}));
    EXPECT_EQ(question["chosen"], "Keep open");
    // Keeping the recorder open writes no event within 200 ms and leaves the process running.
    EXPECT_FALSE(recorder.nextLine(std::chrono::milliseconds(200)));  // nothing written
    EXPECT_TRUE(recorder.running());

    // The host reports no pending recaps any more: quitting no longer asks.
    recorder.send(json{{"command", "recap-capacity"}});
    recorder.send(quit());
    EXPECT_EQ(recorder.nextEvent(), kExit);
    EXPECT_EQ(recorder.waitForExit(), 0);
    // The count still covers only the first question, so the second quit asked nothing.
    EXPECT_EQ(recorder.shownAlerts().size(), 1u);
}

TEST(HostPipe, EventsEmittedFromSeveralThreadsArriveAsWholeLines) {
    LaunchOptions options;
    // Runs the program named by this macro instead of the recorder, so the test checks only how
    // lines from several threads are written.
    options.program = CORVANE_EMIT_FROM_THREADS;
    RecorderProcess emitter(options);
    // Maps each thread to the index its next event must carry. Lookup through operator[] starts
    // every thread at 0.
    std::map<int, int> next;
    std::size_t count = 0;
    while (auto line = emitter.nextLine()) {
        const auto event = json::parse(*line);  // a cut or interleaved line would not parse
        // Every event carries a 20000-character code and its thread's indices in order, with 400
        // lines in all.
        ASSERT_EQ(event["code"].get<std::string>().size(), 20000u);
        EXPECT_EQ(event["i"], next[event["thread"].get<int>()]++);
        ++count;
    }
    EXPECT_EQ(count, 400u);
    EXPECT_EQ(emitter.waitForExit(), 0);
}

TEST(TestHost, TypedLinesBecomeCommands) {
    EXPECT_EQ(commandFromTypedLine("quit"), (json{{"command", "quit"}}));
    // Blanks around words are ignored. The first word is the command, and key=value pairs become
    // fields, with numbers and booleans typed.
    EXPECT_EQ(commandFromTypedLine(" recap-capacity pending=2 available=false "),
              (json{{"command", "recap-capacity"}, {"pending", 2}, {"available", false}}));
    // Text right after a closing quote makes the whole line invalid, so no command is returned.
    EXPECT_EQ(commandFromTypedLine("notice message=\"two words\"x"), std::nullopt);
    // A value that is neither a number nor a boolean stays a string.
    EXPECT_EQ(commandFromTypedLine("live-status sessionId=abc"),
              (json{{"command", "live-status"}, {"sessionId", "abc"}}));
    // A line that is already JSON is taken as the command object.
    EXPECT_EQ(commandFromTypedLine(R"({"command":"notice","message":"two words"})"),
              (json{{"command", "notice"}, {"message", "two words"}}));
    EXPECT_FALSE(commandFromTypedLine("   "));
}

TEST(LaunchConditions, NoDisplayIsAClearErrorNotACrash) {
    LaunchOptions options;
    // A variable with no value removes it from the recorder's environment, leaving no display to
    // connect to, which must give the display-unavailable error and status 1.
    options.environment = {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt}};
    RecorderProcess recorder(options);
    EXPECT_EQ(recorder.nextEvent(), (json{{"event", "error"}, {"code", "display-unavailable"}}));
    EXPECT_EQ(recorder.waitForExit(), 1);
}
