// The controller in process: the 0.2 s tick on a manual loop and clocks (elapsed time, buffer failures, the
// stalled-audio warning, the four-hour limit) and the transcription mode switch against a loopback hub.
#include <gtest/gtest.h>

#include <QLabel>

#include <cmath>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/Alerts.hpp"
#include "CorvaneRecorder/AppController.hpp"
#include "CorvaneRecorder/AudioHardwareWorker.hpp"
#include "CorvaneRecorder/Capture.hpp"
#include "CorvaneRecorder/LaunchOptions.hpp"
#include "CorvaneRecorder/Overlay.hpp"
#include "CorvaneRecorder/Settings.hpp"
#include "CorvaneRecorder/Speech.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/capture/CaptureFakes.hpp"
#include "tests/support/capture/ManualLoop.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using nlohmann::json;

namespace {

class SilentAlerts final : public Alerts {
public:
    int show(const Alert&) override { return 1; }
};

std::string text(const QLabel* label) { return label->text().toStdString(); }

// A controller on a manual loop with an overlay, in-memory settings and manual clocks; the test switch keeps the
// shortcut listener out of the tick.
struct ControllerFixture {
    ControllerFixture() {
        corvane::testing::ensureApplication();
        LaunchOptions::setCurrent(LaunchOptions{true, false, false});
        harness.make();
        controller = std::make_shared<AppController>(std::make_shared<SilentAlerts>(), settings);
        controller->meetingLoop = loop;
        controller->surroundings.uptime = clock;
        controller->surroundings.hostClock = clock;
        controller->surroundings.defaults = &settings;
        controller->surroundings.audioSource = audioSource;
        // The harness owns the overlay; the controller only uses it.
        controller->overlay = std::shared_ptr<Overlay>(std::shared_ptr<void>(), harness.overlay.get());
    }
    ~ControllerFixture() { controller->overlay.reset(); }

    corvane::testing::OverlayHarness harness;
    MemorySettings settings;
    std::shared_ptr<corvane::testing::ManualLoop> loop = std::make_shared<corvane::testing::ManualLoop>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(5000.0);
    std::shared_ptr<corvane::testing::FakeApplicationAudioSource> audioSource =
        std::make_shared<corvane::testing::FakeApplicationAudioSource>();
    std::shared_ptr<AppController> controller;
    testsupport::EventCapture events;
};

struct TickTest : ::testing::Test, ControllerFixture {
    std::shared_ptr<corvane::ManualTimeouts> timeouts = std::make_shared<corvane::ManualTimeouts>();
    std::unique_ptr<AudioHardwareWorker> worker =
        std::make_unique<AudioHardwareWorker>("corvane.microphone-hardware.tick-test", timeouts);
    std::shared_ptr<Capture> capture;
    Capture::Environment env;
    double started = 0;

    TickTest() {
        env.mainLoop = loop;
        env.applications = std::make_shared<corvane::testing::FakeApplicationAudioSource>();
        env.permissions = std::make_shared<corvane::testing::FakePermissions>();
        env.hostClock = clock;
        env.uptime = clock;
        env.hardware = worker.get();
        env.readSnapshot = [] { return MicrophoneSnapshot{}; };
        env.microphoneBackend = std::make_shared<corvane::testing::FakeMicrophones>();
        env.emit = [](const json&) {};
        capture = Capture::make(std::nullopt, true, env);
        controller->capture = capture;
        controller->setPhase("listening");
        started = clock->monotonicSeconds();
        controller->listeningStarted = started;
    }
    ~TickTest() override {
        bool done = false;
        capture->stop([&] { done = true; });
        loop->runUntil([&] { return done; });
    }

    // Audio on the application stream now, so its last callback is now.
    void remoteCallback() { capture->remote->append(std::vector<float>(320, 0.0f), clock->monotonicSeconds() - started); }
    void advanceAndTick(double seconds) {
        clock->advance(seconds);
        controller->tick();
    }
    std::size_t diagnostics() {
        std::size_t count = 0;
        for (const auto& event : events.take())
            if (event.value("code", "") == "capture-stopped-after-error") ++count;
        return count;
    }
};

constexpr const char* kStallWarning =
    "Application audio had no callbacks for at least 15 seconds. Silence and a stalled stream cannot be "
    "distinguished; review remote coverage.";
constexpr const char* kLimit = "The four-hour POC session limit was reached. Capture stopped.";

TEST_F(TickTest, ShowsTheElapsedTimeOnTheHostClock) {
    advanceAndTick(65.4);
    EXPECT_EQ(text(controller->overlay->elapsed), "00:01:05");
    EXPECT_EQ(controller->phase, "listening");
}

TEST_F(TickTest, StallWarningOnlyAfterEightSecondsAndFifteenSilentOnes_Once) {
    // No callback ever: no warning, however long.
    advanceAndTick(30);
    EXPECT_TRUE(controller->warnings.empty());

    remoteCallback();
    advanceAndTick(15);  // exactly 15 s old: not yet
    EXPECT_TRUE(controller->warnings.empty());
    advanceAndTick(0.01);
    EXPECT_EQ(controller->warnings, std::vector<std::string>{kStallWarning});
    EXPECT_EQ(text(controller->overlay->state), "Listening · check remote audio");
    EXPECT_TRUE(controller->lastCallbackWarning);

    // A second stall in the same meeting adds nothing.
    controller->overlay->update("Listening", std::nullopt, std::nullopt, true, false, false);
    remoteCallback();
    advanceAndTick(20);
    EXPECT_EQ(controller->warnings.size(), 1u);
    EXPECT_EQ(text(controller->overlay->state), "Listening");
    EXPECT_EQ(controller->phase, "listening");
}

TEST_F(TickTest, NoStallWarningInTheFirstEightSecondsOfListening) {
    remoteCallback();  // the last callback lies 20 s before listening began
    clock->advance(20);
    controller->listeningStarted = clock->monotonicSeconds();
    advanceAndTick(8);  // listening for exactly 8 s, callback 28 s old
    EXPECT_TRUE(controller->warnings.empty());
    advanceAndTick(0.01);
    EXPECT_EQ(controller->warnings, std::vector<std::string>{kStallWarning});
}

TEST_F(TickTest, TheFourHourLimitStopsCaptureOnce) {
    clock->advance(14400 - (clock->monotonicSeconds() - capture->epoch()));
    controller->tick();
    EXPECT_EQ(controller->phase, "listening");
    advanceAndTick(0.01);
    EXPECT_EQ(controller->phase, "finishing");
    EXPECT_EQ(controller->warnings, std::vector<std::string>{kLimit});
    EXPECT_TRUE(capture->mic->sealed());
    advanceAndTick(0.2);
    EXPECT_EQ(diagnostics(), 1u);
}

TEST_F(TickTest, ABufferFailureStopsCapture_MicrophoneFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The application buffer overflows, the microphone buffer gets unusable samples: the microphone's text wins.
    capture->remote->append(std::vector<float>(RollingAudio::capacity + 16000, 0.0f), 0.0);
    capture->mic->append(std::vector<float>{0.0f, nan}, 0.0);
    ASSERT_TRUE(capture->remote->failure());
    controller->tick();
    EXPECT_EQ(controller->phase, "finishing");
    EXPECT_EQ(controller->warnings, std::vector<std::string>{RollingAudio::invalidInputFailure});
}

TEST_F(TickTest, AnApplicationBufferFailureAloneStopsCaptureWithItsText) {
    capture->remote->append(std::vector<float>(RollingAudio::capacity + 16000, 0.0f), 0.0);
    controller->tick();
    EXPECT_EQ(controller->warnings, std::vector<std::string>{RollingAudio::overflowFailure});
    EXPECT_EQ(text(controller->overlay->state), "Capture stopped");
}

// The host may name an application that only plays audio (no window): the tick keeps the sound server's list.
TEST_F(TickTest, AStartFindsAnApplicationThatOnlyPlaysAudio) {
    capture->stop();
    controller->setPhase("idle");
    controller->capture.reset();
    audioSource->setApplications({{4242, "org.example.Meet", "Meet"}});
    const json start = {{"command", "control"}, {"requestId", "s"}, {"action", "start"},
                        {"app", "org.example.Meet"}, {"threadTitle", "Planning"}};
    controller->handleControl(start);
    auto replies = events.take();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back()["result"]["error"], "The requested meeting application is not running.");

    advanceAndTick(2);
    ASSERT_TRUE(loop->runUntil([&] { return !controller->audioApplications.empty(); }));
    controller->handleControl(start);
    replies = events.take();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back()["result"].value("ok", false), true) << replies.back().dump();
    EXPECT_EQ(replies.back()["result"]["application"], "Meet");
}

TEST_F(TickTest, OutsideCaptureTheTickLeavesTheMeetingAlone) {
    controller->setPhase("naming");
    capture->mic->append(std::vector<float>{std::nanf("")}, 0.0);
    clock->advance(20000);
    controller->tick();
    EXPECT_EQ(controller->phase, "naming");
    EXPECT_TRUE(controller->warnings.empty());
}

// ---- Mode switching ----

constexpr std::uint64_t kRoomy = 100ULL * 1024 * 1024 * 1024;

struct ModeSwitchTest : sonavex::testing::HubTest, ControllerFixture {
    std::filesystem::path root = temp.path() / "storage";
    platform::env::ScopedEnv models{"CORVANE_MODELS", std::nullopt};

    ModeSwitchTest() {
        testsupport::registerSpeechKernels();
        testsupport::writeModelsRoot(root / "models");
        SpeechProcessor::Options options;
        options.freeSpace = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(kRoomy); };
        controller->speech = std::make_shared<SpeechProcessor>(root, options);
        controller->speech->prepare(false);
        controller->setPhase("idle");
    }

    void publishCanary() {
        testsupport::writeCanarySet(temp.path() / "published");
        hub.addTree(sonavex::Repo(sonavex::Repo::canary1bV2).remotePath(), temp.path() / "published");
    }
    bool finishSwitch() {
        return loop->runUntil([&] { return controller->phase != "loading"; }, std::chrono::seconds(120));
    }
    std::vector<std::string> warningCodes() {
        std::vector<std::string> codes;
        for (const auto& event : events.take())
            if (event.value("event", "") == "warning") codes.push_back(event.value("code", ""));
        return codes;
    }
};

TEST_F(ModeSwitchTest, SwitchingToFrontierDownloadsLoadsAndSavesIt) {
    publishCanary();
    controller->changeTranscriptionMode(TranscriptionMode::frontier);
    // Loading: the overlay is locked and busy, still showing the active mode; a second request is refused.
    EXPECT_EQ(controller->phase, "loading");
    EXPECT_TRUE(controller->overlay->projectLocked);
    EXPECT_TRUE(controller->overlay->transcriptionBusy);
    EXPECT_EQ(controller->overlay->activeTranscriptionMode, TranscriptionMode::standard);
    EXPECT_EQ(text(controller->overlay->state), "Loading transcription model…");
    EXPECT_EQ(text(controller->overlay->detail), "Preparing Frontier · Canary v2.");
    controller->changeTranscriptionMode(TranscriptionMode::standard);

    ASSERT_TRUE(finishSwitch());
    EXPECT_EQ(controller->phase, "idle");
    EXPECT_EQ(controller->speech->mode(), TranscriptionMode::frontier);
    EXPECT_EQ(settings.string("transcriptionMode"), std::optional<std::string>("frontier"));
    EXPECT_EQ(text(controller->overlay->state), "Ready");
    EXPECT_EQ(text(controller->overlay->detail), "Frontier · Canary v2 is active.");
    EXPECT_FALSE(controller->overlay->projectLocked);
    EXPECT_FALSE(controller->overlay->transcriptionBusy);
    EXPECT_GT(hub.countRequests("/resolve/"), 0u);
    EXPECT_TRUE(warningCodes().empty());

    // And back to Standard, from "complete".
    controller->setPhase("complete");
    controller->changeTranscriptionMode(TranscriptionMode::standard);
    ASSERT_TRUE(finishSwitch());
    EXPECT_EQ(controller->phase, "idle");
    EXPECT_EQ(settings.string("transcriptionMode"), std::optional<std::string>("standard"));
    EXPECT_EQ(text(controller->overlay->detail), "Standard · Parakeet v3 is active.");
}

TEST_F(ModeSwitchTest, WithoutTheHubTheOldModeStaysWithAWarning) {
    settings.setString("transcriptionMode", "standard");
    controller->changeTranscriptionMode(TranscriptionMode::frontier);
    ASSERT_TRUE(finishSwitch());
    const std::string failure =
        "Could not enable Frontier. Standard · Parakeet v3 is active. Check the connection, macOS 15 or later, and "
        "5 GB free on this Mac, then retry.";
    EXPECT_EQ(controller->phase, "idle");
    EXPECT_EQ(controller->speech->mode(), TranscriptionMode::standard);
    EXPECT_EQ(text(controller->overlay->state), "Model change failed");
    EXPECT_EQ(text(controller->overlay->detail), failure);
    EXPECT_EQ(controller->overlay->transcriptionMessage, std::optional<std::string>(failure));
    EXPECT_FALSE(controller->overlay->projectLocked);
    EXPECT_EQ(warningCodes(), std::vector<std::string>{"transcription-model-change-failed"});
    EXPECT_EQ(settings.string("transcriptionMode"), std::optional<std::string>("standard"));
}

TEST_F(ModeSwitchTest, RefusedOutsideIdleAndComplete) {
    for (const char* phase : {"listening", "finishing", "naming", "generating", "loading", "blocked"}) {
        controller->setPhase(phase);
        controller->changeTranscriptionMode(TranscriptionMode::frontier);
        EXPECT_EQ(controller->phase, phase);
        EXPECT_FALSE(controller->overlay->projectLocked) << phase;
    }
    loop->drain();
    EXPECT_EQ(controller->speech->mode(), TranscriptionMode::standard);
    EXPECT_FALSE(settings.contains("transcriptionMode"));
}

}  // namespace
