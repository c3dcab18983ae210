// The quit question while the host asks again: driven through the test host with scripted alerts held open.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "tests/host/HostHarness.hpp"

using namespace corvane::host;
using nlohmann::json;

namespace {
const json kExit = {{"event", "exit"}};
json quit() { return {{"command", "quit"}}; }
json pending(int count) { return {{"command", "recap-capacity"}, {"pending", count}}; }
}  // namespace

TEST(QuitConfirmation, AQuitArrivingWhileTheQuestionIsOpenWaitsForTheAnswer) {
    RecorderProcess recorder;
    recorder.send(pending(1));
    recorder.answerAlerts({"(wait)"});
    recorder.send(quit());
    const auto open = recorder.waitForOpenAlert();
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)["message"], "Quit and discard unsaved meeting data?");
    // The host asks again while the user has not answered: no second question opens over the first and nothing
    // ends.
    recorder.send(quit());
    EXPECT_FALSE(recorder.nextLine(std::chrono::milliseconds(300)));
    EXPECT_TRUE(recorder.shownAlerts().empty());
    EXPECT_TRUE(recorder.running());

    // "Keep open" answers the open question; the waiting quit then asks once more, and "Quit" ends the process once.
    recorder.answerAlerts({"Keep open", "Quit"});
    EXPECT_EQ(recorder.nextEvent(), kExit);
    EXPECT_EQ(recorder.waitForExit(), 0);
    const auto shown = recorder.shownAlerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["chosen"], "Keep open");
    EXPECT_EQ(shown[1]["chosen"], "Quit");
    EXPECT_EQ(shown[1]["message"], "Quit and discard unsaved meeting data?");
    EXPECT_FALSE(recorder.nextLine(std::chrono::milliseconds(100)));
}
