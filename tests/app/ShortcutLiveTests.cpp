// The live recorder as a host runs it (no --control-test): the overlay on a private X server, a private sound
// server, private buses with a fake login1. Keys are pressed through XTest; sleep comes from the fake login1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <nlohmann/json.hpp>

#include "tests/support/controller/ControlledRecorder.hpp"
#include "tests/support/dbus/PrivateBuses.hpp"
#include "tests/support/pulse/PulseDaemon.hpp"
#include "tests/support/shortcut/ShortcutFixtures.hpp"

using corvane::testing::KeyPresser;
using corvane::testing::PrivateXServer;
using corvane::testing::XEnvironmentScope;
using corvane::testsupport::ControlledLaunch;
using corvane::testsupport::ControlledRecorder;
using nlohmann::json;

namespace {

// Each test gets its own Xvfb, PulseAudio daemon and key presser. The D-Bus buses are one
// process-wide instance shared by every test.
class LiveRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP inside SetUp skips the test body, so a machine without Xvfb or PulseAudio
        // reports skipped tests rather than failures.
        if (!server.running()) GTEST_SKIP() << "Xvfb could not be started: " << server.failure();
        std::string why;
        pulse = corvane::testing::PulseDaemon::start(&why);
        if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why;
        // The buses are shared and not owned here, so the fixture keeps only a pointer and never
        // tears them down.
        buses = &corvane::testing::PrivateBuses::shared();
        presser = std::make_unique<KeyPresser>(server);
        if (!presser->connected()) GTEST_SKIP() << "cannot connect to the private Xvfb at " << server.display();
    }

    void launch(const std::string& settings) {
        ControlledLaunch options;
        // Empty arguments make the recorder run as a host would launch it.
        options.arguments = {};
        options.settings = settings;
        // The child process is pointed at the private X server, its authority file and the private
        // sound server. QT_QPA_PLATFORM=xcb makes Qt draw on that X server.
        options.environment = {{"DISPLAY", server.display()},
                               {"XAUTHORITY", server.authority()},
                               {"QT_QPA_PLATFORM", "xcb"},
                               {"PULSE_SERVER", pulse->server()}};
        recorder = std::make_unique<ControlledRecorder>(options);
        // A failed ASSERT in this helper returns only from launch; gtest still marks the test
        // failed.
        ASSERT_TRUE(recorder->waitForEvent("ready")) << recorder->eventNames();
    }

    // Polls the status reply until `done` accepts it.
    json statusUntil(const std::function<bool(const json&)>& done) {
        json status;
        // 200 polls at 50 ms is about 10 seconds. The last reply is returned even if it never
        // matched, so callers can assert on it and print it.
        for (int i = 0; i < 200; ++i) {
            status = recorder->control("status");
            if (done(status)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status;
    }

    // Mapped children of the root: the recorder's windows (no window manager reparents them).
    int viewableTopLevels() {
        Display* d = presser->display();
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        int viewable = 0;
        // XQueryTree returns nonzero on success, and only then is the children array filled and
        // freed with XFree.
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(d, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
                    ++viewable;
            }
            if (children) XFree(children);
        }
        return viewable;
    }

    static bool waitUntil(const std::function<bool()>& done) {
        // 400 checks at 25 ms give about 10 seconds before giving up.
        for (int i = 0; i < 400; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // Members are built in declaration order, so the server exists before the scope that takes it.
    // The recorder is declared last, so it is destroyed first, while the servers it uses are still
    // up.
    PrivateXServer server{PrivateXServer::Options{800, 600}};
    XEnvironmentScope xEnvironment{server};
    std::unique_ptr<corvane::testing::PulseDaemon> pulse;
    corvane::testing::PrivateBuses* buses = nullptr;
    std::unique_ptr<KeyPresser> presser;
    std::unique_ptr<ControlledRecorder> recorder;
};

}  // namespace

TEST_F(LiveRecorder, SavedControlOptionMStartsAMeetingControlOptionSReviewsAScreenshotAndSleepStopsIt) {
    launch(R"({"meetingShortcut": "controlOptionM"})");
    json status = recorder->control("status");
    EXPECT_EQ(status["shortcutState"], "listening") << status.dump();
    EXPECT_EQ(status["shortcutListening"], true);
    EXPECT_EQ(status["inputMonitoringGranted"], true);
    EXPECT_EQ(status["shortcut"], "controlOptionM");

    // Control+Option+R is another choice's chord: nothing starts.
    presser->chord({XK_Control_L, XK_Alt_L}, XK_r);
    // Only the saved M chord starts a session; the R chord pressed just before must not.
    presser->chord({XK_Control_L, XK_Alt_L}, XK_m);
    ASSERT_TRUE(recorder->waitForEvent("session-start")) << recorder->eventNames();
    status = statusUntil([](const json& s) { return s["phase"] == "listening"; });
    ASSERT_EQ(status["phase"], "listening") << status.dump() << " " << recorder->eventNames();

    // Control+Option+S opens the review of a screenshot (a new window that takes the keyboard focus); Return
    // keeps it and sends it to the host, once.
    const auto windowsBefore = viewableTopLevels();
    Window focusBefore = 0;
    int revert = 0;
    XGetInputFocus(presser->display(), &focusBefore, &revert);
    presser->chord({XK_Control_L, XK_Alt_L}, XK_s);
    ASSERT_TRUE(waitUntil([&] {
        Window focus = 0;
        XGetInputFocus(presser->display(), &focus, &revert);
        // PointerRoot is 1 and None is 0 in Xlib, so focus > PointerRoot demands that a real
        // window has the focus.
        return viewableTopLevels() > windowsBefore && focus != focusBefore && focus > PointerRoot;
    })) << "no review panel took the focus";
    // Return is pressed with no modifiers, into the window that took the focus.
    presser->chord({}, XK_Return);
    // Capturing the screenshot can be slow, so this wait is longer than the default.
    const auto shot = recorder->waitForEvent("screenshot", std::chrono::seconds(20));
    ASSERT_TRUE(shot) << recorder->eventNames();
    // The screenshot must belong to the session started by the chord.
    EXPECT_EQ((*shot)["sessionId"], status["sessionId"]);
    status = recorder->control("status");
    EXPECT_EQ(status["screenshotCount"], 1);
    // Exactly one screenshot event proves that a single Return sends the screenshot only once.
    EXPECT_EQ(std::count_if(recorder->events.begin(), recorder->events.end(),
                            [](const json& e) { return e.value("event", "") == "screenshot"; }),
              1);

    // PrepareForSleep(true) is login1's signal that the system is about to sleep.
    buses->emitPrepareForSleep(true);
    const auto stopped = recorder->waitFor([](const json& e) {
        return e.value("event", "") == "capture-diagnostic" && e.value("code", "") == "capture-stopped-after-error";
    });
    ASSERT_TRUE(stopped) << recorder->eventNames();
    status = recorder->control("status");
    // After sleep the capture is stopped, so the phase must have left listening.
    EXPECT_NE(status["phase"], "listening");
}

TEST_F(LiveRecorder, QuitWhileListeningAnsweredKeepOpenKeepsTheMeeting) {
    launch("{}");
    const json started = recorder->control("start", {{"microphoneOnly", true}, {"threadTitle", "Weekly sync"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    const json listening = statusUntil([](const json& s) { return s["phase"] == "listening"; });
    ASSERT_EQ(listening["phase"], "listening") << listening.dump();

    // The answer is queued before quit is sent, so the confirmation is answered as soon as it is
    // shown.
    recorder->process().answerAlerts({"Keep open"});
    recorder->send({{"command", "quit"}});
    // The test waits for one alert before it queries status, so the check runs after the quit has
    // been refused.
    ASSERT_TRUE(recorder->process().waitForAlerts(1));
    const json status = recorder->control("status");
    EXPECT_EQ(status["phase"], "listening");
    // The same sessionId shows the meeting was kept, not restarted.
    EXPECT_EQ(status["sessionId"], listening["sessionId"]);
    EXPECT_TRUE(recorder->process().running());
    // No exit event and a still-running process both show that "Keep open" cancelled the quit.
    EXPECT_FALSE(recorder->seen("exit"));
    const auto alerts = recorder->process().shownAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["message"], "Quit and discard unsaved meeting data?");
    EXPECT_EQ(alerts[0]["chosen"], "Keep open");
}
