/*
 * Runs the desktop hand-off test and supplies the X11 process lookup it uses by default.
 * `startHandoffTest` fills every unset part of the environment with a default, builds the client,
 * the request identifier and the deep link, and then chains posted continuations on the loop:
 * capture the screenshot, build the prompt, deliver, and report. A shared `Session` owns the
 * environment, the completion callback and the hand-off. Each continuation reaches it only through
 * a weak pointer, so releasing the returned handle silently drops any pending step.
 */
#include "CorvaneRecorder/checks/HandoffTest.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>
#include <QUrl>

#include "CorvaneRecorder/handoff/DesktopHandoffPlatform.hpp"
#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/host/MainLoop.hpp"
#include "Platform/desktop/Workspace.hpp"
#include "Platform/desktop/X11Desktop.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Uuid.hpp"
#include "Platform/text/Json.hpp"

// The host part of Claude Desktop's new-chat link is configuration, fixed when the application is built.
#ifndef CORVANE_CLAUDE_LINK_HOST
#define CORVANE_CLAUDE_LINK_HOST "claude.ai"
#endif

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace handofftest {

// The link is kept without its query, so `deepLink` can append exactly one item. The bundle
// identifier is what `x11HandoffDesktop` later matches against window classes and desktop entries.
Client client(bool chatgpt) {
    if (chatgpt) return {"codex://threads/new", "prompt", "com.openai.codex"};
    return {std::string("claude://") + CORVANE_CLAUDE_LINK_HOST + "/new", "q", "com.anthropic.claudefordesktop"};
}

std::string deepLink(const Client& client, const std::string& requestID) {
    // The marker is percent-encoded as a whole, so spaces, '&' or '=' in it stay inside the one
    // query item.
    const QByteArray value = QUrl::toPercentEncoding(QString::fromStdString(DesktopHandoff::markerText(requestID)));
    return client.deepLink + "?" + client.queryItem + "=" + value.toStdString();
}

// The content is fixed, with no time or identifier in it, so every run delivers identical text;
// only the link's marker varies between runs.
std::string prompt() {
    std::string text = "SYNTHETIC CORVANE HANDOFF TEST. Do not send this draft.\n";
    for (int i = 0; i < 300; ++i) text += "Synthetic meeting evidence only. No audio devices were opened.\n";
    text += "\nEND OF COMPLETE SYNTHETIC CONTEXT.";
    return text;
}

}  // namespace handofftest

namespace {

/// Characters as the user sees them: Unicode scalar values (the prompt is ASCII, so also its bytes).
std::int64_t characterCount(std::string_view text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is C3
    // A9: C3 is counted and A9 is skipped, giving 1.
    return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// `ok` is true exactly when no code is given. The prompt size and image count are set only on
// success. `finished` runs after `emit`, with 1 for any code and 0 otherwise.
void report(HandoffTestEnvironment& env, const std::function<void(int)>& finished, std::optional<std::string> code,
            std::int64_t promptCharacters) {
    host::events::Check check;
    check.mode = "desktop-handoff-test";
    check.ok = !code;
    if (code) {
        check.code = *code;
    } else {
        check.promptCharacters = promptCharacters;
        check.images = 1;
    }
    env.emit(host::events::check(check));
    finished(code ? 1 : 0);
}

/// The program a desktop entry runs, resolved through PATH; none when it cannot be found.
std::optional<fs::path> entryProgram(const std::string& bundleID) {
    namespace workspace = platform::desktop::workspace;
    const auto location = workspace::applicationLocation(bundleID);
    if (!location) return std::nullopt;
    const auto entry = workspace::readEntry(*location);
    if (!entry) return std::nullopt;
    const auto arguments = workspace::execArguments(entry->exec, std::nullopt);
    if (!arguments || arguments->empty()) return std::nullopt;
    fs::path program = arguments->front();
    std::error_code error;
    // A bare program name is searched along PATH, or along "/usr/bin:/bin" when PATH is unset.
    if (!program.has_parent_path()) {
        const std::string path = platform::env::get("PATH").value_or("/usr/bin:/bin");
        std::size_t start = 0;
        std::optional<fs::path> found;
        // `start <= size` lets the last entry be read. When `find` returns npos, `end` becomes the
        // size and `start` moves past it, ending the loop. `end > start` skips empty entries, so
        // "/a::/b" tries only /a and /b.
        while (start <= path.size() && !found) {
            const std::size_t end = std::min(path.find(':', start), path.size());
            const fs::path candidate = fs::path(path.substr(start, end - start)) / program;
            if (end > start && fs::is_regular_file(candidate, error)) found = candidate;
            start = end + 1;
        }
        if (!found) return std::nullopt;
        program = *found;
    }
    // Resolving symlinks makes the path comparable with the /proc exe link; a program that does
    // not exist yields none.
    const fs::path resolved = fs::canonical(program, error);
    if (error) return std::nullopt;
    return resolved;
}

}  // namespace

handoff::Environment x11HandoffDesktop() {
    namespace x11 = platform::desktop::x11;
    handoff::ApplicationSource source = handoff::x11Applications();
    auto byWindowClass = source.runningProcesses;
    auto frontmost = source.frontmostProcess;
    // An agent whose windows do not carry its identifier as their class is found by the program its entry runs.
    source.runningProcesses = [byWindowClass, frontmost](const std::string& bundleID) {
        std::vector<pid_t> processes = byWindowClass(bundleID);
        if (!processes.empty()) return processes;
        const auto program = entryProgram(bundleID);
        auto* desktop = x11::X11Desktop::shared();
        if (!program || !desktop) return processes;
        std::vector<platform::desktop::RunningApplication> running;
        try {
            running = desktop->runningApplications();
        } catch (const x11::X11Error&) {
            return processes;
        }
        // Topmost first.
        for (auto application = running.rbegin(); application != running.rend(); ++application) {
            const pid_t pid = application->processIdentifier;
            // Non-positive pids and processes already found by window class are skipped.
            if (pid <= 0 || std::find(processes.begin(), processes.end(), pid) != processes.end()) continue;
            std::error_code error;
            // A link that cannot be read, such as that of an exited process, sets `error` and
            // leaves the process out.
            const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
            if (!error && executable == *program) processes.push_back(pid);
        }
        // The application's frontmost process is the one the hand-off works with.
        if (const auto front = frontmost()) {
            const auto it = std::find(processes.begin(), processes.end(), *front);
            // Only the frontmost pid moves, and the rest keep their order: [7, 3, 9] with front 9
            // becomes [9, 7, 3].
            if (it != processes.end()) std::rotate(processes.begin(), it, it + 1);
        }
        return processes;
    };
    return handoff::desktopEnvironment(std::move(source));
}

namespace {

// Lives as long as the handle `startHandoffTest` returns. `handoff` is stored here so it outlives
// `deliver` until its outcome arrives.
struct Session {
    HandoffTestEnvironment env;
    std::function<void(int)> finished;
    std::unique_ptr<DesktopHandoff> handoff;
};

}  // namespace

std::shared_ptr<void> startHandoffTest(HandoffTestEnvironment environment, std::function<void(int status)> finished) {
    auto session = std::make_shared<Session>();
    session->env = std::move(environment);
    session->finished = std::move(finished);
    HandoffTestEnvironment& env = session->env;
    // Defaults are applied only to unset members, so a caller can inject any of them.
    if (!env.loop) env.loop = MainLoop::application();
    if (!env.desktop) env.desktop = [] { return x11HandoffDesktop(); };
    if (!env.capture) env.capture = [] { return MeetingScreenshots().capture(std::nullopt, true); };
    if (!env.requestID) env.requestID = [] { return platform::makeUuidString(); };
    if (!env.emit) env.emit = [](const json& event) { emit(event); };

    // 1-2. The client, the request identifier and the deep link.
    const auto client = handofftest::client(env.chatgpt);
    // The identifier is drawn once, so the link's marker and the delivery carry the same request.
    const std::string requestID = env.requestID();
    const std::string url = handofftest::deepLink(client, requestID);

    // Continuations hold the session weakly: work left queued when the loop ends owns nothing.
    std::weak_ptr<Session> weak = session;
    // 3. The controlled screenshot, awaited on the main thread.
    env.loop->post([weak, client, requestID, url] {
        // When the handle has already been released, this returns without reporting, and
        // `finished` is never called.
        const auto s = weak.lock();
        if (!s) return;
        std::string image;
        try {
            image = s->env.capture().data.toStdString();
        } catch (...) {
            // A failed capture reports with 0 characters and never attempts delivery.
            report(s->env, s->finished, "handoff-failed", 0);
            return;
        }
        // 4-5. The prompt, then the delivery.
        s->env.loop->post([weak, client, requestID, url, image = std::move(image)]() mutable {
            const auto s = weak.lock();
            if (!s) return;
            const std::string text = handofftest::prompt();
            const std::int64_t characters = characterCount(text);
            try {
                // Making the hand-off here, inside the try, turns a throwing desktop factory into
                // an ordinary failure report.
                s->handoff = std::make_unique<DesktopHandoff>(s->env.desktop());
                s->handoff->deliver(url, client.bundleID, requestID, text, {std::move(image)},
                                    [weak, characters](DesktopHandoff::Outcome outcome) {
                                        const auto s = weak.lock();
                                        if (!s) return;
                                        std::optional<std::string> code;
                                        if (outcome.failure)
                                            code = std::string(DesktopHandoff::rawValue(*outcome.failure));
                                        else if (outcome.cancelled)
                                            code = "handoff-failed";
                                        report(s->env, s->finished, code, characters);
                                    });
            } catch (...) {
                report(s->env, s->finished, "handoff-failed", 0);
            }
        });
    });
    // The return type hides `Session`; holding this pointer is what keeps the continuations alive.
    return session;
}

}  // namespace corvane
