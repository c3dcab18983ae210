#pragma once
// Test surroundings of the global meeting shortcut: a key listener whose validity and state the test sets, and
// XTest key presses on a private X server (tests/support/xserver).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/desktop/KeyListener.hpp"
#include "tests/support/xserver/PrivateXServer.hpp"

struct _XDisplay;

namespace corvane::testing {

/// A listener that only records what is done to it; the test breaks or disables it and sends events.
class ScriptedKeyListener final : public platform::desktop::KeyListener {
public:
    explicit ScriptedKeyListener(Handler handler) : handler(std::move(handler)) {}

    bool isValid() const override { return valid; }
    bool isEnabled() const override { return valid && enabled; }
    void enable() override {
        ++enableCalls;
        if (valid && !refuseEnable) enabled = true;
    }
    void invalidate() override {
        ++invalidateCalls;
        valid = false;
        enabled = false;
    }
    std::shared_ptr<void> addToMainLoop() override {
        ++mainLoopAdds;
        return std::make_shared<int>(0);
    }

    Handler handler;
    bool valid = true;
    bool enabled = false;
    bool refuseEnable = false;
    int enableCalls = 0;
    int invalidateCalls = 0;
    int mainLoopAdds = 0;
};

/// A client connection to the private server that presses keys through XTest.
class KeyPresser {
public:
    /// Connects to the server; XAUTHORITY must name its authority file (an XEnvironmentScope on it does that).
    explicit KeyPresser(const PrivateXServer& server);
    ~KeyPresser();
    KeyPresser(const KeyPresser&) = delete;
    KeyPresser& operator=(const KeyPresser&) = delete;

    bool connected() const { return display_ != nullptr; }
    _XDisplay* display() const { return display_; }
    /// The key code of `keysym` (0 when the keyboard has none).
    unsigned keycode(unsigned long keysym) const;
    void press(unsigned long keysym);
    void release(unsigned long keysym);
    /// Presses the modifiers, then taps the key, then releases the modifiers in reverse order.
    void chord(const std::vector<unsigned long>& modifiers, unsigned long keysym);
    /// Maps a spare key code to the keysym XF86Fn and puts it on modifier Mod3; returns that key code.
    unsigned addFunctionKeyOnMod3();

private:
    _XDisplay* display_ = nullptr;
};

/// Runs the main thread's events until `done` holds or `limit` passed; returns whether it held.
bool runEventsUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace corvane::testing
