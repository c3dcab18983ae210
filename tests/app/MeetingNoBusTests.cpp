// The sleep-prevention activity when no bus can be reached: a program of its own, since a process connects to each
// bus once and the other activity tests run against private buses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "Platform/desktop/ListeningActivity.hpp"

using namespace corvane;

// Both buses point nowhere before anything connects: nothing is held and nothing fails.
TEST(ListeningActivityWithoutBus, NoBusHoldsNothingAndReportsNothing) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-session", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-system", 1);
    ListeningActivity activity(platform::desktop::dbusAwakeServices());
    activity.update(Phase::starting);
    ASSERT_TRUE(activity.token);
    EXPECT_FALSE(activity.token->cookie);
    EXPECT_EQ(activity.systemSleep, -1);
    activity.update(Phase::finishing);
    EXPECT_FALSE(activity.token);
}
