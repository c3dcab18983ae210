// The desktop hand-off test's request and reporting, against the hand-off's fake desktop on a manual main loop.

#include <optional>
#include <string>
#include <vector>

#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/HandoffTest.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "tests/support/capture/ManualLoop.hpp"
#include "tests/support/handoff/FakeDesktop.hpp"

namespace corvane {
namespace {

using handoff::testing::FakeDesktop;
using nlohmann::json;

// runTest's environment always returns this request id, so the link and the marker the fake agent
// is installed with both carry the same text.
constexpr const char* requestID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Each test installs the fake agent with this text, and the success case expects it back as the
// decoded value of the link's query item.
const std::string marker = "Corvane recap 0F8FAD5B-D9CB-469F-A165-70867728950E. Preparing meeting context.";

// Holds every event the test emits, in order, and the status handed to the completion callback;
// status stays empty if the test has not finished when runTest gives up.
struct TestRun {
    std::vector<json> events;
    std::optional<int> status;
};

// Starts one hand-off test against `desktop` and pumps it to completion; an empty `capture` falls
// back to a synthetic capture of the bytes "IMGshot".
TestRun runTest(FakeDesktop& desktop, bool chatgpt, std::function<MeetingScreenshots::Captured()> capture = {}) {
    testing::ManualLoop loop;
    // The no-op deleter lets the environment share the stack-held loop without ever deleting it;
    // `test` is declared after `loop`, so it is destroyed first.
    auto shared = std::shared_ptr<testing::ManualLoop>(&loop, [](testing::ManualLoop*) {});
    TestRun run;
    HandoffTestEnvironment environment;
    environment.chatgpt = chatgpt;
    environment.loop = shared;
    // Captures `desktop` by reference, so the fake desktop must outlive the run, which it does
    // because every caller owns it.
    environment.desktop = [&desktop] { return desktop.environment(); };
    environment.capture = capture ? capture : [] { return MeetingScreenshots::Captured{QByteArray("IMGshot"), "Synthetic"}; };
    environment.requestID = [] { return std::string(requestID); };
    environment.emit = [&run](const json& event) { run.events.push_back(event); };
    // The handle is kept in `test` until runTest returns, so the running test is not dropped while
    // the loop is being pumped.
    const auto test = startHandoffTest(std::move(environment), [&run](int status) { run.status = status; });
    // The capture and the delivery wait for the loop; the delivery's own waits for the fake desktop's clock.
    EXPECT_FALSE(run.status.has_value());
    // At most five rounds of draining the loop and then advancing the fake desktop's clock,
    // stopping as soon as a status arrives; a test that needs more rounds reports no status.
    for (int turn = 0; turn < 5 && !run.status; ++turn) {
        loop.drain();
        desktop.runFor();
    }
    // One last drain lets work queued by the final runFor, such as the reporting event, run before
    // the results are read.
    loop.drain();
    return run;
}

TEST(HandoffTestMode, TheSyntheticPromptHasItsFixedShape) {
    const std::string prompt = handofftest::prompt();
    // 18991 is also the promptCharacters value that the success event must report.
    EXPECT_EQ(prompt.size(), 18991u);
    // rfind with position 0 can only match at the start, so this checks that the prompt begins
    // with the header.
    EXPECT_EQ(prompt.rfind("SYNTHETIC CORVANE HANDOFF TEST. Do not send this draft.\n", 0), 0u);
    // 36 is the length of the expected tail: two newlines plus the 34 characters of the closing
    // sentence.
    EXPECT_EQ(prompt.substr(prompt.size() - 36), "\n\nEND OF COMPLETE SYNTHETIC CONTEXT.");
}

// Each client: its link and query item carry the marker, the prompt and one image land in its composer, the
// user's clipboard comes back, and the final event reports the prompt's characters.
TEST(HandoffTestMode, DeliversTheRequestToEachClientAndReportsSuccess) {
    struct Case {
        bool chatgpt;
        std::string scheme, host, path, item, bundleID;
    };
    // The chatgpt flag picks the client: false expects a claude link with item "q", true a codex
    // link with item "prompt".
    const std::vector<Case> cases{
        {false, "claude", "claude.ai", "/new", "q", "com.anthropic.claudefordesktop"},
        {true, "codex", "threads", "/new", "prompt", "com.openai.codex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundleID);
        FakeDesktop desktop;
        desktop.installAgent(c.bundleID, marker);
        desktop.userCopies("the user's own text");
        const TestRun run = runTest(desktop, c.chatgpt);

        ASSERT_EQ(desktop.opened.size(), 1u);
        const QUrl url(QString::fromStdString(desktop.opened[0]));
        EXPECT_EQ(url.scheme().toStdString(), c.scheme);
        EXPECT_EQ(url.host().toStdString(), c.host);
        EXPECT_EQ(url.path().toStdString(), c.path);
        // FullyDecoded undoes percent-encoding, so the value is compared with the raw marker.
        EXPECT_EQ(QUrlQuery(url).queryItemValue(QString::fromStdString(c.item), QUrl::FullyDecoded).toStdString(),
                  marker);

        EXPECT_EQ(desktop.composer->textValue, handofftest::prompt());
        EXPECT_EQ(desktop.pastedImages, 1);
        ASSERT_EQ(desktop.clipboard.size(), 1u);
        EXPECT_EQ(handoff::testing::text(desktop.clipboard[0]), "the user's own text");

        EXPECT_EQ(run.status, 0);
        // Exactly one event, and it carries the prompt's 18991 characters and one image.
        EXPECT_EQ(run.events, (std::vector<json>{json{{"event", "check"}, {"mode", "desktop-handoff-test"}, {"ok", true},
                                                      {"promptCharacters", 18991}, {"images", 1}}}));
    }
}

// Failures report the hand-off's own code, or "handoff-failed" for anything else, with status 1.
TEST(HandoffTestMode, FailuresReportTheirCodeAndStatusOne) {
    // `arrange` changes the fake desktop before the run, an empty `capture` keeps runTest's
    // default, and `opens` says whether a link should have been opened.
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> arrange;
        std::function<MeetingScreenshots::Captured()> capture;
        const char* code;
        bool opens;
    };
    // Only the case where the marker never shows gets as far as opening a link; the others fail
    // before it.
    const std::vector<Case> cases{
        {"not trusted", [](FakeDesktop& d) { d.trusted = false; }, {}, "accessibility-required", false},
        {"link refused", [](FakeDesktop& d) { d.acceptURL = false; }, {}, "chat-open-failed", false},
        {"marker never shows", [](FakeDesktop& d) { d.onOpen = nullptr; }, {}, "chat-not-ready", true},
        {"image does not decode", [](FakeDesktop&) {},
         [] { return MeetingScreenshots::Captured{QByteArray("not an image"), "Synthetic"}; }, "invalid-image", false},
        {"capture fails", [](FakeDesktop&) {},
         []() -> MeetingScreenshots::Captured { throw CorvaneError::unavailable("no capture"); }, "handoff-failed",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.installAgent("com.anthropic.claudefordesktop", marker);
        c.arrange(desktop);
        const TestRun run = runTest(desktop, false, c.capture);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.events, (std::vector<json>{json{
                                  {"event", "check"}, {"mode", "desktop-handoff-test"}, {"ok", false}, {"code", c.code}}}));
        // A link is opened exactly in the cases marked `opens`.
        EXPECT_EQ(desktop.opened.empty(), !c.opens);
    }
}

}  // namespace
}  // namespace corvane
