// The global meeting shortcut: the key rules and the latch, the refresh of the listener and of its access state,
// the key path from XTest presses on a private X server to the controller, the sleep observer against a fake
// login1, and the application-wide quit key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QWidget>

#include <X11/keysym.h>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/ShortcutKeys.hpp"
#include "CorvaneRecorder/host/HostPipe.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Platform/desktop/Application.hpp"
#include "tests/support/dbus/PrivateBuses.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"
#include "tests/support/shortcut/ShortcutFixtures.hpp"

#include <nlohmann/json.hpp>

using namespace corvane;
using namespace corvane::shortcutkeys;
using corvane::testing::runEventsUntil;
using corvane::testing::ScriptedKeyListener;
using nlohmann::json;

namespace {

// Answers every alert with a fixed button and counts them.
class AnsweringAlerts final : public Alerts {
public:
    explicit AnsweringAlerts(int answer) : answer(answer) {}
    int show(const Alert& alert) override {
        shown.push_back(alert.message);
        return answer;
    }
    int answer;
    std::vector<std::string> shown;
};

struct KeyEvent {
    int key;
    bool down;
    bool repeated;
    std::uint64_t flags;
};

KeyEvent press(int key, std::uint64_t flags = 0) { return {key, true, false, flags}; }
KeyEvent repeat(int key, std::uint64_t flags = 0) { return {key, true, true, flags}; }
KeyEvent release(int key, std::uint64_t flags = 0) { return {key, false, false, flags}; }

// Events written by `emit`, read from a pipe of the test's own.
class EventCapture {
public:
    EventCapture() {
        if (pipe(fds_) == 0) {
            fcntl(fds_[0], F_SETFL, O_NONBLOCK);
            previous_ = EventWriter::standardOutput().redirect(fds_[1]);
        }
    }
    ~EventCapture() {
        EventWriter::standardOutput().redirect(previous_);
        close(fds_[0]);
        close(fds_[1]);
    }
    std::vector<json> events() {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline = 0;
        while ((newline = pending_.find('\n')) != std::string::npos) {
            seen_.push_back(json::parse(pending_.substr(0, newline)));
            pending_.erase(0, newline + 1);
        }
        return seen_;
    }

private:
    int fds_[2] = {-1, -1};
    int previous_ = 1;
    std::string pending_;
    std::vector<json> seen_;
};

// A controller with an overlay, no sleep-prevention activity and a scripted screenshot service.
struct ControllerFixture {
    ControllerFixture() {
        harness.make();
        controller = std::make_shared<AppController>(alerts, settings);
        controller->listeningActivity.reset();  // the activity has its own tests
        controller->overlay = std::shared_ptr<Overlay>(std::move(harness.overlay));
        controller->screenshots = std::make_shared<MeetingScreenshots>(nullptr);
    }
    std::string state() const { return probe(*controller->overlay).state()->text().toStdString(); }
    std::string detail() const { return probe(*controller->overlay).detail()->text().toStdString(); }
    std::string notice() const { return probe(*controller->overlay).shortcutNotice()->text().toStdString(); }

    // Markers that show the two actions without running a meeting: a start refused for lack of recap capacity
    // shows "Pending recap limit"; a screenshot at the image limit shows the limit notice.
    void armMarkers() {
        controller->recapCapacityAvailable = false;
        controller->screenshotCount = 100;
    }
    static constexpr const char* limitNotice =
        "100 screenshots have been added. The current meeting has reached its image limit.";

    corvane::testing::OverlayHarness harness;
    MemorySettings settings;
    std::shared_ptr<AnsweringAlerts> alerts = std::make_shared<AnsweringAlerts>(0);
    std::shared_ptr<AppController> controller;
};

}  // namespace

// ---- key rules ------------------------------------------------------------------------------------------------

TEST(ShortcutKeys, EachChoiceFiresOnlyOnItsExactChord) {
    struct Case {
        const char* name;
        MeetingShortcut shortcut;
        KeyEvent event;
        Action action;
    };
    const std::vector<Case> cases = {
        {"Fn+Space", MeetingShortcut::fnSpace, press(keySpace, function), Action::fire},
        {"Fn+Space with caps lock and pad bits", MeetingShortcut::fnSpace, press(keySpace, function | 0x10000 | 0x200000 | 0x7),
         Action::fire},
        {"Fn+Option+Space", MeetingShortcut::fnSpace, press(keySpace, function | option), Action::none},
        {"Fn+Shift+Space", MeetingShortcut::fnSpace, press(keySpace, function | shift), Action::none},
        {"Control+Fn+Space", MeetingShortcut::fnSpace, press(keySpace, function | control), Action::none},
        {"Fn+Command+Space", MeetingShortcut::fnSpace, press(keySpace, function | command), Action::none},
        {"Space alone", MeetingShortcut::fnSpace, press(keySpace), Action::none},
        {"Control+Option+M", MeetingShortcut::controlOptionM, press(keyM, control | option), Action::fire},
        {"Control+Option+Fn+M", MeetingShortcut::controlOptionM, press(keyM, control | option | function), Action::none},
        {"Control+Option+Command+M", MeetingShortcut::controlOptionM, press(keyM, control | option | command),
         Action::none},
        {"Control+M", MeetingShortcut::controlOptionM, press(keyM, control), Action::none},
        {"Control+Option+M with R chosen", MeetingShortcut::controlOptionR, press(keyM, control | option), Action::none},
        {"Control+Option+R", MeetingShortcut::controlOptionR, press(keyR, control | option), Action::fire},
        {"Control+Option+Shift+R", MeetingShortcut::controlOptionR, press(keyR, control | option | shift), Action::none},
        {"Control+Option+M with keypad only", MeetingShortcut::keypadOnly, press(keyM, control | option), Action::none},
        {"Fn+Space with keypad only", MeetingShortcut::keypadOnly, press(keySpace, function), Action::none},
        {"keypad plus, keypad only", MeetingShortcut::keypadOnly, press(keyKeypadPlus), Action::fire},
        {"keypad plus with every modifier", MeetingShortcut::fnSpace,
         press(keyKeypadPlus, shift | control | option | command | function), Action::fire},
        {"keypad plus, M chosen", MeetingShortcut::controlOptionM, press(keyKeypadPlus, option), Action::fire},
        {"screenshot chord", MeetingShortcut::keypadOnly, press(keyS, control | option), Action::screenshot},
        {"screenshot chord with Fn", MeetingShortcut::fnSpace, press(keyS, control | option | function),
         Action::screenshot},
        {"screenshot chord with Shift", MeetingShortcut::fnSpace, press(keyS, control | option | shift), Action::none},
        {"screenshot chord with Command", MeetingShortcut::fnSpace, press(keyS, control | option | command),
         Action::none},
        {"screenshot chord repeated", MeetingShortcut::fnSpace, repeat(keyS, control | option), Action::none},
        {"screenshot chord released", MeetingShortcut::fnSpace, release(keyS, control | option), Action::none},
        {"another key", MeetingShortcut::fnSpace, press(0, function), Action::none},
        {"an unmapped key", MeetingShortcut::fnSpace, press(-1, function), Action::none},
        {"a release of the chosen key", MeetingShortcut::fnSpace, release(keySpace, function), Action::none},
        {"an auto-repeat of the chosen key", MeetingShortcut::fnSpace, repeat(keySpace, function), Action::none},
    };
    for (const auto& c : cases) {
        KeypadLatch latch;
        EXPECT_EQ(apply(latch, c.shortcut, c.event.key, c.event.down, c.event.repeated, c.event.flags), c.action)
            << c.name;
    }
}

TEST(ShortcutKeys, AHeldKeyActsOnceUntilReleasedWhateverItsModifiers) {
    KeypadLatch latch;
    const MeetingShortcut shortcut = MeetingShortcut::fnSpace;
    // A press without the chord still holds the key: adding Fn while holding Space does not fire.
    EXPECT_EQ(apply(latch, shortcut, keySpace, true, false, 0), Action::none);
    EXPECT_EQ(latch.held, std::set<int>{keySpace});
    EXPECT_EQ(apply(latch, shortcut, keySpace, true, false, function), Action::none);
    EXPECT_EQ(apply(latch, shortcut, keySpace, false, false, 0), Action::none);
    EXPECT_TRUE(latch.held.empty());

    // Fn+Space held for several seconds: one action for the press, none for the repeats.
    EXPECT_EQ(apply(latch, shortcut, keySpace, true, false, function), Action::fire);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(apply(latch, shortcut, keySpace, true, true, function), Action::none);
    // A second press whose release was lost does nothing until the latch is emptied.
    EXPECT_EQ(apply(latch, shortcut, keySpace, true, false, function), Action::none);
    // Other keys keep their own latch entries; the screenshot chord never enters the latch.
    EXPECT_EQ(apply(latch, shortcut, keyKeypadPlus, true, false, 0), Action::fire);
    EXPECT_EQ(apply(latch, shortcut, keyS, true, false, control | option), Action::screenshot);
    EXPECT_EQ(apply(latch, shortcut, keyS, true, false, control | option), Action::screenshot);
    EXPECT_EQ(latch.held, (std::set<int>{keySpace, keyKeypadPlus}));
    latch.held.clear();
    EXPECT_EQ(apply(latch, shortcut, keySpace, true, false, function), Action::fire);
    // A repeat flag on a first press is still a repeat.
    latch.held.clear();
    EXPECT_EQ(apply(latch, shortcut, keySpace, true, true, function), Action::none);
    EXPECT_TRUE(latch.held.empty());
}

// ---- the controller's key handler ------------------------------------------------------------------------------

TEST(ShortcutHandler, TheShortcutStartsInIdleOrCompleteScreenshotsWhileListeningAndIsIgnoredElsewhere) {
    ControllerFixture f;
    f.controller->shortcut = MeetingShortcut::controlOptionM;
    f.armMarkers();
    struct Case {
        Phase phase;
        bool starts;
        bool screenshots;
    };
    const std::vector<Case> cases = {
        {Phase::idle, true, false},       {Phase::complete, true, false},    {Phase::listening, false, true},
        {Phase::loading, false, false},   {Phase::blocked, false, false},    {Phase::starting, false, false},
        {Phase::finishing, false, false}, {Phase::naming, false, false},     {Phase::generating, false, false},
        {Phase::awaitingNote, false, false}, {Phase::cancelling, false, false}, {Phase::handoffError, false, false},
        {Phase::updating, false, false},
    };
    for (const auto& c : cases) {
        f.controller->setPhase(c.phase);
        probe(*f.controller->overlay).state()->setText("unchanged");
        probe(*f.controller->overlay).detail()->setText("unchanged");
        f.controller->latch.held.clear();
        f.controller->handleKeyEvent(keyM, true, false, control | option);
        EXPECT_EQ(f.state() == "Pending recap limit", c.starts) << c.phase;
        EXPECT_EQ(f.detail() == ControllerFixture::limitNotice, c.screenshots) << c.phase;
        EXPECT_EQ(f.controller->phase(), c.phase);
    }

    // The screenshot chord asks for a screenshot in any phase (the request itself refuses outside listening) and
    // leaves the latch alone.
    f.controller->setPhase(Phase::listening);
    f.controller->latch.held = {keyM};
    probe(*f.controller->overlay).detail()->setText("unchanged");
    f.controller->handleKeyEvent(keyS, true, false, control | option | function);
    EXPECT_EQ(f.detail(), ControllerFixture::limitNotice);
    EXPECT_EQ(f.controller->latch.held, std::set<int>{keyM});
    // The choice is read on every event.
    f.controller->shortcut = MeetingShortcut::keypadOnly;
    f.controller->setPhase(Phase::idle);
    f.controller->latch.held.clear();
    probe(*f.controller->overlay).state()->setText("unchanged");
    f.controller->handleKeyEvent(keyM, true, false, control | option);
    EXPECT_EQ(f.state(), "unchanged");
}

// ---- the access refresh ----------------------------------------------------------------------------------------

namespace {
// A scripted desktop for the refresh: the permission answer and what the next listener does.
struct ScriptedShortcutPlatform {
    bool granted = false;
    bool createFails = false;
    bool refuseEnable = false;
    int creations = 0;
    std::vector<std::shared_ptr<ScriptedKeyListener>> made;

    AppController::ShortcutPlatform platform() {
        AppController::ShortcutPlatform p;
        p.inputMonitoringGranted = [this] { return granted; };
        p.makeListener = [this](platform::desktop::KeyListener::Handler handler)
            -> std::shared_ptr<platform::desktop::KeyListener> {
            ++creations;
            if (createFails) return nullptr;
            auto listener = std::make_shared<ScriptedKeyListener>(std::move(handler));
            listener->refuseEnable = refuseEnable;
            made.push_back(listener);
            return listener;
        };
        return p;
    }
};
}  // namespace

TEST(ShortcutAccessRefresh, WithoutPermissionOnlyTheLaunchTriesAndTheStateIsPermissionRequired) {
    ControllerFixture f;
    ScriptedShortcutPlatform desktop;
    desktop.createFails = true;
    f.controller->shortcutPlatform = desktop.platform();
    EXPECT_FALSE(f.controller->shortcutAccess);

    f.controller->refreshShortcutAccess(true);
    EXPECT_EQ(desktop.creations, 1);
    EXPECT_EQ(f.controller->shortcutAccess, ShortcutAccess::permissionRequired);
    EXPECT_TRUE(f.controller->tap);  // kept even though creation failed
    EXPECT_FALSE(f.controller->shortcutListening());
    EXPECT_EQ(f.notice(), "The shortcut needs the X server's key events.");

    // The overlay hears only of changes.
    probe(*f.controller->overlay).shortcutNotice()->setText("marker");
    for (int i = 0; i < 3; ++i) f.controller->refreshShortcutAccess(false);
    EXPECT_EQ(desktop.creations, 1);
    EXPECT_EQ(f.notice(), "marker");

    // Granted, but the listener still cannot be made: retried on every refresh.
    desktop.granted = true;
    f.controller->refreshShortcutAccess(false);
    f.controller->refreshShortcutAccess(false);
    EXPECT_EQ(desktop.creations, 3);
    EXPECT_EQ(f.controller->shortcutAccess, ShortcutAccess::listenerUnavailable);
    EXPECT_EQ(f.notice(), "Shortcut unavailable. Retrying…");

    // Once a listener can be made it is put on the main loop, enabled and kept.
    desktop.createFails = false;
    f.controller->refreshShortcutAccess(false);
    ASSERT_EQ(desktop.made.size(), 1u);
    EXPECT_EQ(desktop.made[0]->mainLoopAdds, 1);
    EXPECT_TRUE(desktop.made[0]->enabled);
    EXPECT_EQ(f.controller->shortcutAccess, ShortcutAccess::listening);
    EXPECT_TRUE(f.controller->shortcutListening());
    f.controller->refreshShortcutAccess(false);
    EXPECT_EQ(desktop.creations, 4);
}

TEST(ShortcutAccessRefresh, ADisabledListenerIsEnabledAgainAndABrokenOneRebuilt) {
    ControllerFixture f;
    ScriptedShortcutPlatform desktop;
    desktop.granted = true;
    f.controller->shortcutPlatform = desktop.platform();
    f.controller->refreshShortcutAccess(true);
    ASSERT_EQ(desktop.made.size(), 1u);
    auto first = desktop.made[0];

    // Switched off but valid: the latch is emptied and the same listener switched on again.
    first->enabled = false;
    f.controller->latch.held = {keySpace};
    f.controller->refreshShortcutAccess(false);
    EXPECT_TRUE(first->enabled);
    EXPECT_TRUE(f.controller->latch.held.empty());
    EXPECT_EQ(desktop.creations, 1);
    EXPECT_EQ(f.controller->shortcutAccess, ShortcutAccess::listening);

    // Broken: torn down (invalidated, latch emptied) and rebuilt.
    first->valid = false;
    f.controller->latch.held = {keyM};
    f.controller->refreshShortcutAccess(false);
    EXPECT_EQ(first->invalidateCalls, 1);
    ASSERT_EQ(desktop.made.size(), 2u);
    EXPECT_TRUE(f.controller->latch.held.empty());
    EXPECT_EQ(f.controller->shortcutAccess, ShortcutAccess::listening);

    // A listener that stays off even after re-enabling: rebuilt, and unavailable while that fails too.
    desktop.refuseEnable = true;
    desktop.made[1]->enabled = false;
    desktop.made[1]->refuseEnable = true;
    f.controller->refreshShortcutAccess(false);
    EXPECT_EQ(desktop.made[1]->invalidateCalls, 1);
    EXPECT_EQ(desktop.made.size(), 3u);
    EXPECT_EQ(f.controller->shortcutAccess, ShortcutAccess::listenerUnavailable);

    // Permission withdrawn while broken: torn down and not rebuilt.
    desktop.granted = false;
    f.controller->refreshShortcutAccess(false);
    EXPECT_EQ(desktop.made.size(), 3u);
    EXPECT_FALSE(f.controller->tap);
    EXPECT_EQ(f.controller->shortcutAccess, ShortcutAccess::permissionRequired);
}

TEST(ShortcutAccessRefresh, TheListenersHandlerHandsKeysAndDisablingToTheMainThread) {
    ControllerFixture f;
    ScriptedShortcutPlatform desktop;
    desktop.granted = true;
    f.controller->shortcutPlatform = desktop.platform();
    f.controller->shortcut = MeetingShortcut::fnSpace;
    f.controller->setPhase(Phase::idle);
    f.armMarkers();
    f.controller->refreshShortcutAccess(true);
    ASSERT_EQ(desktop.made.size(), 1u);
    auto listener = desktop.made[0];
    using Kind = platform::desktop::KeyListenerEvent::Kind;

    listener->handler({Kind::keyDown, keySpace, false, function, 65});
    EXPECT_NE(f.state(), "Pending recap limit");  // not inside the listener's own call
    ASSERT_TRUE(runEventsUntil([&] { return f.state() == "Pending recap limit"; }));
    EXPECT_EQ(f.controller->latch.held, std::set<int>{keySpace});

    // Switched off by the system: on the main thread the latch is emptied and the listener switched on again.
    listener->enabled = false;
    listener->handler({Kind::disabledBySystem});
    ASSERT_TRUE(runEventsUntil([&] { return listener->enabled; }));
    EXPECT_TRUE(f.controller->latch.held.empty());

    // A controller that is gone is not reached.
    auto handler = listener->handler;
    f.controller.reset();
    handler({Kind::keyDown, keySpace, false, function, 65});
    runEventsUntil([] { return false; }, std::chrono::milliseconds(50));
}

// ---- XTest presses on a private X server -----------------------------------------------------------------------

class ShortcutOnX : public ::testing::Test {
protected:
    void SetUp() override {
        corvane::testing::ensureApplication();
        if (!server.running()) GTEST_SKIP() << "Xvfb could not be started: " << server.failure();
        presser = std::make_unique<corvane::testing::KeyPresser>(server);
        if (!presser->connected()) GTEST_SKIP() << "cannot connect to the private Xvfb at " << server.display();
    }

    corvane::testing::PrivateXServer server{corvane::testing::PrivateXServer::Options{800, 600}};
    // The listener and the permission check use the default display; the scope gives it back afterwards.
    corvane::testing::XEnvironmentScope xEnvironment{server};
    std::unique_ptr<corvane::testing::KeyPresser> presser;
};

TEST_F(ShortcutOnX, PressedChordsReachTheControllerAndALostServerEndsInPermissionRequired) {
    ControllerFixture f;
    f.controller->shortcut = MeetingShortcut::controlOptionM;
    f.controller->setPhase(Phase::idle);
    f.armMarkers();
    f.controller->refreshShortcutAccess(true);
    ASSERT_EQ(f.controller->shortcutAccess, ShortcutAccess::listening);
    EXPECT_TRUE(f.controller->shortcutListening());

    // Control+Option+R is not the chosen chord; Control+Option+M is.
    presser->chord({XK_Control_L, XK_Alt_L}, XK_r);
    presser->chord({XK_Control_L, XK_Alt_L}, XK_m);
    ASSERT_TRUE(runEventsUntil([&] { return f.state() == "Pending recap limit"; }));
    EXPECT_TRUE(f.controller->latch.held.empty());  // released again

    // While listening the same chord and the screenshot chord each ask for a screenshot.
    f.controller->setPhase(Phase::listening);
    presser->chord({XK_Control_L, XK_Alt_L}, XK_s);
    ASSERT_TRUE(runEventsUntil([&] { return f.detail() == ControllerFixture::limitNotice; }));
    probe(*f.controller->overlay).detail()->setText("unchanged");
    presser->chord({XK_Control_L, XK_Alt_L}, XK_m);
    ASSERT_TRUE(runEventsUntil([&] { return f.detail() == ControllerFixture::limitNotice; }));

    // The server goes away: the listener is switched off by the system, and the next refresh finds neither a
    // listener nor listen-event access.
    presser.reset();
    server.stop();
    ASSERT_TRUE(runEventsUntil([&] { return !f.controller->shortcutListening(); }));
    f.controller->refreshShortcutAccess(false);
    EXPECT_EQ(f.controller->shortcutAccess, ShortcutAccess::permissionRequired);
    EXPECT_FALSE(f.controller->tap);
}

// ---- workspace observers ---------------------------------------------------------------------------------------

TEST(SleepObserver, LoginsPrepareForSleepStopsALiveCaptureWithItsWarning) {
    auto& buses = corvane::testing::PrivateBuses::shared();
    ControllerFixture f;
    EventCapture capture;
    f.controller->installWorkspaceObservers();
    ASSERT_TRUE(f.controller->sleepObserver);

    // Waking up and sleeping outside a live capture change nothing.
    f.controller->setPhase(Phase::idle);
    buses.emitPrepareForSleep(false);
    buses.emitPrepareForSleep(true);
    runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(f.controller->phase(), Phase::idle);
    EXPECT_TRUE(capture.events().empty());

    f.controller->setPhase(Phase::listening);
    buses.emitPrepareForSleep(false);
    buses.emitPrepareForSleep(true);
    ASSERT_TRUE(runEventsUntil([&] { return f.controller->phase() == Phase::finishing; }));
    const std::string sentence =
        "The computer is going to sleep. Capture stopped; review the final transcript for missing speech.";
    EXPECT_EQ(f.controller->warnings, std::vector<std::string>{sentence});
    EXPECT_EQ(f.detail(), sentence);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "capture-diagnostic");
    EXPECT_EQ(events[0]["code"], "capture-stopped-after-error");

    // Released: no more observation.
    f.controller->sleepObserver.reset();
    f.controller->setPhase(Phase::listening);
    buses.emitPrepareForSleep(true);
    runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(f.controller->phase(), Phase::listening);
}

// ---- the quit key ----------------------------------------------------------------------------------------------

namespace {
class CountingDelegate final : public platform::desktop::ApplicationDelegate {
public:
    void applicationDidFinishLaunching() override {}
    TerminateReply applicationShouldTerminate() override {
        ++asked;
        return TerminateReply::cancel;
    }
    int asked = 0;
};

void sendKey(QWidget& widget, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat = false) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, QString(), autoRepeat);
    QCoreApplication::sendEvent(&widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(&widget, &release);
}
}  // namespace

TEST(QuitKey, ControlQInAnyWindowAsksTheDelegateOncePerPress) {
    corvane::testing::ensureApplication();
    auto delegate = std::make_shared<CountingDelegate>();
    platform::desktop::Application::shared()->setDelegate(delegate);
    MemorySettings settings;
    auto controller = std::make_shared<AppController>(std::make_shared<AnsweringAlerts>(0), settings);
    controller->listeningActivity.reset();
    controller->installQuitShortcut();
    ASSERT_TRUE(controller->quitShortcut);

    QWidget window;
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        int asks;
    };
    const std::vector<Case> cases = {
        {Qt::Key_Q, Qt::ControlModifier, false, 1},
        {Qt::Key_Q, Qt::ControlModifier | Qt::KeypadModifier, false, 1},
        {Qt::Key_Q, Qt::ControlModifier, true, 0},  // a held key asks once
        {Qt::Key_Q, Qt::NoModifier, false, 0},
        {Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier, false, 0},
        {Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier, false, 0},
        {Qt::Key_W, Qt::ControlModifier, false, 0},
    };
    for (const auto& c : cases) {
        const int before = delegate->asked;
        sendKey(window, c.key, c.modifiers, c.autoRepeat);
        runEventsUntil([&] { return delegate->asked > before; }, std::chrono::milliseconds(c.asks ? 2000 : 100));
        EXPECT_EQ(delegate->asked - before, c.asks) << c.key << " " << int(c.modifiers);
    }
    controller->quitShortcut.reset();
    sendKey(window, Qt::Key_Q, Qt::ControlModifier);
    runEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(delegate->asked, 2);
}

TEST(QuitKey, KeepOpenDuringAMeetingKeepsTheMeeting) {
    corvane::testing::ensureApplication();
    ControllerFixture f;  // alerts answer 0, "Keep open"
    platform::desktop::Application::shared()->setDelegate(f.controller);
    f.controller->installQuitShortcut();
    f.controller->setPhase(Phase::listening);
    QWidget window;
    sendKey(window, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_TRUE(runEventsUntil([&] { return !f.alerts->shown.empty(); }));
    EXPECT_EQ(f.alerts->shown, std::vector<std::string>{"Quit and discard unsaved meeting data?"});
    EXPECT_EQ(f.controller->phase(), Phase::listening);
    EXPECT_FALSE(platform::desktop::Application::isTerminating());
}
