// The meeting capture against in-process fakes: the application-audio source, the permissions, the microphones, a
// manual main loop, a manual clock (host clock and uptime) and manual hardware time-outs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/Capture.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Error.hpp"
#include "tests/support/capture/CaptureFakes.hpp"
#include "tests/support/capture/ManualLoop.hpp"
#include "tests/support/capture/ManualTimeouts.hpp"

namespace corvane {
namespace {

using platform::desktop::RunningApplication;
using platform::desktop::ShareableApplication;
using testing::FakeApplicationAudioSource;
using testing::FakeApplicationStream;
using testing::FakeMicrophones;
using testing::FakePermissions;
using testing::ManualLoop;
using testing::ManualTimeouts;
using testing::toneBuffer;
using StartResult = FakeApplicationStream::StartResult;

// Process id that the default fake source lists for the meeting application.
constexpr pid_t meetingPid = 4242;
// Fields are id, uid and name; the preference test replugs a device with a new id but the same
// uid.
const MicrophoneDevice builtIn{1, "builtin", "Built-in Microphone"};
const MicrophoneDevice headset{2, "headset", "Headset"};

// Polls a condition that other threads make true (a worker finishing its queue); never waits long.
bool eventually(const std::function<bool()>& condition) {
    // Sleeps 2 ms between checks and gives up after 20 s of real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Held by shared_ptr, so the start handler can still write into it after begin() has returned.
struct Started {
    bool finished = false;
    std::exception_ptr error;
};

struct CaptureFixture {
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    // One manual clock starting at 1000.0 serves as both host clock and uptime, so microphone
    // timestamps and session time advance together.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1000.0);
    std::shared_ptr<FakeApplicationAudioSource> applications = std::make_shared<FakeApplicationAudioSource>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeMicrophones> microphones = std::make_shared<FakeMicrophones>();
    // Given to the worker, so its hardware time-outs expire only when a test advances them.
    std::shared_ptr<ManualTimeouts> timeouts = std::make_shared<ManualTimeouts>();
    // Declared before the capture, so that the capture's queued work finishes before the worker goes.
    std::unique_ptr<AudioHardwareWorker> worker =
        std::make_unique<AudioHardwareWorker>("corvane.microphone-hardware.test", timeouts);

    // Guards snapshot, events and the text vectors, which the capture's callbacks and readSnapshot
    // may touch from the worker thread.
    mutable std::mutex mutex;
    // Starts with only the built-in microphone listed, and it is the system default.
    MicrophoneSnapshot snapshot{{builtIn}, builtIn.id};
    std::vector<nlohmann::json> events;
    std::vector<std::string> reports, statuses, failures;

    std::shared_ptr<Capture> capture;

    CaptureFixture() {
        // By default the meeting application is playing and is listed under its pid and bundle id.
        applications->setApplications({{meetingPid, "com.example.meet", "Meet"}});
    }

    ~CaptureFixture() {
        // Any hung fake open returns first, so the worker can finish before the clean-up below
        // waits for it.
        microphones->release();
        if (!capture) return;
        if (!capture->stopRequested()) {
            bool done = false;
            capture->stop([&] { done = true; });
            loop->runUntil([&] { return done; });
        }
        // Work the capture's threads still post to the loop (a stop's completion, a start's answer) holds the
        // capture, which holds the loop: left there, the two keep each other. So the hardware worker and the sample
        // queue finish first, then the loop runs what they posted, and nothing else may hold the capture.
        std::promise<void> workerIdle;
        // Blocks until the worker has run everything queued ahead of this clean-up request.
        worker->cleanup([&workerIdle] { workerIdle.set_value(); });
        workerIdle.get_future().wait();
        // Sample work still queued is processed before the loop is drained, so what it posts is
        // run too.
        capture->drainRemoteSamples();
        loop->drain();
        const std::weak_ptr<Capture> released = capture;
        capture = nullptr;
        // Our reference is the last one only if the loop and workers have let go of the capture.
        EXPECT_TRUE(released.expired()) << "the capture outlives its fixture: something it owns holds it";
    }

    void make(std::optional<RunningApplication> target, bool microphoneOnly = false,
              MicrophonePreference preference = {}) {
        Capture::Environment env;
        env.mainLoop = loop;
        env.applications = applications;
        env.permissions = permissions;
        env.hostClock = clock;
        env.uptime = clock;
        env.hardware = worker.get();
        // The capture reads the device list through this, under the fixture's lock, so tests can
        // change it with setSnapshot.
        env.readSnapshot = [this] { return currentSnapshot(); };
        env.microphoneBackend = microphones;
        env.preference = preference;
        env.emit = [this](const nlohmann::json& event) {
            std::lock_guard guard(mutex);
            events.push_back(event);
        };
        // Callbacks are set after make(); each records its text under the mutex.
        capture = Capture::make(std::move(target), microphoneOnly, env);
        capture->report = [this](const std::string& text) { record(reports, text); };
        capture->microphoneStatus = [this](const std::string& text) { record(statuses, text); };
        capture->failed = [this](const std::string& text) { record(failures, text); };
    }

    static RunningApplication meeting(pid_t pid = meetingPid, std::optional<std::string> bundle = "com.example.meet") {
        return RunningApplication{pid, std::move(bundle), "Meet"};
    }

    void record(std::vector<std::string>& into, const std::string& text) {
        std::lock_guard guard(mutex);
        into.push_back(text);
    }
    // Returns a copy taken under the lock, so a test can compare it while callbacks keep
    // appending.
    std::vector<std::string> copy(const std::vector<std::string>& of) const {
        std::lock_guard guard(mutex);
        return of;
    }
    MicrophoneSnapshot currentSnapshot() const {
        std::lock_guard guard(mutex);
        return snapshot;
    }
    void setSnapshot(MicrophoneSnapshot s) {
        std::lock_guard guard(mutex);
        snapshot = std::move(s);
    }
    std::vector<std::string> codes() const {
        std::lock_guard guard(mutex);
        std::vector<std::string> result;
        for (const auto& e : events) result.push_back(e.at("code").get<std::string>());
        return result;
    }
    nlohmann::json lastEvent() const {
        std::lock_guard guard(mutex);
        return events.empty() ? nlohmann::json() : events.back();
    }

    /// Starts without waiting for the answer.
    std::shared_ptr<Started> begin() {
        auto started = std::make_shared<Started>();
        capture->start([started](std::exception_ptr error) {
            EXPECT_FALSE(started->finished) << "start completed twice";
            started->finished = true;
            started->error = error;
        });
        return started;
    }
    /// Starts and runs the loop until the start has answered.
    std::exception_ptr start() {
        auto started = begin();
        EXPECT_TRUE(loop->runUntil([&] { return started->finished; }));
        return started->error;
    }
    void stop() {
        bool done = false;
        capture->stop([&] { done = true; });
        ASSERT_TRUE(loop->runUntil([&] { return done; }));
    }
    /// One refresh, waiting until the worker has answered it.
    void refresh() {
        // postedCount counts work posted to the loop. The refresh goes to the hardware worker, and
        // its answer is posted back; waiting for the count to rise, then draining, also runs
        // whatever that answer posts.
        const auto before = loop->postedCount();
        capture->refreshMicrophone(currentSnapshot());
        // The worker's answer is the one work posted meanwhile.
        ASSERT_TRUE(loop->runUntil([&] { return loop->postedCount() > before; }));
        loop->drain();
    }
    double now() const { return clock->monotonicSeconds(); }
};

// A null pointer is answered false before the platform check sees it.
bool isCancellation(std::exception_ptr error) { return error && platform::isCancellation(error); }

// True only for a CorvaneError of kind unavailable; null, other CorvaneError kinds and any other
// exception give false.
bool isUnavailable(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CorvaneError& e) {
        return e.kind() == CorvaneError::Kind::unavailable;
    } catch (...) {
    }
    return false;
}

// ---- start ----

TEST(Capture, MicrophoneOnlyMeetingNeverTouchesApplicationAudio) {
    CaptureFixture f;
    f.make(CaptureFixture::meeting(), /*microphoneOnly*/ true);
    // A microphone-only start succeeds without ever looking up the application stream.
    ASSERT_EQ(f.start(), nullptr);

    EXPECT_EQ(f.codes(), (std::vector<std::string>{"microphone-only-selected"}));
    EXPECT_FALSE(f.lastEvent().contains("screenAllowed"));
    EXPECT_EQ(f.copy(f.reports), (std::vector<std::string>{"Microphone active. Connecting application audio…",
                                                           "Microphone only. Selected explicitly from the preparation thread."}));
    EXPECT_EQ(f.copy(f.statuses), (std::vector<std::string>{"Connecting · Built-in Microphone"}));
    // Zero lookups and zero streams show that application audio is skipped entirely, not just
    // failed.
    EXPECT_EQ(f.applications->listCalls(), 0);
    EXPECT_TRUE(f.applications->streams().empty());
    EXPECT_EQ(f.loop->pendingTimers(), 0u);

    // The microphone's audio lands in `mic` at session time, and the next refresh sees it arrive.
    f.clock->advance(2.0);
    // The sample is stamped one second after the epoch, so at 16000 Hz the mic window starts at
    // sample 16000.
    ASSERT_TRUE(f.microphones->push("builtin", f.capture->epoch() + 1.0));
    f.refresh();
    EXPECT_EQ(f.copy(f.statuses).back(), "Active · Built-in Microphone");
    f.stop();
    auto window = f.capture->mic->take(true);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start, 16000);
    EXPECT_EQ(f.loop->pendingTimers(), 0u);
}

TEST(Capture, WithoutTargetRunsMicrophoneOnlyWithoutRetries) {
    CaptureFixture f;
    f.make(std::nullopt);
    ASSERT_EQ(f.start(), nullptr);

    EXPECT_EQ(f.codes(), (std::vector<std::string>{"application-audio-no-target"}));
    EXPECT_EQ(f.lastEvent().at("screenAllowed"), true);
    EXPECT_EQ(f.copy(f.reports).front(),
              "Microphone only. No meeting application was selected, so no other app is captured.");
    EXPECT_EQ(f.loop->pendingTimers(), 0u);
    // Ten minutes on the loop clock with no lookup shows that no retry was ever scheduled.
    f.loop->advance(600);
    EXPECT_EQ(f.applications->listCalls(), 0);
    EXPECT_EQ(f.codes().size(), 1u);
}

TEST(Capture, OwnProcessIsRefusedAndItsRetriesFailSilently) {
    CaptureFixture f;
    f.applications->setApplications({{getpid(), "app.corvane.recorder", "Corvane"}});
    f.make(CaptureFixture::meeting(getpid(), "app.corvane.recorder"));
    ASSERT_EQ(f.start(), nullptr);

    EXPECT_EQ(f.codes(), (std::vector<std::string>{"application-audio-unavailable"}));
    EXPECT_EQ(f.lastEvent().at("screenAllowed"), true);
    EXPECT_EQ(f.copy(f.reports).front(),
              "Microphone only for now. Application audio is unavailable; reconnecting automatically. Remote speech "
              "until then may be missing.");
    // 35 s fires the retries at 5, 15 and 35 s; each schedules the next, so the fourth (40 s) is
    // pending, giving four recorded delays.
    f.loop->advance(5 + 10 + 20);
    // Retries keep their back-off but refuse the own process before any lookup, so they stay
    // silent.
    EXPECT_EQ(f.applications->listCalls(), 0) << "our own process is never even looked up";
    EXPECT_TRUE(f.applications->streams().empty());
    EXPECT_EQ(f.codes().size(), 1u);
    EXPECT_EQ(f.loop->singleShotDelays(), (std::vector<double>{5, 10, 20, 40}));
}

TEST(Capture, ScreenCaptureDeniedSaysSoAndNeverRetries) {
    CaptureFixture f;
    f.permissions->screenAllowed = false;
    f.applications->setApplications({});
    f.make(CaptureFixture::meeting());
    ASSERT_EQ(f.start(), nullptr);

    EXPECT_EQ(f.codes(), (std::vector<std::string>{"application-audio-unavailable"}));
    EXPECT_EQ(f.lastEvent().at("screenAllowed"), false);
    EXPECT_EQ(f.copy(f.reports).front(),
              "Microphone only. The X display cannot be opened for capture. Start Corvane in an X11 session, then "
              "restart. No other apps are captured.");
    // No retry is scheduled when screen capture is denied.
    EXPECT_TRUE(f.loop->singleShotDelays().empty());
    f.loop->advance(600);
    // The single lookup is the start's own; the ten minutes add none.
    EXPECT_EQ(f.applications->listCalls(), 1);
}

TEST(Capture, MicrophoneAccessRefused) {
    CaptureFixture f;
    f.permissions->microphoneGranted = false;
    f.make(CaptureFixture::meeting());
    // Refused microphone access fails the start as unavailable, before any device is opened or any
    // application looked up.
    EXPECT_TRUE(isUnavailable(f.start()));
    EXPECT_EQ(f.codes(), (std::vector<std::string>{"microphone-denied"}));
    EXPECT_EQ(f.copy(f.reports), (std::vector<std::string>{
                                     "Microphone denied. Check the sound server's input settings (PulseAudio or "
                                     "PipeWire), then try again."}));
    EXPECT_TRUE(f.microphones->opened().empty());
    EXPECT_EQ(f.applications->listCalls(), 0);
}

TEST(Capture, NoMicrophoneCanBeOpened) {
    CaptureFixture f;
    f.microphones->refuse("builtin");
    f.make(CaptureFixture::meeting());
    // When no microphone opens, the start fails as unavailable and the application stream is never
    // connected.
    EXPECT_TRUE(isUnavailable(f.start()));
    EXPECT_EQ(f.copy(f.reports).back(), "Microphone unavailable. Check your preferred microphone and the system default.");
    EXPECT_EQ(f.copy(f.statuses), (std::vector<std::string>{"Unavailable · reconnecting microphone"}));
    EXPECT_FALSE(f.capture->streamRunning()) << "the stream is connected only once the microphone runs";
}

// ---- the application stream ----

TEST(Capture, ChoosesTheApplicationByProcessThenBundleIdentifier) {
    struct Case {
        const char* name;
        RunningApplication target;
        std::optional<pid_t> chosen;  // none: no stream
    };
    // pid 999 carries the target's bundle, while meetingPid carries another bundle. This separates
    // the process match from the bundle fallback.
    const std::vector<ShareableApplication> listed{{999, "com.example.meet", "Meet (other)"},
                                                   {meetingPid, "com.example.other", "Other"}};
    const std::vector<Case> cases{
        {"same process wins over the bundle", {meetingPid, "com.example.meet", "Meet"}, meetingPid},
        {"a restarted application by bundle", {1234, "com.example.meet", "Meet"}, 999},
        {"no bundle to fall back on", {1234, std::nullopt, "Meet"}, std::nullopt},
        {"neither matches", {1234, "com.example.gone", "Gone"}, std::nullopt},
    };
    // Each case gets its own fixture, so streams and events never carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFixture f;
        f.applications->setApplications(listed);
        f.make(c.target);
        ASSERT_EQ(f.start(), nullptr);
        if (c.chosen) {
            ASSERT_EQ(f.applications->streams().size(), 1u);
            const auto stream = f.applications->lastStream();
            EXPECT_EQ(stream->application.processIdentifier, *c.chosen);
            // The stream is asked for 16 kHz mono and excludes this process's own audio.
            EXPECT_EQ(stream->configuration.sampleRate, 16000u);
            EXPECT_EQ(stream->configuration.channelCount, 1);
            EXPECT_TRUE(stream->configuration.excludesCurrentProcessAudio);
            EXPECT_EQ(f.codes(), (std::vector<std::string>{"application-audio-connected"}));
            EXPECT_EQ(f.copy(f.reports).back(), "Microphone active • Application audio connected");
            EXPECT_TRUE(f.capture->streamRunning());
        } else {
            EXPECT_TRUE(f.applications->streams().empty());
            EXPECT_EQ(f.codes(), (std::vector<std::string>{"application-audio-unavailable"}));
            EXPECT_FALSE(f.capture->streamRunning());
        }
    }
}

TEST(Capture, FirstStartFailsThenRetryReconnectsAndResetsTheDelay) {
    CaptureFixture f;
    // Only the first stream start fails; later starts succeed.
    f.applications->planStarts({StartResult::fail});
    f.make(CaptureFixture::meeting());
    ASSERT_EQ(f.start(), nullptr);

    EXPECT_EQ(f.codes(), (std::vector<std::string>{"application-audio-unavailable"}));
    EXPECT_EQ(f.lastEvent().at("screenAllowed"), true);
    EXPECT_EQ(f.copy(f.reports).back(),
              "Microphone only. Application audio did not start; reconnecting automatically. Remote speech until then "
              "may be missing.");
    EXPECT_FALSE(f.capture->streamRunning());
    // After scheduling the 5 s retry, the next delay would be 10 s.
    EXPECT_EQ(f.capture->applicationRetryDelay(), 10);

    f.loop->advance(4.9);
    // At 4.9 s only the failed first stream exists.
    EXPECT_EQ(f.applications->streams().size(), 1u) << "the retry waits its 5 s";
    f.loop->advance(0.1);
    EXPECT_EQ(f.codes(), (std::vector<std::string>{"application-audio-unavailable", "application-audio-reconnected"}));
    EXPECT_EQ(f.lastEvent().at("screenAllowed"), true);
    EXPECT_EQ(f.copy(f.reports).back(), "Application audio reconnected. Remote speech during the interruption may be missing.");
    EXPECT_TRUE(f.capture->streamRunning());
    // A reconnection resets the back-off, so the next delay is 5 s again.
    EXPECT_EQ(f.capture->applicationRetryDelay(), 5);

    // The next interruption waits 5 s again.
    f.applications->lastStream()->stopWithError();
    f.loop->drain();
    EXPECT_EQ(f.codes().back(), "application-audio-stopped");
    EXPECT_FALSE(f.lastEvent().contains("screenAllowed"));
    EXPECT_EQ(f.copy(f.reports).back(),
              "Application audio stopped. Reconnecting automatically; remote speech until it returns may be missing.");
    // Two 5 s delays: the first retry, and the one scheduled after the reconnected stream stopped.
    EXPECT_EQ(f.loop->singleShotDelays(), (std::vector<double>{5, 5}));
}

TEST(Capture, ConsecutiveFailedRetriesWaitLongerUpToAMinute) {
    CaptureFixture f;
    f.applications->setApplications({});  // the meeting application plays nothing
    f.make(CaptureFixture::meeting());
    ASSERT_EQ(f.start(), nullptr);
    // Six retries with the application still missing. Seven delays are recorded (the start's plus
    // one per fired retry), doubling from 5 s and capped at 60 s.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.loop->fireNextTimer());
    EXPECT_EQ(f.loop->singleShotDelays(), (std::vector<double>{5, 10, 20, 40, 60, 60, 60}));
    // Seven lookups: one at start plus one per fired retry.
    EXPECT_EQ(f.applications->listCalls(), 7);
    EXPECT_EQ(f.codes().size(), 1u) << "failed retries are silent";

    // Once the application plays again, the next retry connects it.
    f.applications->setApplications({{meetingPid, "com.example.meet", "Meet"}});
    ASSERT_TRUE(f.loop->fireNextTimer());
    EXPECT_EQ(f.codes().back(), "application-audio-reconnected");
    // A successful retry schedules no further timer.
    EXPECT_EQ(f.loop->pendingTimers(), 0u);
}

TEST(Capture, StaleStopNotificationsChangeNothing) {
    CaptureFixture f;
    f.make(CaptureFixture::meeting());
    ASSERT_EQ(f.start(), nullptr);
    const auto first = f.applications->lastStream();
    first->stopWithError();
    // The 5 s retry opens a second stream, which becomes the current one.
    f.loop->advance(5);
    ASSERT_EQ(f.codes(), (std::vector<std::string>{"application-audio-connected", "application-audio-stopped",
                                                   "application-audio-reconnected"}));
    const auto second = f.applications->lastStream();
    ASSERT_NE(first, second);

    // A late stop from the first stream must neither stop the capture nor schedule a retry.
    first->stopWithError();  // late, for the stream that is no longer current
    f.loop->drain();
    EXPECT_EQ(f.codes().size(), 3u);
    EXPECT_TRUE(f.capture->streamRunning());
    EXPECT_EQ(f.loop->pendingTimers(), 0u);

    f.stop();
    EXPECT_EQ(second->state(), FakeApplicationStream::State::stopped);
    // Once the capture has stopped, even the current stream's error is ignored.
    second->stopWithError();  // after stop()
    f.loop->drain();
    EXPECT_EQ(f.codes().size(), 3u);
    EXPECT_EQ(f.loop->pendingTimers(), 0u);
}

// ---- application samples ----

TEST(Capture, RemoteSamplesLandAtSessionTimeAndEarlyOnesAtZero) {
    CaptureFixture f;
    f.make(CaptureFixture::meeting());
    ASSERT_EQ(f.start(), nullptr);
    const auto stream = f.applications->lastStream();
    // Stamped 2 s before the epoch. Early audio is clamped to sample 0 rather than dropped.
    stream->deliver(toneBuffer(f.capture->epoch() - 2.0, 1600));
    // Processes the queued sample work before the buffer is checked.
    f.capture->drainRemoteSamples();
    f.stop();
    EXPECT_TRUE(f.copy(f.failures).empty());
    auto window = f.capture->remote->take(true);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start, 0);
    EXPECT_EQ(window->samples.size(), 1600u);
    // The fake tone has amplitude 0.25 at 440 Hz; sample 4 must survive conversion unchanged, to
    // within 1e-6.
    EXPECT_NEAR(window->samples[4], 0.25f * std::sin(2 * M_PI * 440 * 4 / 16000.0), 1e-6);
}

TEST(Capture, BadRemoteBuffersFailTheCaptureAndAppendNothing) {
    using platform::audio::FormatDescription;
    using platform::audio::MediaType;
    using platform::audio::SampleBuffer;
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SampleBuffer>(double epoch)> make;
        // fails marks buffers that must fail the capture; the others must be dropped silently.
        bool fails;  // false: ignored without a word
    };
    // Rebuilds a buffer with another format and frame count, keeping only the first `bytes` bytes
    // and the original timestamp.
    const auto reshaped = [](const std::shared_ptr<SampleBuffer>& b, std::optional<FormatDescription> format,
                             std::int64_t frames, std::size_t bytes) {
        std::vector<std::byte> data(b->data().begin(), b->data().begin() + static_cast<std::ptrdiff_t>(bytes));
        return SampleBuffer::makeAudio(std::move(format), frames, b->presentationTimeStamp(), std::move(data));
    };
    const std::vector<Case> cases{
        {"another rate", [](double e) { return toneBuffer(e + 1, 4800, 48000); }, true},
        {"two channels", [](double e) { return toneBuffer(e + 1, 1600, 16000, 2); }, true},
        {"16-bit samples", [](double e) { return toneBuffer(e + 1, 1600, 16000, 1, false); }, true},
        {"too many frames", [](double e) { return toneBuffer(e + 1, Capture::maximumRemoteFrames + 1); }, true},
        {"bytes short of the frame count",
         [&](double e) {
             auto b = toneBuffer(e + 1, 1600);
             // 1599 * 4 bytes is one frame's worth of bytes short of 1600 frames, at four bytes a
             // frame.
             return reshaped(b, b->formatDescription(), 1600, 1599 * 4);
         },
         true},
        {"no presentation time", [](double) { return toneBuffer(std::nan(""), 1600); }, true},
        {"no format description",
         [&](double e) {
             auto b = toneBuffer(e + 1, 1600);
             return reshaped(b, std::nullopt, 1600, b->data().size());
         },
         false},
        {"video", [&](double e) {
             auto b = toneBuffer(e + 1, 1600);
             return reshaped(b, FormatDescription{MediaType::video, b->formatDescription()->streamDescription},
                             1600, b->data().size());
         },
         false},
        {"no frames", [](double e) { return toneBuffer(e + 1, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFixture f;
        f.make(CaptureFixture::meeting());
        ASSERT_EQ(f.start(), nullptr);
        f.applications->lastStream()->deliver(c.make(f.capture->epoch()));
        f.capture->drainRemoteSamples();
        // A failing buffer reports conversionFailed exactly once.
        EXPECT_EQ(f.copy(f.failures), c.fails ? std::vector<std::string>{Capture::conversionFailed}
                                              : std::vector<std::string>{});
        // Whether it fails or is ignored, nothing is appended, and the remote buffer records no
        // failure of its own.
        EXPECT_EQ(f.capture->remote->buffered(), 0);
        EXPECT_FALSE(f.capture->remote->failure());
    }
}

// ---- the microphone ----

TEST(Capture, PreferredMicrophoneFallsBackAndIsRestoredByUid) {
    CaptureFixture f;
    f.setSnapshot({{builtIn, headset}, builtIn.id});
    // Microphone-only, preferring the headset, which is listed and opened first.
    f.make(CaptureFixture::meeting(), true, MicrophonePreference{"headset", "Headset"});
    ASSERT_EQ(f.start(), nullptr);
    EXPECT_EQ(f.copy(f.statuses), (std::vector<std::string>{"Connecting · Headset"}));
    ASSERT_TRUE(f.microphones->push("headset", f.now()));
    f.refresh();
    EXPECT_EQ(f.copy(f.statuses).back(), "Active · Headset");
    // Only events after the start are compared at the end.
    const std::size_t startEvents = f.codes().size();

    // Unplugged: gone from the list and its session ended.
    f.setSnapshot({{builtIn}, builtIn.id});
    f.refresh();
    EXPECT_EQ(f.copy(f.statuses).back(), "Connecting · Built-in Microphone");
    EXPECT_EQ(f.copy(f.reports).back(),
              "Microphone reconnecting. Speech during the switch may be missing; application audio continues if "
              "connected.");
    ASSERT_TRUE(f.microphones->push("builtin", f.now()));
    f.refresh();
    EXPECT_EQ(f.copy(f.statuses).back(), "System default · Built-in Microphone");

    // Plugged in again with a new id and the same uid: opened beside the default once its back-off is over, swapped
    // in when its feed is ready.
    const MicrophoneDevice replugged{7, "headset", "Headset"};
    f.setSnapshot({{builtIn, replugged}, builtIn.id});
    // 4 s on the clock is still inside the 5 s back-off, so the replugged headset is not opened
    // yet.
    f.clock->advance(4.0);
    ASSERT_TRUE(f.microphones->push("builtin", f.now()));
    f.refresh();
    EXPECT_EQ(f.microphones->opened().size(), 2u) << "not before the 5 s back-off";
    // 5.5 s in total, past the back-off: the headset is opened as a third session beside the
    // running default.
    f.clock->advance(1.5);
    ASSERT_TRUE(f.microphones->push("builtin", f.now()));
    f.refresh();
    ASSERT_EQ(f.microphones->opened().size(), 3u);
    EXPECT_TRUE(f.microphones->running("builtin")) << "the default keeps feeding while the preferred one warms up";
    ASSERT_TRUE(f.microphones->push("headset", f.now()));
    // Two headset pushes 1.2 s apart come before the refresh that stops the built-in microphone.
    f.clock->advance(1.2);
    ASSERT_TRUE(f.microphones->push("headset", f.now()));
    f.refresh();
    EXPECT_FALSE(f.microphones->running("builtin"));
    ASSERT_TRUE(f.microphones->push("headset", f.now()));
    f.refresh();
    EXPECT_EQ(f.copy(f.statuses).back(), "Active · Headset");
    EXPECT_EQ(f.copy(f.reports).back(), "Preferred microphone reconnected.");

    const auto all = f.codes();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(startEvents), all.end()),
              (std::vector<std::string>{"microphone-reconnecting", "microphone-system-fallback",
                                        "microphone-recovered", "microphone-preferred-restored"}));
}

// Blocks a worker until released.
struct Gate {
    // Guards open, so a release that comes before wait() is not missed.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard guard(m);
            open = true;
        }
        cv.notify_all();
    }
    // Returns at once if already released; otherwise blocks until release().
    void wait() {
        std::unique_lock guard(m);
        cv.wait(guard, [&] { return open; });
    }
};

TEST(Capture, WorkerStillHungFromAnEarlierMeetingFailsTheStart) {
    CaptureFixture f;
    auto gate = std::make_shared<Gate>();
    // Declared after the fixture, so it is destroyed first and frees the worker even when an
    // ASSERT returns early.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->release(); }
    } opener{gate};  // destroyed before the fixture, so the worker can finish
    // Occupies the worker with a job that blocks on the gate, so the capture's microphone work
    // finds the worker still hung.
    ASSERT_TRUE(f.worker->submit<bool>(
        5.0,
        [gate] {
            gate->wait();
            return true;
        },
        [](std::optional<bool>) {}));
    f.make(CaptureFixture::meeting());
    // The busy worker fails the start as unavailable, and the application stream is never
    // connected.
    EXPECT_TRUE(isUnavailable(f.start()));
    EXPECT_EQ(f.codes(), (std::vector<std::string>{"microphone-hardware-timeout"}));
    EXPECT_EQ(f.copy(f.statuses), (std::vector<std::string>{"Unavailable · reconnecting automatically"}));
    EXPECT_EQ(f.copy(f.reports).back(),
              "Microphone driver is not responding. Speech may be missing; application audio continues if connected. "
              "Reconnection is automatic.");
    EXPECT_FALSE(f.capture->streamRunning());
    f.stop();
    gate->release();
    EXPECT_TRUE(eventually([&] { return !f.worker->busy(); }));
    // Once released, the worker finishes without any microphone having been opened.
    EXPECT_TRUE(f.microphones->opened().empty());
}

TEST(Capture, HardwareTimeoutReportsFollowWhetherAudioStillArrives) {
    CaptureFixture f;
    f.make(CaptureFixture::meeting(), true, MicrophonePreference{"headset", "Headset"});
    ASSERT_EQ(f.start(), nullptr);  // only the built-in microphone is listed
    ASSERT_TRUE(f.microphones->push("builtin", f.now()));
    f.refresh();
    const std::size_t before = f.codes().size();

    // The preferred device appears and opening it hangs: the refresh times out while audio still flows.
    f.microphones->hangOpens();
    f.setSnapshot({{builtIn, headset}, builtIn.id});
    f.capture->refreshMicrophone(f.currentSnapshot());
    ASSERT_TRUE(f.microphones->waitUntilHanging());
    // The 5 s hardware time-out expires; the built-in microphone's last audio is still recent,
    // hence the "delayed" text.
    f.timeouts->advance(5.0);
    f.loop->runUntil([&] { return f.capture->hardwareTimedOut(); });
    EXPECT_EQ(f.codes().size(), before + 1);
    EXPECT_EQ(f.codes().back(), "microphone-hardware-timeout");
    EXPECT_EQ(f.copy(f.reports).back(),
              "Microphone reconnection is delayed. The current microphone is still receiving audio.");

    // Refused while the worker hangs: no second event; once the audio is old, the no-audio texts.
    const auto reportsBefore = f.copy(f.reports).size();
    // While the worker hangs, refreshes are refused; the same finding adds no report.
    f.capture->refreshMicrophone(f.currentSnapshot());
    f.loop->drain();
    EXPECT_EQ(f.copy(f.reports).size(), reportsBefore) << "same finding, nothing new to say";
    // After 3.5 s more the last audio counts as old, so the no-audio status and report replace the
    // delayed one, still without a new event.
    f.clock->advance(3.5);
    f.capture->refreshMicrophone(f.currentSnapshot());
    f.loop->drain();
    EXPECT_EQ(f.codes().size(), before + 1);
    EXPECT_EQ(f.copy(f.statuses).back(), "Unavailable · reconnecting automatically");
    EXPECT_EQ(f.copy(f.reports).back(),
              "Microphone driver is not responding. Speech may be missing; application audio continues if connected. "
              "Reconnection is automatic.");

    // The hung call returns; the next accepted refresh clears the time-out state.
    f.microphones->release();
    ASSERT_TRUE(eventually([&] { return !f.worker->busy(); }));
    f.loop->drain();
    // The time-out state outlives the hung call returning; only the next accepted refresh clears
    // it.
    EXPECT_TRUE(f.capture->hardwareTimedOut());
    f.refresh();
    EXPECT_FALSE(f.capture->hardwareTimedOut());
}

// ---- stop ----

TEST(Capture, StopReturnsWhileAMicrophoneOperationHangs) {
    CaptureFixture f;
    f.microphones->hangOpens();
    f.make(CaptureFixture::meeting());
    auto started = f.begin();
    ASSERT_TRUE(f.loop->runUntil([&] { return f.microphones->hanging(); }));

    bool stopped = false;
    // stop() seals both buffers at once and completes without waiting for the hung open.
    f.capture->stop([&] { stopped = true; });
    EXPECT_TRUE(f.capture->mic->sealed());
    EXPECT_TRUE(f.capture->remote->sealed());
    ASSERT_TRUE(f.loop->runUntil([&] { return stopped; }));
    // The start has not answered yet; it waits for the hardware time-out.
    EXPECT_FALSE(started->finished);

    bool again = false;
    f.capture->stop([&] { again = true; });
    f.loop->drain();
    EXPECT_TRUE(again) << "a second stop returns at once";

    // Expiring the time-out makes the start answer, with cancellation, since a stop came first.
    f.timeouts->advance(5.0);
    ASSERT_TRUE(f.loop->runUntil([&] { return started->finished; }));
    EXPECT_TRUE(isCancellation(started->error));

    // The hung open returns later; the queued clean-up leaves no microphone running.
    f.microphones->release();
    // The open that returns late is cleaned up by work queued behind it, so no session remains.
    EXPECT_TRUE(eventually([&] { return !f.worker->busy() && f.microphones->runningSessions() == 0; }));
    EXPECT_EQ(f.microphones->runningSessions(), 0);
    EXPECT_FALSE(f.capture->streamRunning());
    EXPECT_TRUE(f.applications->streams().empty() ||
                f.applications->lastStream()->state() != FakeApplicationStream::State::running);
}

TEST(Capture, StartRacingStopThrowsCancellationAndLeavesNoStream) {
    {
        SCOPED_TRACE("stop while the stream starts");
        CaptureFixture f;
        // The stream start is held until completeStart, to race stop against it.
        f.applications->planStarts({StartResult::hold});
        f.make(CaptureFixture::meeting());
        auto started = f.begin();
        ASSERT_TRUE(f.loop->runUntil([&] {
            auto s = f.applications->lastStream();
            return s && s->state() == FakeApplicationStream::State::starting;
        }));
        f.stop();
        // The start completes after stop; the capture must stop that stream, not keep it.
        f.applications->lastStream()->completeStart(true);
        ASSERT_TRUE(f.loop->runUntil([&] { return started->finished; }));
        EXPECT_TRUE(isCancellation(started->error));
        EXPECT_EQ(f.applications->lastStream()->state(), FakeApplicationStream::State::stopped);
        EXPECT_FALSE(f.capture->streamRunning());
        // No events at all: a cancelled start reports nothing.
        EXPECT_TRUE(f.codes().empty());
        EXPECT_EQ(f.loop->pendingTimers(), 0u);
        EXPECT_TRUE(eventually([&] { return f.microphones->runningSessions() == 0; }));
    }
    {
        SCOPED_TRACE("stop before the permission answer is handled");
        CaptureFixture f;
        f.make(CaptureFixture::meeting());
        auto started = f.begin();
        // Stopped before the loop has run the permission answer, so neither a lookup nor an open
        // happens.
        f.capture->stop();
        ASSERT_TRUE(f.loop->runUntil([&] { return started->finished; }));
        EXPECT_TRUE(isCancellation(started->error));
        EXPECT_EQ(f.applications->listCalls(), 0);
        EXPECT_TRUE(f.microphones->opened().empty());
        EXPECT_TRUE(f.copy(f.reports).empty());
    }
}

}  // namespace
}  // namespace corvane
