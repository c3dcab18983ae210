// The controller in process: the 0.2 s tick on a manual loop and clocks (elapsed time, buffer failures, the
// stalled-audio warning, the four-hour limit) and the transcription mode switch against a loopback hub.
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"
#include "CorvaneRecorder/capture/Capture.hpp"
#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/core/LaunchOptions.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/capture/CaptureFakes.hpp"
#include "tests/support/capture/ManualLoop.hpp"
#include "tests/support/capture/ManualTimeouts.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using nlohmann::json;

namespace {

// Each alert is answered with 1 at once and nothing is displayed, so no test waits on a dialog.
class SilentAlerts final : public Alerts {
public:
    int show(const Alert&) override { return 1; }
};

// Converts the label's QString to std::string so expectations can compare it with plain literals.
std::string text(const QLabel* label) { return label->text().toStdString(); }

// A controller on a manual loop with an overlay, in-memory settings and manual clocks; the test switch keeps the
// shortcut listener out of the tick.
struct ControllerFixture {
    // The Qt application must exist before the harness builds the overlay's widgets, so
    // ensureApplication runs first.
    ControllerFixture() {
        corvane::testing::ensureApplication();
        LaunchOptions::setCurrent(LaunchOptions{true, false, false});
        harness.make();
        controller = std::make_shared<AppController>(std::make_shared<SilentAlerts>(), settings);
        // One manual clock serves as uptime and as host clock, so a single advance moves every
        // time the tick reads by the same amount.
        controller->meetingLoop = loop;
        controller->surroundings.uptime = clock;
        controller->surroundings.hostClock = clock;
        controller->surroundings.defaults = &settings;
        controller->surroundings.audioSource = audioSource;
        // The harness owns the overlay; the controller only uses it.
        controller->overlay = std::shared_ptr<Overlay>(std::shared_ptr<void>(), harness.overlay.get());
    }
    // Clears the non-owning alias so the controller keeps no pointer to the overlay once the
    // harness that owns it is gone.
    ~ControllerFixture() { controller->overlay.reset(); }

    corvane::testing::OverlayHarness harness;
    MemorySettings settings;
    std::shared_ptr<corvane::testing::ManualLoop> loop = std::make_shared<corvane::testing::ManualLoop>();
    // The clock starts at 5000 s rather than zero; tests only move it forward, through advance.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(5000.0);
    std::shared_ptr<corvane::testing::FakeApplicationAudioSource> audioSource =
        std::make_shared<corvane::testing::FakeApplicationAudioSource>();
    std::shared_ptr<AppController> controller;
    // Tests read the controller's emitted JSON events through take(), for diagnostics, control
    // replies and warning codes.
    testsupport::EventCapture events;
};

// Adds a real Capture, wired to the same manual loop and clock as the controller, and starts every
// test in listening with listeningStarted equal to the clock's current time.
struct TickTest : ::testing::Test, ControllerFixture {
    std::shared_ptr<corvane::testing::ManualTimeouts> timeouts = std::make_shared<corvane::testing::ManualTimeouts>();
    // The hardware worker runs on manual timeouts, so nothing it schedules fires unless the test
    // makes it.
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
        // Builds the capture from the environment above; the controller then holds the same
        // capture the tests inspect through capture->mic and capture->remote.
        capture = Capture::make(std::nullopt, true, env);
        controller->capture = capture;
        controller->setPhase(Phase::listening);
        // Remote samples are stamped relative to this value in remoteCallback, so timestamps count
        // from the start of listening.
        started = clock->monotonicSeconds();
        controller->listeningStarted = started;
    }
    ~TickTest() override {
        // The stop completion arrives through the manual loop, so the loop is run until the
        // callback sets done.
        bool done = false;
        capture->stop([&] { done = true; });
        loop->runUntil([&] { return done; });
        // An earlier stop (the controller's) may still post its completion, which holds the capture, which holds
        // the loop: it reaches the loop before the loop is drained.
        std::promise<void> workerIdle;
        // Cleanup reports back through the promise, and the wait blocks until that callback has
        // run.
        worker->cleanup([&workerIdle] { workerIdle.set_value(); });
        workerIdle.get_future().wait();
        capture->drainRemoteSamples();
        loop->drain();
    }

    // Audio on the application stream now, so its last callback is now.
    void remoteCallback() { capture->remote->append(std::vector<float>(320, 0.0f), clock->monotonicSeconds() - started); }
    // Advancing before the tick means each tick sees host time, uptime and capture age all moved
    // by the same seconds.
    void advanceAndTick(double seconds) {
        clock->advance(seconds);
        controller->tick();
    }
    // Only events whose code is capture-stopped-after-error are counted; events with no code read
    // as "" and are skipped.
    std::size_t diagnostics() {
        std::size_t count = 0;
        for (const auto& event : events.take())
            if (event.value("code", "") == "capture-stopped-after-error") ++count;
        return count;
    }
};

// The exact text the tick adds to warnings when the application stream goes quiet; tests compare
// it verbatim.
constexpr const char* kStallWarning =
    "Application audio had no callbacks for at least 15 seconds. Silence and a stalled stream cannot be "
    "distinguished; review remote coverage.";
// Text added when a capture reaches 14400 s, the four-hour limit.
constexpr const char* kLimit = "The four-hour POC session limit was reached. Capture stopped.";

TEST_F(TickTest, ShowsTheElapsedTimeOnTheHostClock) {
    // 65.4 s reads as 00:01:05: one minute and five seconds, with the fraction dropped rather than
    // rounded.
    advanceAndTick(65.4);
    EXPECT_EQ(text(probe(*controller->overlay).elapsed()), "00:01:05");
    EXPECT_EQ(controller->phase(), Phase::listening);
}

TEST_F(TickTest, StallWarningOnlyAfterEightSecondsAndFifteenSilentOnes_Once) {
    // No callback ever: no warning, however long.
    advanceAndTick(30);
    // Without any remote callback there is no last-callback time to age, so even 30 s produce no
    // warning.
    EXPECT_TRUE(controller->warnings.empty());

    remoteCallback();
    advanceAndTick(15);  // exactly 15 s old: not yet
    EXPECT_TRUE(controller->warnings.empty());
    // 15.01 s is past the limit, so the rule is strictly greater than 15 s; the state gains its
    // suffix and lastCallbackWarning is set.
    advanceAndTick(0.01);
    EXPECT_EQ(controller->warnings, std::vector<std::string>{kStallWarning});
    EXPECT_EQ(text(probe(*controller->overlay).state()), "Listening · check remote audio");
    EXPECT_TRUE(controller->lastCallbackWarning);

    // A second stall in the same meeting adds nothing.
    controller->overlay->update("Listening", std::nullopt, std::nullopt, true, false, false);
    remoteCallback();
    advanceAndTick(20);
    EXPECT_EQ(controller->warnings.size(), 1u);
    EXPECT_EQ(text(probe(*controller->overlay).state()), "Listening");
    EXPECT_EQ(controller->phase(), Phase::listening);
}

TEST_F(TickTest, NoStallWarningInTheFirstEightSecondsOfListening) {
    // Worked case: callback at listening time 0, clock moved 20 s, then listening restarts, so
    // after 8 s the callback is 28 s old but listening is only 8 s old.
    remoteCallback();  // the last callback lies 20 s before listening began
    clock->advance(20);
    controller->listeningStarted = clock->monotonicSeconds();
    advanceAndTick(8);  // listening for exactly 8 s, callback 28 s old
    // Silence beyond 15 s is not enough on its own; listening must also have lasted more than 8 s.
    EXPECT_TRUE(controller->warnings.empty());
    advanceAndTick(0.01);
    EXPECT_EQ(controller->warnings, std::vector<std::string>{kStallWarning});
}

TEST_F(TickTest, TheFourHourLimitStopsCaptureOnce) {
    // Moves the clock so exactly 14400 s have passed since the capture's epoch; the tick at that
    // instant must not stop.
    clock->advance(14400 - (clock->monotonicSeconds() - capture->epoch()));
    controller->tick();
    EXPECT_EQ(controller->phase(), Phase::listening);
    // 0.01 s past the limit stops capture: finishing phase, the limit text once, and a sealed
    // microphone buffer.
    advanceAndTick(0.01);
    EXPECT_EQ(controller->phase(), Phase::finishing);
    EXPECT_EQ(controller->warnings, std::vector<std::string>{kLimit});
    EXPECT_TRUE(capture->mic->sealed());
    // One further 0.2 s tick lets the stop finish; exactly one capture-stopped-after-error event
    // confirms it is reported once.
    advanceAndTick(0.2);
    EXPECT_EQ(diagnostics(), 1u);
}

TEST_F(TickTest, ABufferFailureStopsCapture_MicrophoneFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The application buffer overflows, the microphone buffer gets unusable samples: the microphone's text wins.
    capture->remote->append(std::vector<float>(RollingAudio::capacity + 16000, 0.0f), 0.0);
    capture->mic->append(std::vector<float>{0.0f, nan}, 0.0);
    // Confirms both buffers are failing, so the single warning below shows that the microphone's
    // failure is chosen over the application's.
    ASSERT_TRUE(capture->remote->failure());
    controller->tick();
    EXPECT_EQ(controller->phase(), Phase::finishing);
    EXPECT_EQ(controller->warnings, std::vector<std::string>{RollingAudio::invalidInputFailure});
}

TEST_F(TickTest, AnApplicationBufferFailureAloneStopsCaptureWithItsText) {
    // With only the application buffer failing, its overflow text is used and the overlay state
    // becomes Capture stopped.
    capture->remote->append(std::vector<float>(RollingAudio::capacity + 16000, 0.0f), 0.0);
    controller->tick();
    EXPECT_EQ(controller->warnings, std::vector<std::string>{RollingAudio::overflowFailure});
    EXPECT_EQ(text(probe(*controller->overlay).state()), "Capture stopped");
}

// The host may name an application that only plays audio (no window): the tick keeps the sound server's list.
TEST_F(TickTest, AStartFindsAnApplicationThatOnlyPlaysAudio) {
    // Stopping and dropping the capture returns the controller to idle, so the start commands
    // below begin a fresh meeting.
    capture->stop();
    controller->setPhase(Phase::idle);
    controller->capture.reset();
    // The fake source already lists the app, yet the first start is refused, because the
    // controller checks its own audioApplications list, which is still empty.
    audioSource->setApplications({{4242, "org.example.Meet", "Meet"}});
    const json start = {{"command", "control"}, {"requestId", "s"}, {"action", "start"},
                        {"app", "org.example.Meet"}, {"threadTitle", "Planning"}};
    controller->handleControl(start);
    auto replies = events.take();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back()["result"]["error"], "The requested meeting application is not running.");

    // The tick asks for the sound server's list, and the answer comes back through the loop;
    // runUntil spins until it lands in audioApplications.
    advanceAndTick(2);
    ASSERT_TRUE(loop->runUntil([&] { return !controller->audioApplications.empty(); }));
    controller->handleControl(start);
    replies = events.take();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back()["result"].value("ok", false), true) << replies.back().dump();
    // The reply names the application by its display name, not by the identifier sent in the
    // command.
    EXPECT_EQ(replies.back()["result"]["application"], "Meet");
}

TEST_F(TickTest, OutsideCaptureTheTickLeavesTheMeetingAlone) {
    controller->setPhase(Phase::naming);
    // A NaN sample and 20000 s, past four hours, would each stop a listening capture; in naming
    // the tick leaves phase and warnings alone.
    capture->mic->append(std::vector<float>{std::nanf("")}, 0.0);
    clock->advance(20000);
    controller->tick();
    EXPECT_EQ(controller->phase(), Phase::naming);
    EXPECT_TRUE(controller->warnings.empty());
}

// ---- Host commands shown in the overlay ----

// The live application's exit path ends the process at once while such a job runs (it holds the processor), so the
// count must cover the whole job and drop when it returns.
TEST_F(TickTest, BackgroundWorkCountsAsRunningUntilItReturns) {
    // The count is read as a baseline, since other jobs may already be counted.
    const int before = AppController::BackgroundJob::running();
    // The job runs on a thread of the test's, which ends once it has run and dropped the job: joining it is the
    // moment the count must have dropped.
    std::thread runner;
    // The background runner is replaced by a thread the test owns, so the test decides when the
    // job has finished.
    controller->surroundings.background = [&runner](std::function<void()> job) {
        runner = std::thread([job = std::move(job)]() mutable {
            job();
            // Clearing job inside the thread releases the callable before the thread ends, so
            // after join the count must already have dropped.
            job = nullptr;
        });
    };
    std::promise<void> started;
    auto startedFuture = started.get_future();
    std::promise<void> release;
    // A shared_future is copyable, while std::function needs a copyable callable; that is why the
    // gate is shared rather than a plain future.
    std::shared_future<void> gate = release.get_future().share();
    // The job reports that it started, then blocks on the gate, so the count can be checked while
    // it is still running.
    controller->runInBackground([&started, gate] {
        started.set_value();
        gate.wait();
    });
    startedFuture.wait();
    EXPECT_EQ(AppController::BackgroundJob::running(), before + 1);
    release.set_value();
    runner.join();
    EXPECT_EQ(AppController::BackgroundJob::running(), before);
    // Restores the default runner, because this lambda captures the local runner by reference.
    controller->surroundings.background = nullptr;
}

struct CommandsTest : ::testing::Test, ControllerFixture {
    void send(json command) { controller->command(command); }
    std::string state() { return text(probe(*controller->overlay).state()); }
    std::string detail() { return text(probe(*controller->overlay).detail()); }
    bool toggleEnabled() { return probe(*controller->overlay).button()->isEnabled(); }
};

// In idle a transcription fallback leaves the detail unchanged; a chat notice needs no session,
// changes only the detail and keeps the toggle enabled.
TEST_F(CommandsTest, StatusCommandsFollowSessionAndPhase) {
    controller->setPhase(Phase::idle);
    controller->overlay->update("Ready", std::string("before"), std::nullopt, true, false, false);
    send({{"command", "transcription-fallback"}});
    EXPECT_EQ(detail(), "before");
    send({{"command", "chat-notice"}, {"message", "Chat opened."}});
    EXPECT_EQ(state(), "Ready");
    EXPECT_EQ(detail(), "Chat opened.");
    EXPECT_TRUE(toggleEnabled());

    controller->sessionId = "S1";
    controller->setPhase(Phase::listening);
    controller->overlay->update("Listening", std::string("before"), std::nullopt, true, false, false);
    // Once sessionId is S1, notices without a session id, or for S2, are ignored, and the detail
    // stays "before".
    send({{"command", "chat-notice"}, {"message", "Not for this meeting."}});
    send({{"command", "live-status"}, {"sessionId", "S2"}, {"message", "other"}});
    EXPECT_EQ(detail(), "before");
    // A message that is not a string clears the detail to empty.
    send({{"command", "live-status"}, {"sessionId", "S1"}, {"message", 5}});
    EXPECT_EQ(detail(), "");
    send({{"command", "chat-notice"}, {"sessionId", "S1"}, {"message", "Linked."}});
    EXPECT_EQ(state(), "Listening");
    EXPECT_EQ(detail(), "Linked.");
    EXPECT_TRUE(toggleEnabled());
    // Without count the screenshot detail shows 0/100; with count 7 it shows 7/100 and stores the
    // 7 in screenshotCount.
    send({{"command", "screenshot-status"}, {"sessionId", "S1"}});
    EXPECT_EQ(detail(), "Screenshot added · 0/100");
    send({{"command", "screenshot-status"}, {"sessionId", "S1"}, {"count", 7}});
    EXPECT_EQ(detail(), "Screenshot added · 7/100");
    EXPECT_EQ(controller->screenshotCount, 7);

    // Capacity reported while listening is stored, not shown.
    send({{"command", "recap-capacity"}, {"available", false}, {"pending", 8}});
    EXPECT_FALSE(controller->recapCapacityAvailable);
    EXPECT_EQ(controller->pendingRecapCount, 8);
    EXPECT_EQ(state(), "Listening");
    // A plain notice resets the overlay to Ready and disables the toggle, even while listening.
    send({{"command", "notice"}, {"message", "Heads up."}});
    EXPECT_EQ(state(), "Ready");
    EXPECT_FALSE(toggleEnabled());

    // In finishing, the fallback and progress commands do change the overlay.
    controller->setPhase(Phase::finishing);
    send({{"command", "transcription-fallback"}});
    EXPECT_EQ(detail(), "Canary failed. Using Parakeet for the rest of this meeting.");
    send({{"command", "progress"}});
    EXPECT_EQ(state(), "Creating recap…");
}

TEST_F(CommandsTest, CompleteNamesWhereTheRecapWentAndRejectedGlossariesAddUp) {
    // Three link states: none, a preparation thread, and a thread plus a desktop client; each
    // picks its own completion detail.
    const std::pair<std::optional<std::string>, std::optional<std::string>> meetings[] = {
        {std::nullopt, std::nullopt}, {std::string("Prep thread"), std::nullopt},
        {std::string("Prep thread"), std::string("Claude Desktop")}};
    const char* details[] = {
        "Saved in meetings/. Open the recap or start another meeting.",
        "Returned to the preparation thread and saved in meetings/. Starting from the overlay creates a new "
        "standalone meeting.",
        "Saved your chat's recap in meetings/. Open it or start another meeting."};
    for (std::size_t i = 0; i < 3; ++i) {
        controller->setPhase(Phase::generating);
        controller->sessionId = "S1";
        controller->linkedTitle = meetings[i].first;
        controller->desktopClient = meetings[i].second;
        send({{"command", "complete"}});
        EXPECT_EQ(controller->phase(), Phase::complete);
        EXPECT_EQ(state(), "Recap ready");
        EXPECT_EQ(detail(), details[i]);
        // Completion keeps sessionId and linkedTitle rather than clearing them.
        EXPECT_EQ(controller->sessionId, "S1");
        EXPECT_EQ(controller->linkedTitle, meetings[i].first);
    }

    // Each projects report with a nonzero rejected count appends the sentence, including its
    // leading space; two reports append it twice and a zero adds nothing.
    send({{"command", "projects"}, {"projects", json::array()}, {"rejected", 2}});
    send({{"command", "projects"}, {"projects", json::array()}, {"rejected", 2}});
    send({{"command", "projects"}, {"projects", json::array()}, {"rejected", 0}});
    const std::string sentence =
        " Some glossary sources changed or are unavailable; those entries were excluded. Reimport and review them.";
    EXPECT_EQ(controller->shortcutWarning, sentence + sentence);
}

// ---- Mode switching ----

constexpr std::uint64_t kRoomy = 100ULL * 1024 * 1024 * 1024;

// Joins the loopback hub, with its temp directory, to the controller fixture; speech storage lives
// under that temp directory.
struct ModeSwitchTest : sonavex::testing::HubTest, ControllerFixture {
    std::filesystem::path root = temp.path() / "storage";
    // Holds CORVANE_MODELS at no value while the fixture lives, so the models written under root
    // are the ones in play.
    platform::env::ScopedEnv models{"CORVANE_MODELS", std::nullopt};

    ModeSwitchTest() {
        testsupport::registerSpeechKernels();
        testsupport::writeModelsRoot(root / "models");
        SpeechProcessor::Options options;
        // Free space is always reported as kRoomy, 100 GiB, so lack of disk never makes a switch
        // fail.
        options.freeSpace = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(kRoomy); };
        controller->speech = std::make_shared<SpeechProcessor>(root, options);
        // Prepares the standard mode first, then idles the controller, since switches are accepted
        // only from idle or complete.
        controller->speech->prepare(false);
        controller->setPhase(Phase::idle);
    }

    void publishCanary() {
        // Serves the canary model set from the hub under the canary repo's remote path; without
        // this the hub has nothing to offer, as in the failure test.
        testsupport::writeCanarySet(temp.path() / "published");
        hub.addTree(sonavex::Repo(sonavex::Repo::canary1bV2).remotePath(), temp.path() / "published");
    }
    bool finishSwitch() {
        // Spins the loop until the phase leaves loading, for at most 120 s; a false result fails
        // the ASSERT instead of hanging.
        return loop->runUntil([&] { return controller->phase() != Phase::loading; }, std::chrono::seconds(120));
    }
    // Collects only the codes of events whose event field is warning.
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
    EXPECT_EQ(controller->phase(), Phase::loading);
    EXPECT_TRUE(probe(*controller->overlay).projectLocked());
    EXPECT_TRUE(probe(*controller->overlay).transcriptionBusy());
    EXPECT_EQ(probe(*controller->overlay).activeTranscriptionMode(), TranscriptionMode::standard);
    EXPECT_EQ(text(probe(*controller->overlay).state()), "Loading transcription model…");
    EXPECT_EQ(text(probe(*controller->overlay).detail()), "Preparing Frontier · Canary v2.");
    // This request arrives while loading and is refused; the final mode below is still frontier.
    controller->changeTranscriptionMode(TranscriptionMode::standard);

    ASSERT_TRUE(finishSwitch());
    EXPECT_EQ(controller->phase(), Phase::idle);
    EXPECT_EQ(controller->speech->mode(), TranscriptionMode::frontier);
    EXPECT_EQ(settings.string("transcriptionMode"), std::optional<std::string>("frontier"));
    EXPECT_EQ(text(probe(*controller->overlay).state()), "Ready");
    EXPECT_EQ(text(probe(*controller->overlay).detail()), "Frontier · Canary v2 is active.");
    EXPECT_FALSE(probe(*controller->overlay).projectLocked());
    EXPECT_FALSE(probe(*controller->overlay).transcriptionBusy());
    // At least one resolve request shows the model was fetched from the hub rather than found
    // locally.
    EXPECT_GT(hub.countRequests("/resolve/"), 0u);
    EXPECT_TRUE(warningCodes().empty());

    // And back to Standard, from "complete".
    controller->setPhase(Phase::complete);
    controller->changeTranscriptionMode(TranscriptionMode::standard);
    ASSERT_TRUE(finishSwitch());
    EXPECT_EQ(controller->phase(), Phase::idle);
    EXPECT_EQ(settings.string("transcriptionMode"), std::optional<std::string>("standard"));
    EXPECT_EQ(text(probe(*controller->overlay).detail()), "Standard · Parakeet v3 is active.");
}

TEST_F(ModeSwitchTest, WithoutTheHubTheOldModeStaysWithAWarning) {
    // The setting is written first so the end of the test can show a failed switch leaves it
    // untouched.
    settings.setString("transcriptionMode", "standard");
    // No canary set is published here, so the switch fails, and the overlay and warning event
    // carry the failure text.
    controller->changeTranscriptionMode(TranscriptionMode::frontier);
    ASSERT_TRUE(finishSwitch());
    const std::string failure =
        "Could not enable Frontier. Standard · Parakeet v3 is active. Check the connection and 5 GB free on this "
        "computer, then retry.";
    EXPECT_EQ(controller->phase(), Phase::idle);
    EXPECT_EQ(controller->speech->mode(), TranscriptionMode::standard);
    EXPECT_EQ(text(probe(*controller->overlay).state()), "Model change failed");
    EXPECT_EQ(text(probe(*controller->overlay).detail()), failure);
    EXPECT_EQ(probe(*controller->overlay).transcriptionMessage(), std::optional<std::string>(failure));
    EXPECT_FALSE(probe(*controller->overlay).projectLocked());
    EXPECT_EQ(warningCodes(), std::vector<std::string>{"transcription-model-change-failed"});
    EXPECT_EQ(settings.string("transcriptionMode"), std::optional<std::string>("standard"));
}

TEST_F(ModeSwitchTest, RefusedOutsideIdleAndComplete) {
    // Every phase other than idle and complete is tried; each request must leave phase and overlay
    // lock as they were.
    for (Phase phase : {Phase::listening, Phase::finishing, Phase::naming, Phase::generating, Phase::loading, Phase::blocked}) {
        controller->setPhase(phase);
        controller->changeTranscriptionMode(TranscriptionMode::frontier);
        EXPECT_EQ(controller->phase(), phase);
        EXPECT_FALSE(probe(*controller->overlay).projectLocked()) << phase;
    }
    // Draining runs anything the refused requests might have posted before mode and settings are
    // checked.
    loop->drain();
    EXPECT_EQ(controller->speech->mode(), TranscriptionMode::standard);
    EXPECT_FALSE(settings.contains("transcriptionMode"));
}

}  // namespace
