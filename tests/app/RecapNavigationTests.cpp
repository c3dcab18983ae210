// Recap navigation over a private XDG tree: desktop entries whose Exec runs a script that logs its arguments, a
// mimeapps.list naming the t3 handler, and alerts recorded instead of shown.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "CorvaneRecorder/ui/panels/RecapNavigation.hpp"
#include "Platform/desktop/MainThread.hpp"
#include "Platform/desktop/Workspace.hpp"
#include "Platform/system/Env.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;
namespace fs = std::filesystem;
namespace workspace = platform::desktop::workspace;
using platform::env::ScopedEnv;

namespace {

// Stands in for the real alerts: it records each alert and whether it was raised on the main
// thread, and returns 0 without showing anything, so tests can check how many alerts appeared,
// their text, and the thread.
class RecordingAlerts final : public Alerts {
public:
    // Both vectors are appended together, so entry i of onMainThread belongs to entry i of shown.
    int show(const Alert& alert) override {
        shown.push_back(alert);
        onMainThread.push_back(platform::desktop::isMainThread());
        return 0;
    }
    std::vector<Alert> shown;
    std::vector<bool> onMainThread;
};

// A hyphenated UUID. threadURL accepts this form for t3 links.
const std::string threadId = "6f1c2b8e-3d4a-4b5c-9e7f-0123456789ab";

// A private XDG tree with a logging launcher script; removed afterwards.
class XdgTree {
public:
    // The root name joins the process id with a per-process counter, so several trees in one run
    // never share a directory. The four ScopedEnv members are declared after root_, so they are
    // built once root_ is set, and they point the XDG variables into the tree for the object's
    // lifetime.
    XdgTree()
        : root_(fs::temp_directory_path() / ("corvane-xdg-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++))),
          config_("XDG_CONFIG_HOME", (root_ / "config").string()),
          configDirs_("XDG_CONFIG_DIRS", (root_ / "etc").string()),
          data_("XDG_DATA_HOME", (root_ / "data").string()),
          dataDirs_("XDG_DATA_DIRS", (root_ / "share").string()) {
        // config receives mimeapps.list. data/applications holds raw entries, and
        // share/applications holds the entries that run the launcher.
        fs::create_directories(root_ / "config");
        fs::create_directories(root_ / "data/applications");
        fs::create_directories(root_ / "share/applications");
        script_ = root_ / "launcher.sh";
        // The script takes the log path as its first argument and writes each remaining argument
        // on its own line into "<log>.part", then renames the file. For example, "launcher.sh
        // x.log --launched" leaves x.log holding the single line "--launched". Because of the
        // rename, waitForLog only ever sees a complete log.
        std::ofstream(script_) << "#!/bin/sh\nlog=\"$1\"\nshift\n: > \"$log.part\"\n"
                                "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log.part\"; done\n"
                                "mv \"$log.part\" \"$log\"\n";
        // owner_all sets the execute bit, which an Exec line needs to run the script directly.
        fs::permissions(script_, fs::perms::owner_all);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // ScopedEnv members restore the variables after this body runs.
    ~XdgTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    /// An entry whose Exec runs the launcher, logging into "<id>.log" the arguments after `execTail`.
    void addApplication(const std::string& id, const std::string& execTail, const std::string& extra = "") {
        // Exec is "<script> <log> <execTail>", so the log holds only what execTail expands to. For
        // example, "%u" logs the URL when one is passed and nothing when none is.
        std::ofstream(root_ / "share/applications" / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << script_.string() << " "
            << logFor(id).string() << " " << execTail << "\n"
            << extra;
    }
    // Writes the body verbatim into XDG_DATA_HOME, so the Exec line does not go through the
    // logging launcher.
    void addRawEntry(const std::string& id, const std::string& body) {
        std::ofstream(root_ / "data/applications" / (id + ".desktop")) << body;
    }
    // The first listed handler, missing.desktop, has no desktop file in the tree, so the named id
    // is the first listed entry that exists.
    void setT3Handler(const std::string& id) {
        std::ofstream(root_ / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/t3=missing.desktop;" << id << ".desktop;\n";
    }
    fs::path logFor(const std::string& id) const { return root_ / (id + ".log"); }
    fs::path root() const { return root_; }

    /// The logged arguments, once the detached launcher has written them (polled briefly).
    std::optional<std::vector<std::string>> waitForLog(const std::string& id) const {
        // Polls 500 times at 10 ms, about 5 s in total, and returns nullopt if the launcher never
        // writes the log.
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(logFor(id))) {
                std::ifstream in(logFor(id));
                std::vector<std::string> lines;
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                return lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    // Shared by all instances and incremented on each construction to keep root names distinct.
    static inline int counter_ = 0;
    fs::path root_;
    ScopedEnv config_, configDirs_, data_, dataDirs_;
    fs::path script_;
};

// Installs the recorder in RecapNavigation for this scope and resets it to nullptr on exit, so
// later tests do not record into this instance.
struct AlertScope {
    AlertScope() { RecapNavigation::setAlerts(alerts); }
    ~AlertScope() { RecapNavigation::setAlerts(nullptr); }
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
};

}  // namespace

TEST(DesktopEntryExec, QuotingAndFieldCodes) {
    const std::optional<std::string> url("t3://thread/x y");
    struct Case {
        std::string exec;
        std::optional<std::string> url;
        std::optional<std::vector<std::string>> args;
    };
    const std::vector<Case> cases{
        {"app %u", url, std::vector<std::string>{"app", "t3://thread/x y"}},
        {"app %U --new", std::nullopt, std::vector<std::string>{"app", "--new"}},
        {"\"/opt/My App/run\" --flag %f %i %c", url, std::vector<std::string>{"/opt/My App/run", "--flag"}},
        {"app \"say \\\"hi\\\"\" 100%%", std::nullopt, std::vector<std::string>{"app", "say \"hi\"", "100%"}},
        {"app; rm -rf /", url, std::nullopt},
        {"app $(id)", url, std::nullopt},
        {"app \"unclosed", url, std::nullopt},
        {"", url, std::nullopt},
        {"%u", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(workspace::execArguments(c.exec, c.url), c.args) << c.exec;
}

// A URL is built only for the t3 destination with a hyphenated UUID, and the letter case is kept.
// Undashed hex, a path, an empty string, a missing id, or the claude destination all yield no URL.
TEST(RecapNavigation, ThreadLinksNeedAUuidAndT3) {
    EXPECT_EQ(RecapNavigation::threadURL(RecapDestination::t3, threadId), "t3://thread/" + threadId);
    const std::string upper = "6F1C2B8E-3D4A-4B5C-9E7F-0123456789AB";
    EXPECT_EQ(RecapNavigation::threadURL(RecapDestination::t3, upper), "t3://thread/" + upper) << "kept as received";
    for (const std::string bad : {"not-a-uuid", "6f6e4fcfccf6381894ff9898af87659f", "../../etc/passwd", ""}) {
        EXPECT_FALSE(RecapNavigation::threadURL(RecapDestination::t3, bad)) << bad;
    }
    EXPECT_FALSE(RecapNavigation::threadURL(RecapDestination::t3, std::nullopt));
    EXPECT_FALSE(RecapNavigation::threadURL(RecapDestination::claude, threadId));
}

// When the t3 handler is the t3code entry itself, the thread URL reaches it as the only argument
// and no alert is raised.
TEST(RecapNavigation, AMatchingHandlerOpensTheThreadWithoutALaunch) {
    ensureApplication();
    XdgTree tree;
    AlertScope scope;
    tree.addApplication("com.t3tools.t3code", "%u");
    tree.setT3Handler("com.t3tools.t3code");
    RecapNavigation::open(RecapDestination::t3, threadId);
    const auto args = tree.waitForLog("com.t3tools.t3code");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{"t3://thread/" + threadId});
    EXPECT_TRUE(scope.alerts->shown.empty());
}

// For a valid, malformed or missing thread alike, a different t3 handler means the t3code entry is
// launched by id with no URL, so "%u" expands to nothing and only "--launched" is logged. The
// browser never runs. processEvents lets any queued completion arrive before the check for no
// alerts.
TEST(RecapNavigation, AnotherHandlerOrABadThreadLaunchesTheApplicationById) {
    ensureApplication();
    for (const std::optional<std::string>& thread : {std::optional<std::string>(threadId),
                                                     std::optional<std::string>("malformed"),
                                                     std::optional<std::string>()}) {
        XdgTree tree;
        AlertScope scope;
        tree.addApplication("com.t3tools.t3code", "--launched %u");
        tree.addApplication("org.example.browser", "%u");
        tree.setT3Handler("org.example.browser");
        RecapNavigation::open(RecapDestination::t3, thread);
        const auto args = tree.waitForLog("com.t3tools.t3code");
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, std::vector<std::string>{"--launched"}) << "the app, without a thread";
        EXPECT_FALSE(fs::exists(tree.logFor("org.example.browser")));
        QCoreApplication::processEvents();
        EXPECT_TRUE(scope.alerts->shown.empty());
    }
    // With %U, an empty log shows that no URL was passed to the claude entry.
    XdgTree tree;
    AlertScope scope;
    tree.addApplication("com.anthropic.claudefordesktop", "%U");
    RecapNavigation::open(RecapDestination::claude, threadId);
    const auto args = tree.waitForLog("com.anthropic.claudefordesktop");
    ASSERT_TRUE(args);
    EXPECT_TRUE(args->empty()) << "claude ignores the thread";
}

// With no entry for ChatGPT, the alert is recorded synchronously during open. The two failing
// launches (a missing program, and an Exec line containing ";") add their alerts only after
// processEvents. All three alerts are on the main thread, and the absent "pwned" file shows the
// Exec line never ran through a shell.
TEST(RecapNavigation, MissingOrFailingApplicationsShowTheAlertOnTheMainThread) {
    ensureApplication();
    XdgTree tree;
    AlertScope scope;
    RecapNavigation::open(RecapDestination::chatgpt, std::nullopt);
    ASSERT_EQ(scope.alerts->shown.size(), 1U) << "shown at once";
    EXPECT_EQ(scope.alerts->shown[0].message, "Could not open ChatGPT");
    EXPECT_EQ(scope.alerts->shown[0].informativeText,
              "Open or install the app, then try again. You can also open the saved recap with the document button.");
    EXPECT_EQ(scope.alerts->shown[0].buttons, std::vector<std::string>{"OK"});

    // A launch that fails: the program does not exist, or the Exec line would need a shell.
    tree.addRawEntry("com.openai.codex",
                     "[Desktop Entry]\nType=Application\nName=Codex\nExec=" + (tree.root() / "absent").string() + "\n");
    tree.addRawEntry("com.anthropic.claudefordesktop",
                     "[Desktop Entry]\nType=Application\nName=Claude\nExec=claude; touch " +
                         (tree.root() / "pwned").string() + "\n");
    RecapNavigation::open(RecapDestination::chatgpt, std::nullopt);
    RecapNavigation::open(RecapDestination::claude, std::nullopt);
    EXPECT_EQ(scope.alerts->shown.size(), 1U) << "the completion arrives through the main loop";
    QCoreApplication::processEvents();
    ASSERT_EQ(scope.alerts->shown.size(), 3U);
    EXPECT_EQ(scope.alerts->shown[1].message, "Could not open ChatGPT");
    EXPECT_EQ(scope.alerts->shown[2].message, "Could not open Claude Desktop");
    EXPECT_EQ(scope.alerts->onMainThread, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(fs::exists(tree.root() / "pwned"));
}

// With no entry installed the icon is nullptr. With Icon set to an absolute 64×64 PNG, the result
// is 20×20. Once the PNG is deleted, the same pointer comes back, which shows the icon is cached.
// The final clearIconCache keeps that cached icon from reaching other tests.
TEST(RecapNavigation, IconsComeFromTheEntryAndAreCachedOnceFound) {
    ensureApplication();
    XdgTree tree;
    RecapNavigation::clearIconCache();
    EXPECT_EQ(RecapNavigation::icon(RecapDestination::t3), nullptr) << "not installed";
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    const fs::path png = tree.root() / "t3.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(png.string())));
    tree.addApplication("com.t3tools.t3code", "%u", "Icon=" + png.string() + "\n");
    const auto icon = RecapNavigation::icon(RecapDestination::t3);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width(), 20);
    EXPECT_EQ(icon->height(), 20);
    fs::remove(png);
    EXPECT_EQ(RecapNavigation::icon(RecapDestination::t3), icon) << "cached";
    RecapNavigation::clearIconCache();
}
