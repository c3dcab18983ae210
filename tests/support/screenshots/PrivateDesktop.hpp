#pragma once
// The test program's private desktop: a private Xvfb with the application object made on the xcb platform.

#include <string>

#include "tests/support/xserver/PrivateXServer.hpp"

namespace corvane::testing {

/// The test program's private desktop: one server, started on first call, with DISPLAY and XAUTHORITY pointed at
/// it and the application object made on the xcb platform (program name `program`). Null when the server could not
/// be started; `failure` then says why.
PrivateXServer* startPrivateDesktop(const char* program, std::string& failure);
/// Deletes the application object, then stops the server (the application must not outlive its display).
void stopPrivateDesktop();

}  // namespace corvane::testing
