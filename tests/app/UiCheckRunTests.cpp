// The check mode end to end under a private X display (started by the desktop-session script): `--ui-test` passes,
// leaves every snapshot and the removal confirmation's screenshot in logs/, and leaves the user's settings file
// byte for byte; without logs/ it fails. Also the window capture helper on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <QImageReader>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/UiTest.hpp"
#include "Platform/system/Files.hpp"
#include "tests/host/HostHarness.hpp"
#include "tests/support/uichecks/UiCheckStage.hpp"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// environ is passed to posix_spawn so the tool inherits this process's environment, DISPLAY
// included.
extern char** environ;

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, so a byte-for-byte comparison sees every change. A file that
// cannot be opened gives an empty string.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// events holds the lines of output that parsed as JSON, in order. status is whatever waitForExit
// returned.
struct RunResult {
    std::vector<json> events;
    std::optional<int> status;
};

// Runs the recorder with "--ui-test" on the xcb platform. XDG_CONFIG_HOME points at the test's
// config folder, so the settings file touched is the test's own. Output lines are collected for up
// to 240 seconds before the exit is awaited.
RunResult runUiTest(const fs::path& storage, const fs::path& config) {
    host::LaunchOptions options;
    options.arguments = {"--ui-test"};
    options.storage = storage;
    options.environment["QT_QPA_PLATFORM"] = "xcb";
    options.environment["XDG_CONFIG_HOME"] = config.string();
    host::RecorderProcess recorder(options);
    RunResult result;
    for (const std::string& line : recorder.remainingLines(std::chrono::seconds(240))) {
        // With no callback and exceptions off, invalid input yields a discarded value instead of
        // throwing, so non-JSON lines are skipped.
        const json event = json::parse(line, nullptr, false);
        if (!event.is_discarded()) result.events.push_back(event);
    }
    result.status = recorder.waitForExit(std::chrono::seconds(30));
    return result;
}

// The display tests skip when DISPLAY is unset.
const char* display() { return std::getenv("DISPLAY"); }

// Spawns CORVANE_SCREENCAPTURE_PATH with the given arguments and waits for it. Returns its exit
// code, or -1 if the spawn failed or the child did not exit normally.
int runTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> storage{CORVANE_SCREENCAPTURE_PATH};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // posix_spawn takes mutable char pointers; they point into storage, which outlives the call.
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The settings file starts with the user's own choices. After a full "--ui-test" run it must be
// unchanged byte for byte. The run must end with ok true and status 0, report exactly the two
// stages in order, and leave every listed snapshot as a decodable PNG.
TEST(UiCheckRun, PassesLeavesEverySnapshotAndTheSettingsFileAsItWas) {
    if (display() == nullptr) GTEST_SKIP() << "no private display";
    platform::fs::TemporaryDirectory root("ui-check-run");
    const fs::path storage = root.path() / "storage";
    fs::create_directories(storage / "logs");
    fs::create_directories(storage / "tmp");
    const fs::path config = root.path() / "config";
    fs::create_directories(config / "corvane");
    const fs::path settings = config / "corvane" / "settings.json";
    // The user's own choices, opposite to what the checks switch to last.
    std::ofstream(settings) << "{\n  \"darkMode\": true,\n  \"keepAboveApps\": false,\n  \"openInMiniView\": false,\n"
                               "  \"recapDestination\": \"chatgpt\"\n}\n";
    // Taken before the run, so the final comparison catches any write at all, even one that
    // restores the same values.
    const std::string before = readBytes(settings);

    const RunResult run = runUiTest(storage, config);
    ASSERT_FALSE(run.events.empty());
    // The last event is the run's verdict.
    EXPECT_EQ(run.events.back(), (json{{"event", "check"}, {"mode", "ui-test"}, {"ok", true}}));
    EXPECT_EQ(run.status, std::optional<int>(0));
    std::vector<std::string> stages;
    for (const json& e : run.events) {
        // Only check events that carry a stage are counted; the final verdict has none.
        if (e.value("event", "") == "check" && e.contains("stage")) stages.push_back(e["stage"]);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"recap-open-controls", "recap-remove-controls"}));

    // The stage's own snapshot list, plus the names the later checks write.
    std::vector<std::string> files = uitest::snapshotFiles();
    for (const char* name : {"setup-0.png", "setup-1.png", "setup-2.png", "setup-3.png", "microphone-fallback.png",
                             "overlay-mini-unhovered.png", "overlay-mini-hovered.png", "settings-permissions.png",
                             "settings-updates.png", "settings-audio-disconnected.png", "settings-audio.png",
                             "settings-frontier.png", "settings-frontier-listening.png",
                             "recap-remove-confirmation.png"}) {
        files.push_back(name);
    }
    for (const std::string& name : files) EXPECT_TRUE(corvane::testing::decodesAsPng(storage / "logs" / name)) << name;

    EXPECT_EQ(readBytes(settings), before);
}

// Without logs/ the run must report ok false and exit 1, and it must not create the folder.
TEST(UiCheckRun, FailsWithoutALogsFolder) {
    if (display() == nullptr) GTEST_SKIP() << "no private display";
    platform::fs::TemporaryDirectory root("ui-check-run");
    const fs::path storage = root.path() / "storage";
    fs::create_directories(storage / "tmp");
    const RunResult run = runUiTest(storage, root.path() / "config");
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back(), (json{{"event", "check"}, {"mode", "ui-test"}, {"ok", false}}));
    EXPECT_EQ(run.status, std::optional<int>(1));
    EXPECT_FALSE(fs::exists(storage / "logs"));
}

// Makes a 120 by 80 window filled with 0x3366cc. The tool must write exactly its pixels: the
// centre pixel (60, 40) reads back as that colour. It must also refuse bad requests with distinct
// exit codes.
TEST(ScreenCaptureTool, WritesTheWindowsPixelsAndRefusesBadRequests) {
    if (display() == nullptr) GTEST_SKIP() << "no private display";
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const int screen = DefaultScreen(x);
    XSetWindowAttributes a{};
    a.background_pixel = 0x3366cc;
    // override_redirect keeps a window manager from decorating or resizing the window, so the
    // capture is exactly 120 by 80.
    a.override_redirect = True;
    const Window window = XCreateWindow(x, RootWindow(x, screen), 40, 50, 120, 80, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(x, window);
    // Waits until the server has processed the create and map requests before the tool runs.
    XSync(x, False);
    platform::fs::TemporaryDirectory folder("screencapture");
    const fs::path png = folder.path() / "window.png";

    EXPECT_EQ(runTool({"-x", "-l", std::to_string(window), png.string()}), 0);
    QImageReader reader(QString::fromStdString(png.string()), "png");
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(120, 80));
    EXPECT_EQ(QColor(image.pixel(60, 40)), QColor(0x33, 0x66, 0xcc));

    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // Exit code 1 for a missing or non-numeric window id, 2 for a numeric id that names no window,
    // 3 for an output path whose folder does not exist.
    for (const Case& c : {Case{{"-x", png.string()}, 1}, Case{{"-x", "-l", "twelve", png.string()}, 1},
                          Case{{"-x", "-l", "12345", png.string()}, 2},
                          Case{{"-x", "-l", std::to_string(window), (folder.path() / "missing/w.png").string()}, 3}}) {
        // The trace shows the second-to-last argument: the window id, or "-x" when the id is
        // missing.
        EXPECT_EQ(runTool(c.arguments), c.status) << c.arguments[c.arguments.size() - 2];
    }
    XDestroyWindow(x, window);
    XCloseDisplay(x);
}
