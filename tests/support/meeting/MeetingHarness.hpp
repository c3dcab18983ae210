#pragma once
// The meeting controller under test: a real controller with an offscreen overlay, a real speech processor over the
// synthetic models, and captures made over in-process fakes (application audio, permissions, a microphone that
// plays designed audio), all on a manual main loop that the test runs. The recorder's events are collected in
// order. Requires QT_QPA_PLATFORM=offscreen.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"
#include "CorvaneRecorder/capture/Capture.hpp"
#include "CorvaneRecorder/capture/MicrophoneInput.hpp"
#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/MeetingRun.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/capture/CaptureFakes.hpp"
#include "tests/support/capture/ManualLoop.hpp"
#include "tests/support/capture/ManualTimeouts.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

namespace corvane::testing {

/// 16 kHz mono float samples as one buffer stamped `hostSeconds`.
std::shared_ptr<platform::audio::SampleBuffer> samplesBuffer(const float* samples, std::size_t count,
                                                             double hostSeconds);

/// Microphones whose sessions play what the test hands them; opens can be refused.
class DesignedMicrophones final : public MicrophoneBackend {
public:
    std::unique_ptr<Session> open(const MicrophoneDevice& device, Callbacks callbacks) override;
    std::shared_ptr<const SynchronisationClock> clock() const override { return SynchronisationClock::host(); }

    void refuseOpens(bool refuse);
    /// Hands one buffer to the newest running session; false when none runs.
    bool deliver(const float* samples, std::size_t count, double hostSeconds);

private:
    struct SessionState {
        Callbacks callbacks;
        std::atomic<bool> running{true};
    };
    class DesignedSession;
    mutable std::mutex mutex_;
    bool refuse_ = false;
    std::vector<std::shared_ptr<SessionState>> sessions_;
};

class MeetingHarness {
public:
    static constexpr pid_t meetingPid = 4242;
    static constexpr double hostStart = 1000.0;  // host-clock seconds when each capture is made

    /// `keepActivity`: leave the controller's sleep-prevention activity in place (the power tests); otherwise it is
    /// removed, so that no bus is touched.
    explicit MeetingHarness(bool keepActivity = false);
    ~MeetingHarness();
    MeetingHarness(const MeetingHarness&) = delete;
    MeetingHarness& operator=(const MeetingHarness&) = delete;

    AppController& c() { return *controller; }
    Overlay& ui() { return *controller->overlay; }

    /// Runs the loop until `done` holds (false after `limit` of real time); notes every worker it sees.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool runUntilPhase(Phase phase) {
        return runUntil([&] { return controller->phase() == phase; });
    }
    /// Runs the loop until every worker seen so far has ended and nothing is left to run.
    bool settle();

    /// Starts a meeting with `toggle` and runs until it listens.
    bool startListening();
    /// Feeds `seconds` of designed audio from meeting time `from`: the microphone through the designed microphone
    /// and the application audio through the fake stream, in 100 ms buffers; returns once both buffers hold it.
    /// Either may be empty. Nothing of the loop runs meanwhile, so the worker waits for the next run.
    void feed(const std::vector<float>& mic, const std::vector<float>& remote, double from = 0);

    /// Every event written so far, in order.
    std::vector<nlohmann::json> events();
    std::vector<nlohmann::json> eventsNamed(const std::string& name);
    /// The "code" values of the "capture-diagnostic" events so far.
    std::vector<std::string> diagnosticCodes();

    /// The overlay's state and detail lines.
    std::string stateText();
    std::string detailText();

    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(hostStart);
    std::shared_ptr<FakeApplicationAudioSource> applications = std::make_shared<FakeApplicationAudioSource>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<DesignedMicrophones> microphones = std::make_shared<DesignedMicrophones>();
    std::shared_ptr<ManualTimeouts> timeouts = std::make_shared<ManualTimeouts>();
    // Before the captures: their queued work finishes before the worker goes.
    std::unique_ptr<AudioHardwareWorker> hardware;
    platform::fs::TemporaryDirectory storage{"corvane-meeting"};
    platform::env::ScopedEnv models{"CORVANE_MODELS", std::nullopt};
    testsupport::ScriptedLanguageRecognizer recognizer;
    std::shared_ptr<SpeechProcessor> speech;
    OverlayHarness overlayHarness;
    MemorySettings settings;
    testsupport::EventCapture capturedEvents;
    std::shared_ptr<AppController> controller;
    std::vector<std::shared_ptr<Capture>> captures;
    std::vector<std::shared_ptr<MeetingWorker>> workers;
    /// What the desktop reports as frontmost.
    std::optional<platform::desktop::RunningApplication> frontmost =
        platform::desktop::RunningApplication{meetingPid, "com.example.meet", "Meet"};

private:
    std::vector<nlohmann::json> events_;
};

}  // namespace corvane::testing
