#pragma once
// The desktop hand-off test ("--desktop-handoff-test"): delivers a large synthetic recap request with one controlled
// screenshot into Claude Desktop (ChatGPT with "--chatgpt") through the real hand-off, then reports one "check"
// event. It runs as main-thread continuations while the event loop runs, makes no controller and takes no lock.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/handoff/DesktopHandoff.hpp"
#include "CorvaneRecorder/screenshots/Screenshots.hpp"

namespace corvane {

class MainLoop;

namespace handofftest {

struct Client {
    std::string deepLink;   // without the query
    std::string queryItem;  // the item carrying the marker
    std::string bundleID;
};

/// ChatGPT with `chatgpt`, else Claude Desktop (whose link's host is a build setting, CORVANE_CLAUDE_LINK_HOST).
Client client(bool chatgpt);
/// The deep link with the client's query item set to the request's marker text, percent-encoded.
std::string deepLink(const Client& client, const std::string& requestID);
/// The synthetic prompt: a heading line, 300 evidence lines and a closing line (18,991 characters).
std::string prompt();

}  // namespace handofftest

struct HandoffTestEnvironment {
    bool chatgpt = false;
    /// Where the continuations run. Default: the application's event loop.
    std::shared_ptr<MainLoop> loop;
    /// The desktop the hand-off works on. Default: the real desktop over X11 and AT-SPI.
    std::function<handoff::Environment()> desktop;
    /// The controlled screenshot. Default: `MeetingScreenshots().capture(none, controlled: true)`.
    std::function<MeetingScreenshots::Captured()> capture;
    /// The request identifier. Default: a new random UUID, upper case.
    std::function<std::string()> requestID;
    /// Where the final event goes. Default: the host pipe (`emit`).
    std::function<void(const nlohmann::json&)> emit;
};

/// Starts the test; `finished` gets the exit status on the main thread once the final event is written. The result
/// owns the running test (its hand-off and that hand-off's timers): keep it while the loop runs and release it
/// before the application object goes.
std::shared_ptr<void> startHandoffTest(HandoffTestEnvironment environment, std::function<void(int status)> finished);

/// The frontmost and running applications of the X11 desktop, for the hand-off. An application's processes are
/// those of its top-level windows, topmost first, whose window class is the bundle identifier or whose program is
/// the one its desktop entry (the bundle identifier's ".desktop" file) runs.
handoff::Environment x11HandoffDesktop();

}  // namespace corvane
