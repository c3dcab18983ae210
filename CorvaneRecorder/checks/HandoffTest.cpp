#include "CorvaneRecorder/checks/HandoffTest.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>
#include <QUrl>

#include "CorvaneRecorder/DesktopHandoffPlatform.hpp"
#include "CorvaneRecorder/HostProtocol.hpp"
#include "CorvaneRecorder/MainLoop.hpp"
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

Client client(bool chatgpt) {
    if (chatgpt) return {"codex://threads/new", "prompt", "com.openai.codex"};
    return {std::string("claude://") + CORVANE_CLAUDE_LINK_HOST + "/new", "q", "com.anthropic.claudefordesktop"};
}

std::string deepLink(const Client& client, const std::string& requestID) {
    const QByteArray value = QUrl::toPercentEncoding(QString::fromStdString(DesktopHandoff::markerText(requestID)));
    return client.deepLink + "?" + client.queryItem + "=" + value.toStdString();
}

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
    return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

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
    if (!program.has_parent_path()) {
        const std::string path = platform::env::get("PATH").value_or("/usr/bin:/bin");
        std::size_t start = 0;
        std::optional<fs::path> found;
        while (start <= path.size() && !found) {
            const std::size_t end = std::min(path.find(':', start), path.size());
            const fs::path candidate = fs::path(path.substr(start, end - start)) / program;
            if (end > start && fs::is_regular_file(candidate, error)) found = candidate;
            start = end + 1;
        }
        if (!found) return std::nullopt;
        program = *found;
    }
    const fs::path resolved = fs::canonical(program, error);
    if (error) return std::nullopt;
    return resolved;
}

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

handoff::Environment x11HandoffDesktop() {
    std::shared_ptr<platform::desktop::x11::X11Desktop> desktop;
    try {
        desktop = std::make_shared<platform::desktop::x11::X11Desktop>();
    } catch (const std::exception&) {
        // No X display: no application is in front or running as far as the hand-off can tell.
    }
    handoff::ApplicationSource source;
    source.frontmostProcess = [desktop]() -> std::optional<pid_t> {
        if (!desktop) return std::nullopt;
        try {
            return desktop->frontmostProcess();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    source.runningProcesses = [desktop](const std::string& bundleID) {
        std::vector<pid_t> processes;
        if (!desktop) return processes;
        const auto program = entryProgram(bundleID);
        std::vector<platform::desktop::x11::TopLevel> windows;
        std::optional<std::int32_t> front;
        try {
            windows = desktop->windows();
            front = desktop->frontmostProcess();
        } catch (const std::exception&) {
            return processes;
        }
        for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
            if (!window->pid || *window->pid <= 0) continue;
            const pid_t pid = *window->pid;
            if (std::find(processes.begin(), processes.end(), pid) != processes.end()) continue;
            bool matches = sameText(window->applicationId, bundleID);
            if (!matches && program) {
                std::error_code error;
                const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
                matches = !error && executable == *program;
            }
            if (matches) processes.push_back(pid);
        }
        // The application's frontmost process is the one the hand-off works with.
        if (front) {
            const auto it = std::find(processes.begin(), processes.end(), *front);
            if (it != processes.end()) std::rotate(processes.begin(), it, it + 1);
        }
        return processes;
    };
    return handoff::desktopEnvironment(std::move(source));
}

void startHandoffTest(HandoffTestEnvironment environment, std::function<void(int status)> finished) {
    auto env = std::make_shared<HandoffTestEnvironment>(std::move(environment));
    if (!env->loop) env->loop = MainLoop::application();
    if (!env->desktop) env->desktop = [] { return x11HandoffDesktop(); };
    if (!env->capture) env->capture = [] { return MeetingScreenshots().capture(std::nullopt, true); };
    if (!env->requestID) env->requestID = [] { return platform::makeUuidString(); };
    if (!env->emit) env->emit = [](const json& event) { emit(event); };

    // 1-2. The client, the request identifier and the deep link.
    const auto client = handofftest::client(env->chatgpt);
    const std::string requestID = env->requestID();
    const std::string url = handofftest::deepLink(client, requestID);

    // 3. The controlled screenshot, awaited on the main thread.
    env->loop->post([env, finished, client, requestID, url] {
        std::string image;
        try {
            const auto captured = env->capture();
            image = captured.data.toStdString();
        } catch (...) {
            report(*env, finished, "handoff-failed", 0);
            return;
        }
        // 4-5. The prompt, then the delivery; the hand-off object lives until its completion has run.
        env->loop->post([env, finished, client, requestID, url, image = std::move(image)]() mutable {
            const std::string text = handofftest::prompt();
            std::shared_ptr<DesktopHandoff> handoff;
            try {
                handoff = std::make_shared<DesktopHandoff>(env->desktop());
            } catch (...) {
                report(*env, finished, "handoff-failed", 0);
                return;
            }
            auto keep = std::make_shared<std::shared_ptr<DesktopHandoff>>(handoff);
            const std::int64_t characters = characterCount(text);
            handoff->deliver(url, client.bundleID, requestID, text, {std::move(image)},
                             [env, finished, keep, characters](DesktopHandoff::Outcome outcome) {
                                 // Released after this call: the completion must not destroy its own caller.
                                 env->loop->post([keep] { keep->reset(); });
                                 std::optional<std::string> code;
                                 if (outcome.failure)
                                     code = std::string(DesktopHandoff::rawValue(*outcome.failure));
                                 else if (outcome.cancelled)
                                     code = "handoff-failed";
                                 report(*env, finished, code, characters);
                             });
        });
    });
}

}  // namespace corvane
