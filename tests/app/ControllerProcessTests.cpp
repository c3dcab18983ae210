// The controller as the host sees it: the fixture recorder under `--control-test` with synthetic models, driven
// through the pipe. Commands, control actions and their replies, the model preparation and the smoke test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/controller/ControlledRecorder.hpp"

using corvane::testsupport::ControlledLaunch;
using corvane::testsupport::ControlledRecorder;
using nlohmann::json;

namespace {

// A recorder that has reported "ready".
struct ReadyRecorder {
    explicit ReadyRecorder(ControlledLaunch launch = {}) : recorder(std::move(launch)) {
        ready = recorder.waitForEvent("ready").has_value();
    }
    ControlledRecorder recorder;
    bool ready = false;
};

}  // namespace

TEST(ControllerLaunch, ControlTestReachesReadyWithTheShortcutDisabled) {
    ReadyRecorder r;
    ASSERT_TRUE(r.ready) << json(r.recorder.events).dump();
    const json status = r.recorder.control("status");
    EXPECT_EQ(status, (json{{"ok", true},
                            {"phase", "idle"},
                            {"sessionId", ""},
                            {"application", ""},
                            {"liveWordCount", 0},
                            {"canCancel", false},
                            {"screenshotCount", 0},
                            {"inputMonitoringGranted", status.value("inputMonitoringGranted", false)},
                            {"shortcutListening", false},
                            {"shortcutState", "disabledForTest"},
                            {"shortcut", "fnSpace"}}));
}
