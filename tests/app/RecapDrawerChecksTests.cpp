// The recap drawer's own checks on a real drawer (offscreen): they pass on the drawer as it is built, they leave its
// rows and callbacks as they found them on every way out, the icon step runs only for installed applications, and
// the removal check fails on a drawer that is in no window.
#include <gtest/gtest.h>

#include <fstream>

#include <QImage>
#include <QMessageBox>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/InterfaceChecks.hpp"
#include "CorvaneRecorder/checks/UiCheckSupport.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "CorvaneRecorder/ui/panels/RecapNavigation.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"
#include "tests/support/uichecks/UiCheckStage.hpp"

using namespace corvane;
using namespace corvane::testing;
using nlohmann::json;

namespace {

// A drawer inside a window of its own, with the host's rows and callbacks that count what reaches them.
struct WithApplication {
    WithApplication() { ensureApplication(); }
};

struct DrawerInWindow : WithApplication {
    DrawerInWindow() {
        window.resize(320, 400);
        drawer.view->setParent(&window);
        drawer.view->setGeometry(0, 0, 300, 400);
        drawer.layoutContents();
        window.show();
        drawer.onOpen = [this](const std::string&) { ++hostCalls; };
        drawer.onFile = [this](const std::string&) { ++hostCalls; };
        drawer.onConnect = [this](const std::string&) { ++hostCalls; };
        drawer.onRetry = [this](const std::string&) { ++hostCalls; };
        drawer.onRemove = [this](const std::string&) { ++hostCalls; };
        drawer.onDestination = [this](const std::string&, const std::string&) { ++hostCalls; };
        drawer.update(hostRows);
    }
    ~DrawerInWindow() { drawer.view->setParent(nullptr); }

    void callEveryCallback() {
        drawer.onOpen("x");
        drawer.onFile("x");
        drawer.onConnect("x");
        drawer.onRetry("x");
        drawer.onRemove("x");
        drawer.onDestination("x", "ChatGPT");
    }

    QWidget window;
    RecapDrawer drawer;
    int hostCalls = 0;
    std::vector<json> hostRows{json{{"id", "host-1"}, {"client", "ChatGPT"}, {"status", "Ready"}}};
};

}  // namespace

TEST(RecapDrawerChecks, PassOnTheDrawerAndLeaveItsRowsAndCallbacks) {
    DrawerInWindow stage;
    platform::fs::TemporaryDirectory logs("drawer-checks");
    uicheck::setScreenCaptureTool(std::filesystem::path("/bin/true"));

    checkRetryControls(stage.drawer);
    checkOpenControls(stage.drawer);
    checkRemovalConfirmation(stage.drawer, logs.path());
    uicheck::setScreenCaptureTool(std::nullopt);

    // No example row reached the host's callbacks, and the host's rows and callbacks are back.
    EXPECT_EQ(stage.hostCalls, 0);
    EXPECT_EQ(stage.drawer.items, stage.hostRows);
    EXPECT_EQ(stage.drawer.ids, std::vector<std::string>{"host-1"});
    EXPECT_EQ(stage.drawer.removalAlert, nullptr);
    stage.callEveryCallback();
    EXPECT_EQ(stage.hostCalls, 6);
}

TEST(RecapDrawerChecks, RemovalOutsideAnyWindowFailsAndRestores) {
    ensureApplication();
    RecapDrawer drawer;  // its view is a window of its own: no sheet can be attached
    int hostCalls = 0;
    drawer.onRemove = [&](const std::string&) { ++hostCalls; };
    drawer.onOpen = [&](const std::string&) { ++hostCalls; };
    const std::vector<json> rows{json{{"id", "kept"}, {"client", "T3 Code"}, {"status", "Failed"}}};
    drawer.update(rows);
    platform::fs::TemporaryDirectory logs("drawer-checks");

    EXPECT_TRUE(failsUnavailable([&] { checkRemovalConfirmation(drawer, logs.path()); }));
    EXPECT_EQ(drawer.items, rows);
    EXPECT_EQ(drawer.removalAlert, nullptr);
    drawer.onRemove("kept");
    drawer.onOpen("kept");
    EXPECT_EQ(hostCalls, 2);
}

TEST(RecapDrawerChecks, AToolThatCannotStartFailsTheRemovalCheckWithItsErrorAndClosesTheAlert) {
    DrawerInWindow stage;
    platform::fs::TemporaryDirectory logs("drawer-checks");
    uicheck::setScreenCaptureTool(logs.path() / "no-such-tool");
    EXPECT_THROW(checkRemovalConfirmation(stage.drawer, logs.path()), platform::Error);
    uicheck::setScreenCaptureTool(std::nullopt);
    EXPECT_EQ(stage.drawer.removalAlert, nullptr);
    EXPECT_EQ(stage.drawer.items, stage.hostRows);
    EXPECT_EQ(stage.hostCalls, 0);

    // A tool that starts but fails is not noticed.
    uicheck::setScreenCaptureTool(std::filesystem::path("/bin/false"));
    EXPECT_NO_THROW(checkRemovalConfirmation(stage.drawer, logs.path()));
    uicheck::setScreenCaptureTool(std::nullopt);
}

TEST(RecapDrawerChecks, TheIconStepRunsForInstalledApplications) {
    platform::fs::TemporaryDirectory xdg("drawer-icons");
    std::filesystem::create_directories(xdg.path() / "data/applications");
    platform::env::ScopedEnv data("XDG_DATA_HOME", (xdg.path() / "data").string());
    platform::env::ScopedEnv dirs("XDG_DATA_DIRS", (xdg.path() / "share").string());
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    const auto png = xdg.path() / "claude.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(png.string())));
    std::ofstream(xdg.path() / "data/applications/com.anthropic.claudefordesktop.desktop")
        << "[Desktop Entry]\nType=Application\nName=Claude\nExec=/bin/true %u\nIcon=" << png.string() << "\n";
    RecapNavigation::clearIconCache();

    DrawerInWindow stage;
    EXPECT_NO_THROW(checkOpenControls(stage.drawer));

    // An installed application whose entry names no icon: the open button shows no image, which fails and says so
    // in a "recap-icon" event.
    std::ofstream(xdg.path() / "data/applications/com.anthropic.claudefordesktop.desktop")
        << "[Desktop Entry]\nType=Application\nName=Claude\nExec=/bin/true %u\n";
    RecapNavigation::clearIconCache();
    testsupport::EventCapture capture;
    EXPECT_TRUE(failsUnavailable([&] { checkOpenControls(stage.drawer); }));
    const auto events = capture.take();
    ASSERT_EQ(events.size(), 1u);
    const json& event = events[0];
    EXPECT_EQ(event["stage"], "recap-icon");
    EXPECT_EQ(event["client"], "claude");
    EXPECT_EQ(event["sameImage"], true);  // both absent
    EXPECT_EQ(event["template"], true);
    EXPECT_EQ(event["size"], "{0, 0}");
    RecapNavigation::clearIconCache();
}
