// The recorder's "--desktop-handoff-test" and "--ui-test" modes as processes, under a private X display with a
// session and accessibility bus; the hand-off's fake agent stands in for the agent applications.

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CorvaneRecorder/checks/HandoffTest.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Finished {
    int status = -1;
    std::vector<json> events;
};

/// Runs the recorder with `arguments` and the environment changed by `overrides`; collects its events.
Finished runRecorder(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!overrides.count(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [key, value] : overrides) environment.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argumentTexts{RECORDER_PATH};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, RECORDER_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    Finished finished;
    if (spawned != 0) {
        close(out[0]);
        return finished;
    }
    // An application the recorder opened inherits its output, so the pipe may stay open after the recorder ends:
    // read up to the final event (the one naming the mode), with a real-time limit.
    std::string text;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < limit) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, n);
        std::size_t end;
        while ((end = text.find('\n')) != std::string::npos) {
            const std::string line = text.substr(0, end);
            text.erase(0, end + 1);
            if (line.empty()) continue;
            finished.events.push_back(json::parse(line));
            if (finished.events.back().contains("mode")) done = true;
        }
    }
    close(out[0]);
    if (!done) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// Waits, with a real-time limit, until `path` exists.
bool waitForFile(const fs::path& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path);
}

class CheckModeProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("corvane-check-modes-" + std::to_string(getpid()));
        fs::remove_all(root);
        for (const char* folder : {"data/applications", "config", "state", "storage"}) fs::create_directories(root / folder);
    }
    void TearDown() override {
        // The agent outlives the recorder that opened it; it is stopped by the pid it wrote.
        const std::string pid = slurp(root / "state/pid");
        if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
        fs::remove_all(root);
    }

    /// Installs the fake agent as the application `bundleID`, handling links of `scheme`.
    void installAgent(const std::string& bundleID, const std::string& scheme) {
        std::ofstream(root / "data/applications" / (bundleID + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Fake Agent\nExec=" << FAKE_AGENT_PATH
            << " %u\nMimeType=x-scheme-handler/" << scheme << ";\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/" << scheme << "=" << bundleID << ".desktop\n";
    }

    std::map<std::string, std::string> environment() const {
        return {{"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"FAKE_AGENT_STATE_DIR", (root / "state").string()},
                {"CORVANE_STORAGE", (root / "storage").string()},
                {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    }

    fs::path root;
};

// Each client: the recorder reports success with the prompt's length and one image, and the agent registered for
// that client's link holds the prompt and one image, unsent.
TEST_F(CheckModeProcess, HandoffTestDeliversIntoTheAgentOfEachClient) {
    struct Case {
        std::vector<std::string> arguments;
        std::string bundleID, scheme;
    };
    const std::vector<Case> cases{
        {{"--desktop-handoff-test"}, "com.anthropic.claudefordesktop", "claude"},
        {{"--desktop-handoff-test", "--chatgpt"}, "com.openai.codex", "codex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        TearDown();
        SetUp();
        installAgent(c.bundleID, c.scheme);
        const Finished finished = runRecorder(c.arguments, environment());
        EXPECT_EQ(finished.events, (std::vector<json>{json{{"event", "check"}, {"mode", "desktop-handoff-test"},
                                                           {"ok", true}, {"promptCharacters", 18991}, {"images", 1}}}));
        EXPECT_EQ(finished.status, 0);

        const std::string pid = slurp(root / "state/pid");
        ASSERT_FALSE(pid.empty()) << "the agent never started";
        kill(static_cast<pid_t>(std::stol(pid)), SIGUSR1);
        ASSERT_TRUE(waitForFile(root / "state/document"));
        // The prompt, one image and no Return press.
        EXPECT_EQ(slurp(root / "state/document"), handofftest::prompt() + "\n1\n0\n");
    }
}

TEST_F(CheckModeProcess, HandoffTestWithoutTheAccessibilityBusRequiresAccessibility) {
    installAgent("com.anthropic.claudefordesktop", "claude");
    auto env = environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/corvane-check-modes-bus";
    env["AT_SPI_BUS_ADDRESS"] = "unix:path=/nonexistent/corvane-check-modes-a11y";
    const Finished finished = runRecorder({"--desktop-handoff-test"}, env);
    EXPECT_EQ(finished.events, (std::vector<json>{json{{"event", "check"}, {"mode", "desktop-handoff-test"},
                                                       {"ok", false}, {"code", "accessibility-required"}}}));
    EXPECT_EQ(finished.status, 1);
    EXPECT_FALSE(fs::exists(root / "state/pid")) << "nothing is opened without accessibility";
}

// The snapshot test writes only below "<root>/logs/" and creates nothing: without the folder it fails.
TEST_F(CheckModeProcess, UiTestWithoutTheLogsFolderFailsAndCreatesNothing) {
    const Finished finished = runRecorder({"--ui-test"}, environment());
    EXPECT_EQ(finished.events, (std::vector<json>{json{{"event", "check"}, {"mode", "ui-test"}, {"ok", false}}}));
    EXPECT_EQ(finished.status, 1);
    EXPECT_TRUE(fs::is_empty(root / "storage"));
}

}  // namespace
}  // namespace corvane
