// The sleep-prevention activity through whole meetings, against private buses with a fake login1 and ScreenSaver:
// a program of its own, since a process connects to each bus once.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "tests/support/dbus/PrivateBuses.hpp"
#include "tests/support/meeting/MeetingHarness.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::MeetingHarness;
using testing::PrivateBuses;

// Counts the recorded bus calls whose "call" field equals the name exactly, so "Inhibit"
// (ScreenSaver) and "login1.Inhibit" are counted apart.
std::size_t count(const std::vector<json>& calls, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const json& call) { return call["call"] == name; }));
}

// A descriptor counts as open only if it is non-negative and F_GETFD succeeds on it; the -1 used
// for "none held" fails the first test without a system call.
bool isOpen(int descriptor) { return descriptor >= 0 && ::fcntl(descriptor, F_GETFD) != -1; }

class MeetingPower : public ::testing::Test {
protected:
    // The buses are shared by every test in the process, so each test starts with the sleep
    // inhibitor accepted again and no calls left over from earlier tests.
    void SetUp() override {
        buses().refuseSleepInhibitor(false);
        buses().clearCalls();
    }
    // One instance for the whole program, since a process connects to each bus only once.
    static PrivateBuses& buses() { return PrivateBuses::shared(); }
};

TEST_F(MeetingPower, EachMeetingHoldsOnePairFromStartingUntilFinishing) {
    MeetingHarness h(true);
    std::optional<std::uint32_t> previousCookie;
    // Two meetings in a row, so the second can show that a new ScreenSaver cookie is taken rather
    // than the first one being reused.
    for (int meeting = 1; meeting <= 2; ++meeting) {
        SCOPED_TRACE(meeting);
        // Cleared per meeting so the counts below cover this meeting only.
        buses().clearCalls();
        h.c().toggle();
        ASSERT_EQ(h.c().phase(), Phase::starting);
        auto calls = buses().calls();
        EXPECT_EQ(count(calls, "Inhibit"), 1u);
        EXPECT_EQ(count(calls, "login1.Inhibit"), 1u);
        const int descriptor = h.c().listeningActivity->systemSleep;
        EXPECT_TRUE(isOpen(descriptor));
        ASSERT_TRUE(h.c().listeningActivity->token && h.c().listeningActivity->token->cookie);
        const auto cookie = *h.c().listeningActivity->token->cookie;
        if (previousCookie) {
            EXPECT_NE(cookie, *previousCookie);  // a fresh pair per meeting
        }
        previousCookie = cookie;

        ASSERT_TRUE(h.runUntilPhase(Phase::listening));
        // Exactly the two Inhibit calls made while starting, so reaching "listening" made no
        // further bus call and kept the same descriptor.
        EXPECT_EQ(buses().calls().size(), 2u);  // listening adds nothing
        EXPECT_EQ(h.c().listeningActivity->systemSleep, descriptor);

        h.c().toggle();
        EXPECT_EQ(h.c().phase(), Phase::finishing);
        // The descriptor and token are dropped at once on finishing, but the fake login1 sees the
        // release asynchronously, hence the wait before counting UnInhibit.
        EXPECT_EQ(h.c().listeningActivity->systemSleep, -1);
        EXPECT_FALSE(h.c().listeningActivity->token);
        ASSERT_TRUE(buses().waitFor([](const auto& seen) { return count(seen, "login1.Released") == 1; }));
        calls = buses().calls();
        ASSERT_EQ(count(calls, "UnInhibit"), 1u);
        ASSERT_TRUE(h.runUntilPhase(Phase::idle));
        EXPECT_FALSE(h.c().listeningStarted);
    }
}

TEST_F(MeetingPower, ARefusedInhibitorLeavesTheMeetingWithoutOne) {
    // Set before the harness exists, so the first login1.Inhibit of the meeting is refused.
    buses().refuseSleepInhibitor(true);
    MeetingHarness h(true);
    ASSERT_TRUE(h.startListening());
    // No sleep descriptor is held, yet the ScreenSaver token still is: one refused inhibitor does
    // not stop the other being taken.
    EXPECT_EQ(h.c().listeningActivity->systemSleep, -1);
    EXPECT_TRUE(h.c().listeningActivity->token);
    const auto calls = buses().calls();
    EXPECT_EQ(count(calls, "login1.Inhibit"), 1u);  // not retried on entering "listening"
    h.c().cancelMeeting();
    ASSERT_TRUE(h.runUntilPhase(Phase::idle));
    EXPECT_EQ(count(buses().calls(), "UnInhibit"), 1u);
    // Nothing was held on login1, so nothing is released there.
    EXPECT_EQ(count(buses().calls(), "login1.Released"), 0u);
}

}  // namespace
}  // namespace corvane
