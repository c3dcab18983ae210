// The meeting's default target on the X11 desktop, under a private Xvfb with the fake meeting application's windows:
// the application in front, or the last external one when one of ours is in front.
#include <gtest/gtest.h>

#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "tests/support/screenshots/FakeMeetingWindow.hpp"
#include "tests/support/screenshots/PrivateDesktop.hpp"

#include <X11/Xlib.h>

using corvane::testing::FakeMeetingWindow;
using platform::desktop::RunningApplication;

namespace {

[[maybe_unused]] const auto* const privateDesktop =
    ::testing::AddGlobalTestEnvironment(new corvane::testing::PrivateDesktopEnvironment("corvane-meeting-x11-tests"));

class QuietAlerts final : public corvane::Alerts {
public:
    int show(const corvane::Alert&) override { return 1; }
};

void focus(unsigned long window) { ASSERT_TRUE(corvane::testing::focusWindow(window)); }

}  // namespace

TEST(MeetingTargetX11, TheDefaultTargetIsTheFrontmostApplicationUnlessItIsOurs) {
    FakeMeetingWindow meet("400x300+0+0", "Meet", "com.example.meet");
    FakeMeetingWindow ours("400x300+500+0", "Corvane helper", "app.corvane.helper");
    ASSERT_TRUE(meet.running()) << meet.failure();
    ASSERT_TRUE(ours.running()) << ours.failure();

    corvane::MemorySettings settings;
    auto controller = std::make_shared<corvane::AppController>(std::make_shared<QuietAlerts>(), settings);
    controller->listeningActivity.reset();

    focus(meet.window());
    auto target = controller->defaultTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->processIdentifier, meet.pid());
    EXPECT_EQ(target->bundleIdentifier, "com.example.meet");

    // One of ours in front: the last other application that was in front, or none.
    focus(ours.window());
    EXPECT_FALSE(controller->defaultTarget());
    controller->lastExternalApplication = RunningApplication{4242, "com.example.call", "Call"};
    target = controller->defaultTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->processIdentifier, 4242);

    focus(PointerRoot);
    EXPECT_FALSE(controller->defaultTarget());
}
