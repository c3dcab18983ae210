#pragma once
// The test program's private desktop: a private Xvfb with the application object made on the xcb platform.

#include <string>

#include <gtest/gtest.h>

#include "tests/support/xserver/PrivateXServer.hpp"

namespace corvane::testing {

/// The test program's private desktop: one server, started on first call, with DISPLAY and XAUTHORITY pointed at
/// it and the application object made on the xcb platform (program name `program`). Null when the server could not
/// be started; `failure` then says why.
PrivateXServer* startPrivateDesktop(const char* program, std::string& failure);
/// Deletes the application object, then stops the server (the application must not outlive its display).
void stopPrivateDesktop();

/// Gives `window` the input focus on the private desktop, as a window manager does on a click (`PointerRoot` hands
/// it back to the root). False when the display cannot be opened.
bool focusWindow(unsigned long window);

/// Holds the private desktop for a whole test program: `AddGlobalTestEnvironment(new PrivateDesktopEnvironment(...))`.
class PrivateDesktopEnvironment : public ::testing::Environment {
public:
    explicit PrivateDesktopEnvironment(const char* program) : program_(program) {}
    void SetUp() override {
        std::string why;
        if (!startPrivateDesktop(program_, why)) FAIL() << why;
    }
    void TearDown() override { stopPrivateDesktop(); }

private:
    const char* program_;
};

}  // namespace corvane::testing
