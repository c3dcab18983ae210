// The meeting phases: the phase groups, the change handler's effect on the overlay's cancel button, and the
// sleep-prevention activity against private buses with a fake login1 and ScreenSaver service.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "Platform/desktop/ListeningActivity.hpp"
#include "tests/support/dbus/PrivateBuses.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

#include <nlohmann/json.hpp>

using namespace corvane;
using corvane::testing::PrivateBuses;
using nlohmann::json;

namespace {
// The tests treat these thirteen texts as the full set of phases, so every loop below covers each
// of them.
const std::vector<std::string> kAllPhases = {"loading",    "idle",          "blocked",  "starting", "listening",
                                             "finishing",  "naming",        "generating", "awaiting-note",
                                             "complete",   "cancelling",    "handoff-error", "updating"};

// Answers every alert with 1 without showing anything, so the controller can run headless.
class PhaseAlerts final : public Alerts {
public:
    int show(const Alert&) override { return 1; }
};

// Counts the recorded bus calls whose "call" field equals `name`.
std::size_t count(const std::vector<json>& calls, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const json& call) { return call["call"] == name; }));
}

// F_GETFD fails on a closed descriptor; negative values are excluded before the call.
bool isOpen(int descriptor) { return descriptor >= 0 && ::fcntl(descriptor, F_GETFD) != -1; }

// An unknown text fails the test but returns loading, so the surrounding loop can keep checking
// the other phases.
Phase named(const std::string& text) {
    const auto phase = phaseNamed(text);
    EXPECT_TRUE(phase.has_value()) << text;
    return phase.value_or(Phase::loading);
}
}  // namespace

TEST(MeetingPhases, EachPhaseHasItsOwnTextOnThePipe) {
    // A phase that two texts map to would fail the insert, so texts and phases pair one to one.
    std::set<Phase> seen;
    for (const auto& text : kAllPhases) {
        const Phase phase = named(text);
        EXPECT_EQ(phaseText(phase), text);
        EXPECT_TRUE(seen.insert(phase).second) << text;
    }
    // Texts are read exactly: a change of letter case or a stray space is no known phase.
    for (const auto& text : kAllPhases) {
        std::string upper = text;
        // Only the first letter is upper-cased, which is enough to show that matching is exact.
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        EXPECT_FALSE(phaseNamed(upper)) << upper;
        EXPECT_FALSE(phaseNamed(text + " ")) << text;
    }
    EXPECT_FALSE(phaseNamed(""));
}

TEST(MeetingPhases, GroupsHoldExactlyTheirPhases) {
    // Pairs each group predicate with the texts it must accept; every other phase must be
    // rejected.
    struct Group {
        const char* name;
        bool (*test)(Phase);
        std::vector<std::string> members;
    };
    const std::vector<Group> groups = {
        {"canStart", phases::canStart, {"idle", "complete"}},
        {"captureLive", phases::captureLive, {"starting", "listening"}},
        {"cancellable",
         phases::cancellable,
         {"starting", "listening", "finishing", "naming", "awaiting-note", "handoff-error"}},
        {"screenshotsAllowed", phases::screenshotsAllowed, {"listening"}},
        {"namesSubmittable", phases::namesSubmittable, {"naming"}},
        {"liveContextReadable", phases::liveContextReadable, {"starting", "listening", "finishing"}},
        {"reportedCancellable", phases::reportedCancellable, {"listening", "starting", "naming", "finishing"}},
    };
    // Every group is checked against every phase in both directions, so a phase added to or
    // dropped from a group fails the test.
    for (const auto& group : groups) {
        for (const auto& phase : kAllPhases) {
            const bool member = std::find(group.members.begin(), group.members.end(), phase) != group.members.end();
            EXPECT_EQ(group.test(named(phase)), member) << group.name << " / " << phase;
        }
    }
}

TEST(MeetingPhases, OverlayOffersCancelOnlyInCancellablePhasesOfAStandaloneMeeting) {
    corvane::testing::OverlayHarness harness;
    harness.make();
    MemorySettings settings;
    auto controller = std::make_shared<AppController>(std::make_shared<PhaseAlerts>(), settings);
    controller->listeningActivity.reset();  // the activity has its own tests
    // The harness's overlay is moved into the controller, so setPhase drives the real overlay.
    controller->overlay = std::shared_ptr<Overlay>(std::move(harness.overlay));

    for (const auto& phase : kAllPhases) {
        controller->setPhase(named(phase));
        // The cancel button follows the cancellable group exactly while no linked title is set.
        EXPECT_EQ(probe(*controller->overlay).allowsCancel(), phases::cancellable(named(phase))) << phase;
    }
    // Starting from listening, a cancellable phase, so the next setPhase has to turn the button
    // off.
    controller->setPhase(Phase::listening);
    // A meeting started from a chat never offers the button; the handler runs even for an unchanged value.
    controller->linkedTitle = "Weekly sync";
    controller->setPhase(Phase::listening);
    EXPECT_FALSE(probe(*controller->overlay).allowsCancel());
    for (const auto& phase : kAllPhases) {
        controller->setPhase(named(phase));
        EXPECT_FALSE(probe(*controller->overlay).allowsCancel()) << phase;
    }
}

TEST(MeetingPhases, WithoutOverlayTheHandlerOnlyFollowsTheActivity) {
    MemorySettings settings;
    // With no overlay set, setPhase only records the phase.
    AppController controller(std::make_shared<PhaseAlerts>(), settings);
    controller.listeningActivity.reset();
    controller.setPhase(Phase::naming);
    EXPECT_EQ(controller.phase(), Phase::naming);
}

class ListeningActivityOnBuses : public ::testing::Test {
protected:
    // PrivateBuses is shared by every test, so each test starts with an empty call log and a sleep
    // inhibitor that is granted.
    void SetUp() override {
        buses().clearCalls();
        buses().refuseSleepInhibitor(false);
    }
    static PrivateBuses& buses() { return PrivateBuses::shared(); }
};

TEST_F(ListeningActivityOnBuses, HeldFromStartingUntilListeningEndsThenFreshPerMeeting) {
    ListeningActivity activity(platform::desktop::dbusAwakeServices());
    // Starting takes both holds: a ScreenSaver Inhibit that returns a cookie, then a login1 sleep
    // block that returns an open descriptor.
    activity.update(Phase::starting);
    ASSERT_TRUE(activity.token);
    ASSERT_TRUE(activity.token->cookie);
    // The cookie is kept so the later UnInhibit can be matched against it.
    const auto firstCookie = *activity.token->cookie;
    const int firstDescriptor = activity.systemSleep;
    EXPECT_TRUE(isOpen(firstDescriptor));
    auto calls = buses().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["call"], "Inhibit");
    EXPECT_EQ(calls[0]["reason"], "Corvane is listening to a meeting");
    EXPECT_EQ(calls[1]["call"], "login1.Inhibit");
    EXPECT_EQ(calls[1]["what"], "sleep");
    EXPECT_EQ(calls[1]["mode"], "block");

    // "listening" after "starting" begins nothing new and keeps the same pair.
    activity.update(Phase::listening);
    activity.update(Phase::listening);
    // Still only the two calls made at starting.
    EXPECT_EQ(buses().calls().size(), 2u);
    EXPECT_EQ(activity.systemSleep, firstDescriptor);

    // "finishing" closes the descriptor (the inhibitor is released) and uninhibits the cookie.
    activity.update(Phase::finishing);
    EXPECT_FALSE(activity.token);
    EXPECT_EQ(activity.systemSleep, -1);
    // The fake sees the release only once the closed descriptor reaches it, so the test waits
    // instead of checking at once.
    ASSERT_TRUE(buses().waitFor([](const auto& seen) { return count(seen, "login1.Released") == 1; }));
    calls = buses().calls();
    ASSERT_EQ(count(calls, "UnInhibit"), 1u);
    // The UnInhibit call carries the cookie from starting.
    EXPECT_EQ(std::find_if(calls.begin(), calls.end(), [](const json& c) { return c["call"] == "UnInhibit"; })
                  ->at("cookie"),
              firstCookie);

    // The next meeting takes a fresh pair.
    buses().clearCalls();
    activity.update(Phase::starting);
    ASSERT_TRUE(activity.token && activity.token->cookie);
    // A new cookie and a new open descriptor show that nothing from the first meeting is reused.
    EXPECT_NE(*activity.token->cookie, firstCookie);
    EXPECT_TRUE(isOpen(activity.systemSleep));
    calls = buses().calls();
    EXPECT_EQ(count(calls, "Inhibit"), 1u);
    EXPECT_EQ(count(calls, "login1.Inhibit"), 1u);
    EXPECT_EQ(calls.back()["number"], 2);
}

TEST_F(ListeningActivityOnBuses, EndAndDestructionReleaseBoth) {
    {
        ListeningActivity activity(platform::desktop::dbusAwakeServices());
        activity.update(Phase::starting);
        // end drops both holds, and a second end makes no further calls.
        activity.end();
        EXPECT_FALSE(activity.token);
        EXPECT_EQ(activity.systemSleep, -1);
        activity.end();  // a second end releases nothing twice
        // A listening update after end takes a fresh pair, which destruction at the closing brace
        // releases; that gives two calls of each kind below.
        activity.update(Phase::listening);
    }
    ASSERT_TRUE(buses().waitFor([](const auto& seen) { return count(seen, "login1.Released") == 2; }));
    const auto calls = buses().calls();
    EXPECT_EQ(count(calls, "Inhibit"), 2u);
    EXPECT_EQ(count(calls, "UnInhibit"), 2u);
}

TEST_F(ListeningActivityOnBuses, ARefusedInhibitorLeavesTheMeetingWithoutOneAndIsNotRetried) {
    // The fake refuses login1's sleep inhibitor from here on.
    buses().refuseSleepInhibitor(true);
    ListeningActivity activity(platform::desktop::dbusAwakeServices());
    activity.update(Phase::starting);
    EXPECT_TRUE(activity.token);
    // The ScreenSaver cookie is still held, but there is no sleep descriptor.
    EXPECT_EQ(activity.systemSleep, -1);
    activity.update(Phase::listening);
    auto calls = buses().calls();
    // The later listening update does not retry the refused inhibitor: one attempt in total.
    EXPECT_EQ(count(calls, "login1.Inhibit"), 1u);
    EXPECT_EQ(count(calls, "Inhibit"), 1u);
    activity.update(Phase::finishing);
    calls = buses().calls();
    EXPECT_EQ(count(calls, "UnInhibit"), 1u);
    // With no descriptor there is nothing for login1 to release, while the cookie is still given
    // back.
    EXPECT_EQ(count(calls, "login1.Released"), 0u);
}

TEST_F(ListeningActivityOnBuses, TheControllerTakesOnePairWhileCaptureIsLiveAndEndActivityReleasesIt) {
    MemorySettings settings;
    AppController controller(std::make_shared<PhaseAlerts>(), settings);
    // Idle takes no hold, so no bus call is made.
    controller.setPhase(Phase::idle);
    EXPECT_TRUE(buses().calls().empty());
    controller.setPhase(Phase::starting);
    controller.setPhase(Phase::listening);
    // Set by hand so the test can see endActivity clear it.
    controller.listeningStarted = 3.0;
    auto calls = buses().calls();
    EXPECT_EQ(count(calls, "Inhibit"), 1u);
    EXPECT_EQ(count(calls, "login1.Inhibit"), 1u);
    // endActivity clears listeningStarted and drops the token, and the sleep block is released
    // asynchronously.
    controller.endActivity();
    EXPECT_FALSE(controller.listeningStarted);
    EXPECT_FALSE(controller.listeningActivity->token);
    ASSERT_TRUE(buses().waitFor([](const auto& seen) { return count(seen, "login1.Released") == 1; }));
    EXPECT_EQ(count(buses().calls(), "UnInhibit"), 1u);
}
