// The key listener's rules (key codes, modifier flags, the repeat rule, decoding of recorded data) and the listener
// itself on a private X server driven through XTest; the front-application observer on the same server.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <QCoreApplication>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "Platform/desktop/ActivationObserver.hpp"
#include "Platform/desktop/KeyListener.hpp"
#include "tests/support/shortcut/ShortcutFixtures.hpp"

using namespace platform::desktop;
using corvane::testing::KeyPresser;
using corvane::testing::PrivateXServer;
using corvane::testing::XEnvironmentScope;
using corvane::testing::runEventsUntil;

namespace {

void ensureCoreApplication() {
    static int argc = 1;
    static char name[] = "key-listener-tests";
    static char* argv[] = {name, nullptr};
    static auto* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

}  // namespace

TEST(KeyRules, KeysymsMapToTheRecorderKeyCodes) {
    const std::vector<std::pair<unsigned long, int>> cases = {
        {XK_s, 1},          {XK_S, 1},           {XK_r, 15},        {XK_R, 15},      {XK_m, 46},
        {XK_M, 46},         {XK_space, 49},      {XK_KP_Add, 69},   {XK_plus, -1},   {XK_a, -1},
        {XK_KP_Space, -1},  {XK_KP_Subtract, -1}, {XK_Control_L, -1}, {NoSymbol, -1},
    };
    for (const auto& [keysym, code] : cases) EXPECT_EQ(keyCodeForKeysym(keysym), code) << std::hex << keysym;
}

TEST(KeyRules, ModifierStateBecomesFlagsAndFnOnlyThroughItsModifier) {
    struct Case {
        unsigned state;
        unsigned functionMask;
        std::uint64_t flags;
    };
    const std::vector<Case> cases = {
        {0, 0, 0},
        {ShiftMask, 0, keyflags::shift},
        {ControlMask | Mod1Mask, 0, keyflags::control | keyflags::option},
        {Mod4Mask, 0, keyflags::command},
        // Caps lock, Num lock (Mod2) and the pointer buttons are never looked at.
        {LockMask | Mod2Mask | Button1Mask, 0, 0},
        // Mod3 is Fn only when the keyboard puts XF86Fn there.
        {Mod3Mask, 0, 0},
        {Mod3Mask, Mod3Mask, keyflags::function},
        {Mod3Mask | ControlMask, Mod5Mask, keyflags::control},
        {ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask, Mod5Mask,
         keyflags::shift | keyflags::control | keyflags::option | keyflags::command | keyflags::function},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modifierFlags(c.state, c.functionMask), c.flags) << std::hex << c.state << " / " << c.functionMask;
}

TEST(KeyRules, APressRepeatsWhileHeldOrWhenItsReleaseCarriesTheSameTime) {
    KeyRepeatTracker keys;
    EXPECT_FALSE(keys.press(58, 100));
    EXPECT_TRUE(keys.press(58, 130));   // detectable auto-repeat: no release between
    EXPECT_FALSE(keys.press(59, 130));  // another key is its own
    keys.release(58, 160);
    EXPECT_TRUE(keys.press(58, 160));   // the server's release/press pair of one repeat
    keys.release(58, 190);
    EXPECT_FALSE(keys.press(58, 191));  // a new press
    keys.reset();
    EXPECT_FALSE(keys.press(58, 191));  // after a reset nothing is held
    EXPECT_FALSE(keys.press(300, 5));   // codes outside one byte do not reach past the table
}

TEST(KeyRules, RecordedDataIsDecodedOnlyWhenItHoldsAWholeKeyEvent) {
    xEvent event;
    std::memset(&event, 0, sizeof event);
    event.u.u.type = KeyPress;
    event.u.u.detail = 58;
    event.u.keyButtonPointer.time = 1234;
    event.u.keyButtonPointer.state = ControlMask | Mod1Mask;
    unsigned char bytes[64] = {};
    std::memcpy(bytes, &event, sizeof event);

    RecordedKey key;
    ASSERT_TRUE(decodeRecordedKey(bytes, sizeof event, key));
    EXPECT_TRUE(key.press);
    EXPECT_EQ(key.keycode, 58u);
    EXPECT_EQ(key.time, 1234u);
    EXPECT_EQ(key.state, unsigned(ControlMask | Mod1Mask));

    EXPECT_FALSE(decodeRecordedKey(bytes, sizeof event - 1, key));  // one byte short
    EXPECT_FALSE(decodeRecordedKey(nullptr, sizeof event, key));
    EXPECT_FALSE(decodeRecordedKey(bytes, 0, key));

    bytes[0] = KeyRelease | 0x80;  // a sent event still counts by its type
    ASSERT_TRUE(decodeRecordedKey(bytes, sizeof bytes, key));
    EXPECT_FALSE(key.press);
    for (const unsigned char type : {ButtonPress, MotionNotify, Expose, 0}) {
        bytes[0] = type;
        EXPECT_FALSE(decodeRecordedKey(bytes, sizeof event, key)) << int(type);
    }
}

TEST(KeyListenerCreation, NoDisplayGivesNoListener) {
    EXPECT_EQ(KeyListener::create([](const KeyListenerEvent&) {}, ":987654"), nullptr);
}

class KeyListenerOnX : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        if (!server.running()) GTEST_SKIP() << "Xvfb could not be started: " << server.failure();
        presser = std::make_unique<KeyPresser>(server);
        if (!presser->connected()) GTEST_SKIP() << "cannot connect to the private Xvfb at " << server.display();
    }

    std::shared_ptr<KeyListener> makeListener() {
        auto listener = KeyListener::create([this](const KeyListenerEvent& e) { events.push_back(e); },
                                            server.display().c_str());
        if (listener) token = listener->addToMainLoop();
        return listener;
    }

    // The events of keys the recorder knows, and every disabling.
    std::vector<KeyListenerEvent> known() const {
        std::vector<KeyListenerEvent> out;
        for (const auto& e : events)
            if (e.key != unmappedKey || e.kind == KeyListenerEvent::Kind::disabledBySystem) out.push_back(e);
        return out;
    }
    bool waitForKnown(std::size_t count) {
        return runEventsUntil([&] { return known().size() >= count; });
    }

    PrivateXServer server{PrivateXServer::Options{800, 600}};
    XEnvironmentScope xEnvironment{server};  // the listener's and the observer's own connections need the cookie
    std::unique_ptr<KeyPresser> presser;
    std::vector<KeyListenerEvent> events;
    std::shared_ptr<void> token;
};

TEST_F(KeyListenerOnX, ReportsPressesAndReleasesWithModifiersOnlyWhileEnabled) {
    auto listener = makeListener();
    ASSERT_TRUE(listener);
    EXPECT_TRUE(listener->isValid());
    EXPECT_FALSE(listener->isEnabled());

    presser->chord({}, XK_m);  // made disabled: not seen
    listener->enable();
    EXPECT_TRUE(listener->isEnabled());
    presser->chord({XK_Control_L, XK_Alt_L}, XK_m);
    ASSERT_TRUE(waitForKnown(2));
    auto seen = known();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, KeyListenerEvent::Kind::keyDown);
    EXPECT_EQ(seen[0].key, 46);
    EXPECT_FALSE(seen[0].repeated);
    EXPECT_EQ(seen[0].flags, keyflags::control | keyflags::option);
    EXPECT_EQ(seen[0].hardwareCode, presser->keycode(XK_m));
    EXPECT_EQ(seen[1].kind, KeyListenerEvent::Kind::keyUp);
    EXPECT_EQ(seen[1].key, 46);

    // The other keys, each with its own modifiers: Shift, Super as Command.
    events.clear();
    presser->chord({XK_Shift_L}, XK_s);
    presser->chord({XK_Super_L}, XK_r);
    presser->chord({}, XK_space);
    presser->chord({}, XK_KP_Add);
    presser->chord({}, XK_a);
    ASSERT_TRUE(waitForKnown(8));
    runEventsUntil([&] { return events.size() >= 14; }, std::chrono::milliseconds(300));
    seen = known();
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].key, 1);
    EXPECT_EQ(seen[0].flags, keyflags::shift);
    EXPECT_EQ(seen[2].key, 15);
    EXPECT_EQ(seen[2].flags, keyflags::command);
    EXPECT_EQ(seen[4].key, 49);
    EXPECT_EQ(seen[4].flags, 0u);
    EXPECT_EQ(seen[6].key, 69);
    // Unknown keys still arrive, as unmapped.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const KeyListenerEvent& e) {
        return e.key == unmappedKey && e.hardwareCode == presser->keycode(XK_a);
    }));

    listener->invalidate();
    EXPECT_FALSE(listener->isValid());
    EXPECT_FALSE(listener->isEnabled());
    listener->enable();
    EXPECT_FALSE(listener->isEnabled());
}

TEST_F(KeyListenerOnX, FnIsTheModifierThatCarriesXF86Fn) {
    const unsigned fnKey = presser->addFunctionKeyOnMod3();
    ASSERT_NE(fnKey, 0u);
    auto listener = makeListener();
    ASSERT_TRUE(listener);
    listener->enable();
    presser->chord({0x100811D0}, XK_space);
    presser->chord({0x100811D0, XK_Control_L}, XK_space);
    ASSERT_TRUE(waitForKnown(4));
    const auto seen = known();
    EXPECT_EQ(seen[0].key, 49);
    EXPECT_EQ(seen[0].flags, keyflags::function);
    EXPECT_EQ(seen[2].flags, keyflags::function | keyflags::control);
}

TEST_F(KeyListenerOnX, AHeldKeyRepeatsUntilReleased) {
    auto listener = makeListener();
    ASSERT_TRUE(listener);
    listener->enable();
    // The server's own auto-repeat, made quick: first repeat after 20 ms, then every 20 ms.
    ASSERT_TRUE(XkbSetAutoRepeatRate(presser->display(), XkbUseCoreKbd, 20, 20));
    XSync(presser->display(), False);
    presser->press(XK_space);
    const auto countDowns = [&] {
        return std::count_if(events.begin(), events.end(), [](const KeyListenerEvent& e) {
            return e.key == 49 && e.kind == KeyListenerEvent::Kind::keyDown;
        });
    };
    ASSERT_TRUE(runEventsUntil([&] { return countDowns() >= 3; }));
    presser->release(XK_space);
    const auto held = countDowns();
    // A new press at a later server time (the clock counts milliseconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    presser->press(XK_space);
    presser->release(XK_space);
    ASSERT_TRUE(runEventsUntil([&] { return countDowns() > held; }));
    std::vector<KeyListenerEvent> downs;
    for (const auto& e : events)
        if (e.key == 49 && e.kind == KeyListenerEvent::Kind::keyDown) downs.push_back(e);
    EXPECT_FALSE(downs.front().repeated);
    for (std::size_t i = 1; i + 1 < downs.size(); ++i) EXPECT_TRUE(downs[i].repeated) << i;
    EXPECT_FALSE(downs.back().repeated);
}

TEST_F(KeyListenerOnX, ALostServerDisablesOnceAndLeavesTheListenerInvalid) {
    auto listener = makeListener();
    ASSERT_TRUE(listener);
    listener->enable();
    presser.reset();
    server.stop();
    ASSERT_TRUE(waitForKnown(1));
    runEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    const auto seen = known();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, KeyListenerEvent::Kind::disabledBySystem);
    EXPECT_FALSE(listener->isValid());
    listener->enable();  // nothing to enable on a dead connection
    EXPECT_FALSE(listener->isEnabled());
    listener->invalidate();
    token.reset();
}

// ---- the front-application observer ----

namespace {
void setCardinal(Display* d, Window w, const char* name, Atom type, unsigned long value) {
    XChangeProperty(d, w, XInternAtom(d, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
}
}  // namespace

TEST_F(KeyListenerOnX, ActivationReportsTheOwnerOfEachNewlyActiveWindow) {
    std::vector<RunningApplication> activated;
    auto observation = observeActivation([&](const RunningApplication& a) { activated.push_back(a); },
                                         server.display().c_str());
    ASSERT_TRUE(observation);
    Display* d = presser->display();
    const Window root = DefaultRootWindow(d);
    const auto window = [&](const char* instanceAndClass, std::size_t length, std::optional<unsigned long> pid) {
        const Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
        XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(instanceAndClass), static_cast<int>(length));
        if (pid) setCardinal(d, w, "_NET_WM_PID", XA_CARDINAL, *pid);
        return w;
    };
    const Window meet = window("meet\0Meet\0", 10, 4242);
    const Window editor = window("ed\0Editor\0", 10, 777);
    const auto activate = [&](Window w) {
        setCardinal(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, w);
        XSync(d, False);
    };

    activate(meet);
    ASSERT_TRUE(runEventsUntil([&] { return activated.size() >= 1; }));
    activate(meet);  // the same window again is no change
    activate(editor);
    ASSERT_TRUE(runEventsUntil([&] { return activated.size() >= 2; }));
    runEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(activated.size(), 2u);
    EXPECT_EQ(activated[0].processIdentifier, 4242);
    EXPECT_EQ(activated[0].bundleIdentifier, "Meet");
    EXPECT_EQ(activated[0].localizedName, "Meet");
    EXPECT_EQ(activated[1].processIdentifier, 777);
    EXPECT_EQ(activated[1].bundleIdentifier, "Editor");

    // A window that vanished before it was read, and the root cleared, report nothing and do not fail.
    const Window gone = window("x\0X\0", 4, 1);
    XDestroyWindow(d, gone);
    activate(gone);
    setCardinal(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, 0);
    XSync(d, False);
    activate(meet);
    ASSERT_TRUE(runEventsUntil([&] { return activated.size() >= 3; }));
    EXPECT_EQ(activated[2].processIdentifier, 4242);
}
