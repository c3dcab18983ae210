// The hand-off's view of applications on the X11 desktop, under a private Xvfb with the application on xcb: which
// application is frontmost and which processes run an application id, through `x11Applications` and through the
// desktop environment the hand-off is given.
#include <gtest/gtest.h>

#include <unistd.h>

#include "CorvaneRecorder/handoff/DesktopHandoffPlatform.hpp"
#include "tests/support/screenshots/FakeMeetingWindow.hpp"
#include "tests/support/screenshots/PrivateDesktop.hpp"

#include <X11/Xlib.h>

using corvane::testing::FakeMeetingWindow;
using namespace corvane::handoff;

namespace {

[[maybe_unused]] const auto* const privateDesktop =
    ::testing::AddGlobalTestEnvironment(new corvane::testing::PrivateDesktopEnvironment("corvane-handoff-x11-tests"));

void focus(unsigned long window) { ASSERT_TRUE(corvane::testing::focusWindow(window)); }

}  // namespace

TEST(HandoffX11, ApplicationsComeFromTheX11Desktop) {
    FakeMeetingWindow agent("400x300+0+0", "Agent", "com.example.agent");
    FakeMeetingWindow other("400x300+500+0", "Other", "com.example.other");
    ASSERT_TRUE(agent.running()) << agent.failure();
    ASSERT_TRUE(other.running()) << other.failure();

    const auto source = x11Applications();
    EXPECT_EQ(source.runningProcesses("com.example.agent"), std::vector<pid_t>{agent.pid()});
    EXPECT_TRUE(source.runningProcesses("com.example.absent").empty());

    const auto environment = desktopEnvironment(x11Applications());
    for (const auto* app : {&agent, &other}) {
        focus(app->window());
        EXPECT_EQ(source.frontmostProcess(), app->pid());
        EXPECT_EQ(environment.applications->frontmostProcess(), app->pid());
    }
    EXPECT_EQ(environment.applications->runningProcesses("com.example.other"), std::vector<pid_t>{other.pid()});

    // An application that quits is no longer running, and no longer in front.
    other.stop();
    focus(PointerRoot);
    for (int i = 0; i < 200 && !source.runningProcesses("com.example.other").empty(); ++i) usleep(10000);
    EXPECT_TRUE(source.runningProcesses("com.example.other").empty());
    EXPECT_EQ(source.frontmostProcess(), std::nullopt);
}
