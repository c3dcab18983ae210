// The meeting capture against a private PulseAudio daemon: the fake meeting application plays speech into the null
// sink "meeting", `paplay` plays other speech into "micsink" (whose monitor the source "mic" remaps). Only the main
// loop is manual, so the application-audio retry fires when the test says, not after 5 s.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/Capture.hpp"
#include "Platform/desktop/ApplicationAudio.hpp"
#include "Platform/desktop/PulseAudio.hpp"
#include "Platform/system/Clock.hpp"
#include "tests/support/capture/CaptureFakes.hpp"
#include "tests/support/capture/ManualLoop.hpp"
#include "tests/support/pulse/PulseDaemon.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::desktop::PulseAudio;
using platform::desktop::RunningApplication;
using testing::FakePermissions;
using testing::ManualLoop;
using testing::PulseDaemon;

// Application id passed to the fake meeting application with `--id` and given to the capture's
// target, so a restarted instance (a new process) still matches by it.
constexpr const char* fakeBundle = "com.example.fake-meeting";

// A child process we started, killed by its id when it goes.
class Child {
public:
    // posix_spawnp searches PATH for args[0]; the pointer array points into the caller's strings
    // and only has to live for this call. On failure pid_ is -1, which makes kill() and the
    // destructor do nothing.
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    // Killing in the destructor means a test that returns early through a failed ASSERT still
    // leaves no player running.
    ~Child() { kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // SIGKILL, then reap the child so no zombie is left; waitpid is retried while a signal
    // interrupts it. Resetting pid_ makes a second call (an explicit kill, then the destructor) a
    // no-op.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Polls in real time every 20 ms; returns false only once the deadline has passed with the
// condition still false.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// True once the server lists a sink input from this process among the shareable applications; an
// unreadable list counts as false, so waitFor simply keeps polling.
bool playsIntoServer(pid_t pid) {
    const auto inputs = PulseAudio::shared().listSinkInputs(2.0);
    if (!inputs) return false;
    for (const auto& app : platform::desktop::shareableApplications(*inputs))
        if (app.processIdentifier == pid) return true;
    return false;
}

// Seconds of audio in 100 ms frames whose RMS is above a whisper, and the session time of the first such frame.
struct Loudness {
    // Counted in steps of 0.1, one per loud 100 ms frame.
    double seconds = 0;
    // Session seconds of the earliest loud frame; empty when no frame was loud.
    std::optional<double> first;
};

// Consumes the buffer: take(true) is called until it yields nothing. Each window is cut into
// 1600-sample frames (100 ms at 16000 Hz), and a trailing partial frame is ignored. A frame counts
// when its RMS is above 1e-3. Its time is the window's start sample plus the offset, over 16000;
// for example, start 32000 and offset 1600 give 2.1 s.
Loudness loudness(RollingAudio& audio) {
    Loudness result;
    while (auto window = audio.take(true)) {
        const std::size_t frame = 1600;
        for (std::size_t i = 0; i + frame <= window->samples.size(); i += frame) {
            double energy = 0;
            for (std::size_t j = i; j < i + frame; ++j) energy += double(window->samples[j]) * window->samples[j];
            if (std::sqrt(energy / frame) > 1e-3) {
                result.seconds += 0.1;
                const double at = double(window->start + std::int64_t(i)) / 16000.0;
                if (!result.first || at < *result.first) result.first = at;
            }
        }
    }
    return result;
}

class CapturePulse : public ::testing::Test {
protected:
    // One daemon serves the whole suite. Any missing piece is stored in skipReason_ instead of
    // failing, so each test skips in SetUp. release() hands ownership to the raw static pointer,
    // which TearDownTestSuite deletes.
    static void SetUpTestSuite() {
        std::string why;
        daemon_ = PulseDaemon::start(&why).release();
        if (!daemon_) {
            skipReason_ = "no private PulseAudio daemon: " + why;
            return;
        }
        // The null sink "meeting" is the device the fake meeting application plays into, via
        // `--device meeting`.
        if (!daemon_->pactl({"load-module", "module-null-sink", "sink_name=meeting"})) {
            skipReason_ = "the null sink \"meeting\" could not be loaded: " + daemon_->log();
            return;
        }
        folder_ = daemon_->folder() / "speech";
        fs::create_directories(folder_);
        // Both speech files must be written; the && skips the second run when the first fails.
        const bool spoken =
            testing::runProgram({"espeak-ng", "-w", (folder_ / "meeting.wav").string(),
                                 "the quarterly planning meeting covers the budget the hiring plan and the roadmap "
                                 "for the next release of the product"},
                                {}) &&
            testing::runProgram({"espeak-ng", "-w", (folder_ / "mic.wav").string(),
                                 "thank you all for joining today I would like to start with a short summary of what "
                                 "we shipped last month and then walk through the open questions about the launch "
                                 "schedule the vendor contracts and the support rotation for the holidays"},
                                {});
        if (!spoken) skipReason_ = "espeak-ng could not write speech (is the espeak-ng package installed?)";
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }

    void SetUp() override {
        // Skipping in SetUp means the test body does not run.
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        const char* app = std::getenv("CORVANE_FAKE_MEETING_APP");
        // A failed ASSERT in SetUp fails the test, unlike the suite-level checks, which only skip.
        ASSERT_TRUE(app && fs::exists(app)) << "CORVANE_FAKE_MEETING_APP names no program";
        fakeApp_ = app;
    }

    // The extra options go before the WAV path, which stays the last argument. The wait makes sure
    // the server already lists the child's stream, so the capture finds it at its first lookup.
    std::unique_ptr<Child> launchMeeting(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{fakeApp_, "--device", "meeting", "--name", "Fake Meeting", "--id", fakeBundle,
                                      "--loop"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back((folder_ / "meeting.wav").string());
        auto child = std::make_unique<Child>(argv);
        EXPECT_GT(child->pid(), 0);
        EXPECT_TRUE(waitFor([&] { return playsIntoServer(child->pid()); })) << daemon_->log();
        return child;
    }

    std::shared_ptr<Capture> makeCapture(pid_t meetingPid) {
        Capture::Environment env;
        env.mainLoop = loop;
        // Permissions are faked; the application audio is left to what the capture finds on the
        // PulseAudio server.
        env.permissions = std::make_shared<FakePermissions>();  // no X display is needed here
        env.hardware = &worker;
        env.preference = MicrophonePreference{"mic", "Mic"};
        // Events and failures are pushed under the mutex that emitted() and codesText() also take.
        env.emit = [this](const nlohmann::json& event) {
            std::lock_guard guard(mutex);
            codes.push_back(event.at("code").get<std::string>());
        };
        // false: not a microphone-only meeting, so the application stream is looked up.
        auto capture = Capture::make(RunningApplication{meetingPid, fakeBundle, "Fake Meeting"}, false, env);
        capture->failed = [this](const std::string& text) {
            std::lock_guard guard(mutex);
            failures.push_back(text);
        };
        return capture;
    }

    // The manual loop runs until the start's completion handler has been called; a non-null error
    // fails the test, with the event codes printed.
    void start(const std::shared_ptr<Capture>& capture) {
        bool finished = false;
        std::exception_ptr error;
        capture->start([&](std::exception_ptr e) {
            finished = true;
            error = e;
        });
        ASSERT_TRUE(loop->runUntil([&] { return finished; }));
        ASSERT_EQ(error, nullptr) << codesText();
    }

    void stop(const std::shared_ptr<Capture>& capture) {
        bool done = false;
        capture->stop([&] { done = true; });
        ASSERT_TRUE(loop->runUntil([&] { return done; }));
    }

    bool emitted(const std::string& code) {
        std::lock_guard guard(mutex);
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
    std::string codesText() {
        std::lock_guard guard(mutex);
        std::string text;
        for (const auto& c : codes) text += c + " ";
        return text;
    }

    // Suite-wide state set once by SetUpTestSuite and shared by every test.
    static inline PulseDaemon* daemon_ = nullptr;
    static inline std::string skipReason_;
    static inline fs::path folder_;
    std::string fakeApp_;

    // A fresh manual loop per test, so timers and posted work never cross between tests.
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    AudioHardwareWorker worker{"corvane.microphone-hardware.pulse-test"};
    std::mutex mutex;
    std::vector<std::string> codes, failures;
};

TEST_F(CapturePulse, CapturesTheMeetingApplicationAndTheMicrophone) {
    // The meeting application's stream exists (playing silence) before its speech starts, so that both streams can
    // be started together once the capture runs.
    auto meeting = launchMeeting({"--start-on-signal"});
    auto capture = makeCapture(meeting->pid());
    start(capture);
    EXPECT_TRUE(emitted("application-audio-connected")) << codesText();
    ASSERT_TRUE(loop->runUntil([&] { return capture->remote->buffered() > 0 && capture->mic->buffered() > 0; }))
        << "no audio arrives: " << codesText();

    // Session time at the moment speech is triggered. Loudness.first is measured from the same
    // epoch, so the two can be compared directly.
    const double played = platform::systemClock().monotonicSeconds() - capture->epoch();
    // SIGUSR1 starts the speech that `--start-on-signal` held back; paplay then plays the other
    // speech into "micsink" at about the same moment.
    ASSERT_EQ(::kill(meeting->pid(), SIGUSR1), 0);
    Child paplay({"paplay", "--device=micsink", (folder_ / "mic.wav").string()});
    ASSERT_GT(paplay.pid(), 0);
    // The condition is never true, so this runs the loop for the full 6000 ms.
    loop->runUntil([] { return false; }, std::chrono::milliseconds(6000));
    // A loaded machine may convert behind real time; what was captured by now counts.
    capture->drainRemoteSamples();
    capture->drainMicrophoneSamples();
    stop(capture);

    {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(failures.empty());
    }
    const Loudness remote = loudness(*capture->remote);
    const Loudness mic = loudness(*capture->mic);
    // At least 4 s of each speech must have been captured; both are spoken well beyond that within
    // the 6 s window.
    EXPECT_GE(remote.seconds, 4.0);
    EXPECT_GE(mic.seconds, 4.0);
    ASSERT_TRUE(remote.first && mic.first);
    // Both first loud frames must lie within 0.5 s of the trigger, which checks that samples are
    // placed at session time.
    EXPECT_NEAR(*remote.first, played, 0.5);
    EXPECT_NEAR(*mic.first, played, 0.5);
}

TEST_F(CapturePulse, ReconnectsToARestartedMeetingApplication) {
    auto meeting = launchMeeting();
    auto capture = makeCapture(meeting->pid());
    start(capture);
    ASSERT_TRUE(emitted("application-audio-connected")) << codesText();

    // Killing the only instance ends its stream; the capture should report the stop and schedule a
    // retry.
    meeting->kill();
    ASSERT_TRUE(loop->runUntil([&] { return emitted("application-audio-stopped"); })) << codesText();
    EXPECT_FALSE(capture->streamRunning());
    // Exactly one timer is pending: the application-audio retry, which the manual loop holds until
    // fired.
    EXPECT_EQ(loop->pendingTimers(), 1u);

    // A new instance (another process, the same application id) is found by the next retry.
    auto restarted = launchMeeting();
    // Fires the retry now instead of after its delay; the restarted process is found again by the
    // application id.
    ASSERT_TRUE(loop->fireNextTimer());
    ASSERT_TRUE(loop->runUntil([&] { return emitted("application-audio-reconnected"); })) << codesText();
    EXPECT_TRUE(capture->streamRunning());

    // Its audio arrives: half a second more than the buffer held at the reconnection.
    capture->drainRemoteSamples();
    const auto before = capture->remote->buffered();
    // 8000 samples is half a second at 16 kHz. The buffer is drained first, so the baseline
    // includes everything captured up to the reconnection.
    EXPECT_TRUE(loop->runUntil([&] { return capture->remote->buffered() > before + 8000; }))
        << "the new instance's audio does not arrive; " << capture->remote->failure().value_or("no buffer failure");
    stop(capture);
}

}  // namespace
}  // namespace corvane
