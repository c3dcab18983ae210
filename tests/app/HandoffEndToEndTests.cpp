// A delivery into a real application under a private X display with AT-SPI: the fake agent handles "claude" links.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include "CorvaneRecorder/handoff/DesktopHandoff.hpp"
#include "CorvaneRecorder/handoff/DesktopHandoffPlatform.hpp"

namespace fs = std::filesystem;

namespace corvane::handoff {
namespace {

// Checks done every 20 ms and quits at the timeout even if it never holds, so callers assert
// afterwards; done is tried once before the loop so a condition that already holds costs no wait.
void runLoopUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    check.start(20);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!done()) loop.exec();
}

// Reads a whole file as bytes; a missing file gives an empty string, which pidOfAgent reads as an
// agent not yet started.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An 8×8 image of one colour, encoded as PNG, so red and blue give two different images.
std::string png(QColor colour) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

TEST(HandoffEndToEnd, DeliversLongPromptAndTwoImagesIntoTheAgentAndRestoresTheClipboard) {
    // The folder is named after this process id so that runs in parallel do not share state; the
    // desktop entry and mimeapps.list under it make the fake agent the handler for "claude" and
    // "codex" links.
    const fs::path root = fs::temp_directory_path() / ("corvane-handoff-" + std::to_string(getpid()));
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "state");
    {
        std::ofstream(root / "data/applications/corvane-fake-agent.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake Agent\nExec=" << FAKE_AGENT_PATH
            << " %u\nMimeType=x-scheme-handler/claude;x-scheme-handler/codex;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/claude=corvane-fake-agent.desktop\n"
               "x-scheme-handler/codex=corvane-fake-agent.desktop\n";
    }
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("FAKE_AGENT_STATE_DIR", (root / "state").c_str(), 1);
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);

    // xclip takes the clipboard in a child it forks after its own exit: the hand-off starts only once this process
    // has seen the clipboard change hands, or the late change would count as one made during the delivery.
    QObject watcher;
    bool clipboardTaken = false;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &watcher,
                     [&](QClipboard::Mode mode) { clipboardTaken = clipboardTaken || mode == QClipboard::Clipboard; });
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-i"});
    xclip.write("held before");
    xclip.closeWriteChannel();
    ASSERT_TRUE(xclip.waitForFinished(10000));
    runLoopUntil([&] { return clipboardTaken; });
    ASSERT_TRUE(clipboardTaken) << "xclip never took the clipboard";

    // The agent writes its process id into the state folder; until that file has text there is no
    // agent.
    const auto pidOfAgent = [&]() -> std::optional<pid_t> {
        const auto text = slurp(root / "state/pid");
        if (text.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(text));
    };
    // No window manager runs: the agent's window is the one with the focus.
    DesktopHandoff handoff(desktopEnvironment({pidOfAgent, [&](const std::string&) {
        auto pid = pidOfAgent();
        return pid ? std::vector<pid_t>{*pid} : std::vector<pid_t>{};
    }}));

    std::string prompt;
    // The prompt is built past 19000 characters and then cut to exactly 19000, so it may end
    // mid-word.
    for (int i = 0; prompt.size() < 19000; ++i) prompt += "Line " + std::to_string(i) + " of the recap request. ";
    prompt.resize(19000);
    const std::string marker = DesktopHandoff::markerText("r1");
    // The marker is percent-encoded so it can sit in the link's q parameter.
    std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(marker)).toStdString();
    std::optional<DesktopHandoff::Outcome> outcome;
    handoff.deliver("claude://claude.ai/new?q=" + encoded, "com.anthropic.claudefordesktop", "r1", prompt,
                    {png(Qt::red), png(Qt::blue)}, [&](DesktopHandoff::Outcome o) { outcome = o; });
    runLoopUntil([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->succeeded()) << (outcome->failure ? DesktopHandoff::rawValue(*outcome->failure) : "cancelled");

    const auto pid = pidOfAgent();
    ASSERT_TRUE(pid.has_value());
    // SIGUSR1 makes the agent write what it received into state/document; the test waits up to 10
    // s for that file.
    kill(*pid, SIGUSR1);
    runLoopUntil([&] { return fs::exists(root / "state/document"); }, 10000);
    const auto document = slurp(root / "state/document");
    // The document must hold the whole prompt unchanged, followed by the lines "2" and "0".
    EXPECT_EQ(document, prompt + "\n2\n0\n");

    QProcess out;
    out.start("xclip", {"-selection", "clipboard", "-o"});
    runLoopUntil([&] { return out.state() == QProcess::NotRunning; }, 10000);
    // The clipboard must again hold the text xclip put there before the hand-off.
    EXPECT_EQ(out.readAllStandardOutput().toStdString(), "held before");

    kill(*pid, SIGTERM);
    fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::handoff

int main(int argc, char** argv) {
    // The application is made before gtest reads the arguments, so Qt takes its own options first
    // and every test runs with a clipboard and event loop available.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
