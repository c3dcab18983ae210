// The microphones against a private PulseAudio daemon: the snapshot of its sources, recording speech played into
// its null sink through the remapped source "mic", and the removal of that source.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/MicrophoneInput.hpp"
#include "CorvaneRecorder/capture/Microphones.hpp"
#include "Platform/desktop/PulseAudio.hpp"
#include "Platform/system/Clock.hpp"
#include "tests/support/capture/ManualLoop.hpp"
#include "tests/support/pulse/PulseDaemon.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::desktop::PulseAudio;
using testing::PulseDaemon;

std::optional<MicrophoneDevice> find(const MicrophoneSnapshot& snapshot, const std::string& uid) {
    for (const auto& d : snapshot.devices)
        if (d.uid == uid) return d;
    return std::nullopt;
}

double hostNow() { return platform::systemClock().monotonicSeconds(); }

// The sound server's sessions, noting for every buffer the session time of its end and the wall time since the
// epoch when the server's thread handed it over. With `stall`, the server's thread is held that long once it has
// handed over the first buffer, as on a loaded machine: the audio of that time waits in the stream meanwhile.
class TimingBackend final : public MicrophoneBackend {
public:
    explicit TimingBackend(double epoch, std::chrono::milliseconds stall = {}) : epoch_(epoch), stall_(stall) {}
    std::unique_ptr<Session> open(const MicrophoneDevice& device, Callbacks callbacks) override {
        auto forward = std::move(callbacks.samples);
        callbacks.samples = [this, forward](std::shared_ptr<platform::audio::SampleBuffer> buffer) {
            const double rate = buffer->formatDescription()->streamDescription->sampleRate;
            const double end = buffer->presentationTimeStamp().seconds() +
                               static_cast<double>(buffer->sampleCount()) / rate - epoch_;
            const double lag = hostNow() - epoch_ - end;
            forward(std::move(buffer));
            // Noted once forwarded, so a drain after reading lastEnd() finds this buffer in the samples queue.
            {
                std::lock_guard guard(mutex_);
                lags_.push_back(lag);
                lastEnd_ = end;
            }
            handedOver_.notify_all();
            if (stall_.count() > 0 && !stalled_.exchange(true)) std::this_thread::sleep_for(stall_);
        };
        return MicrophoneBackend::pulseAudio()->open(device, std::move(callbacks));
    }
    std::shared_ptr<const SynchronisationClock> clock() const override { return SynchronisationClock::host(); }
    std::vector<double> lags() {
        std::lock_guard guard(mutex_);
        return lags_;
    }
    double lastEnd() {
        std::lock_guard guard(mutex_);
        return lastEnd_;
    }
    /// Waits until the server has handed over a buffer ending at `sessionTime` or later; false after `limit`.
    bool waitForEnd(double sessionTime, std::chrono::seconds limit) {
        std::unique_lock guard(mutex_);
        return handedOver_.wait_for(guard, limit, [&] { return lastEnd_ >= sessionTime; });
    }

private:
    double epoch_;
    std::chrono::milliseconds stall_;
    std::atomic<bool> stalled_{false};
    std::mutex mutex_;
    std::condition_variable handedOver_;
    std::vector<double> lags_;
    double lastEnd_ = 0;
};

MicrophoneInput::Options emittingTo(std::function<void(const nlohmann::json&)> emit) {
    MicrophoneInput::Options options;
    options.emit = std::move(emit);
    return options;
}

class MicrophonePulse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        daemon_ = PulseDaemon::start(&why).release();
        if (!daemon_) whyNot_ = why;
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        if (!daemon_) GTEST_SKIP() << "no private PulseAudio daemon: " << whyNot_;
    }

    static PulseDaemon* daemon_;
    static std::string whyNot_;
};
PulseDaemon* MicrophonePulse::daemon_ = nullptr;
std::string MicrophonePulse::whyNot_;

// Runs first, before anything has connected to the daemon.
TEST_F(MicrophonePulse, UnreachableOrSilentServerGivesNothingAndNeverHangs) {
    const std::string real = daemon_->server();
    const auto folder = daemon_->folder() / "silent";
    std::filesystem::create_directories(folder);

    // No server at all.
    setenv("PULSE_SERVER", ("unix:" + (folder / "none").string()).c_str(), 1);
    EXPECT_EQ(MicrophoneSnapshot::read(), MicrophoneSnapshot{});
    auto input = MicrophoneInput::make({1, "mic", "Mic"}, std::make_shared<RollingAudio>(true), hostNow(),
                                       emittingTo([](const nlohmann::json&) {}));
    EXPECT_THROW(input->start(), platform::Error);
    input->stop();

    // A server that accepts the connection and never answers.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "silent.sock").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(PulseAudio::shared().listSources(0.3));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    close(listener);

    setenv("PULSE_SERVER", real.c_str(), 1);
    EXPECT_TRUE(find(MicrophoneSnapshot::read(), "mic"));  // reconnects to the real server
}

TEST_F(MicrophonePulse, SnapshotListsTheMicAndNoMonitorSource) {
    const auto snapshot = MicrophoneSnapshot::read();
    const auto mic = find(snapshot, "mic");
    ASSERT_TRUE(mic) << daemon_->log();
    EXPECT_FALSE(mic->name.empty());
    EXPECT_FALSE(find(snapshot, "micsink.monitor"));
    EXPECT_EQ(snapshot.devices.size(), 1u);
    EXPECT_EQ(snapshot.defaultID, mic->id);  // the daemon's default source
}

TEST_F(MicrophonePulse, RecordsSpeechIntoTheRollingBufferOnTheSessionClock) {
    const auto speech = daemon_->folder() / "speech.wav";
    ASSERT_TRUE(testing::runProgram({"espeak-ng", "-w", speech.string(), "Hello from the private sound server."}, {}))
        << "espeak-ng could not write speech";

    const auto mic = find(MicrophoneSnapshot::read(), "mic");
    ASSERT_TRUE(mic);
    auto audio = std::make_shared<RollingAudio>(true);
    const double epoch = hostNow();
    std::vector<nlohmann::json> events;
    std::mutex eventsMutex;
    auto backend = std::make_shared<TimingBackend>(epoch, 1000ms);
    auto options = emittingTo([&](const nlohmann::json& e) {
        std::lock_guard guard(eventsMutex);
        events.push_back(e);
    });
    options.backend = backend;
    auto input = MicrophoneInput::make(*mic, audio, epoch, options);
    input->start();
    input->install();
    EXPECT_TRUE(input->sessionRunning());

    // The recording reaches the present before the speech starts, so silence precedes it.
    ASSERT_TRUE(backend->waitForEnd(hostNow() - epoch, 60s)) << "the server handed over no audio";
    const double playedAt = hostNow() - epoch;
    const pid_t player = daemon_->play(speech);
    ASSERT_GT(player, 0);
    EXPECT_EQ(PulseDaemon::wait(player), 0);
    const double playerEnded = hostNow() - epoch;
    // The player has drained its stream: once the recording reaches this moment it holds the whole speech.
    ASSERT_TRUE(backend->waitForEnd(playerEnded, 60s)) << "the server stopped handing over audio";
    const double handedOver = backend->lastEnd();
    input->drainSamples();  // the samples queue catches up with what the server handed over
    input->stop();
    EXPECT_FALSE(input->fault().value());
    EXPECT_TRUE(events.empty());

    // Gather every sample with its session time.
    std::vector<float> samples;
    std::int64_t first = -1;
    while (auto window = audio->take(true)) {
        if (first < 0) first = window->start;
        ASSERT_EQ(window->start, first + static_cast<std::int64_t>(samples.size())) << "the run has a gap";
        samples.insert(samples.end(), window->samples.begin(), window->samples.end());
    }
    ASSERT_GE(first, 0);
    const double end = static_cast<double>(first + static_cast<std::int64_t>(samples.size())) / 16000;
    // Session times follow the wall time since the epoch: a buffer's end is never ahead of the moment the server
    // handed it over (not even for the audio that waited while the server's thread was held), and typically behind
    // it by the server's latency only.
    std::vector<double> lags = backend->lags();
    ASSERT_FALSE(lags.empty());
    std::sort(lags.begin(), lags.end());
    EXPECT_GE(lags.front(), -0.15) << "lowest lags " << lags[0] << " " << lags[std::min<std::size_t>(1, lags.size() - 1)]
                                   << " of " << lags.size();
    EXPECT_LT(lags[lags.size() / 2], 0.5);
    // And the rolling buffer holds the audio at those times: at least as far as what was handed over before the
    // queue caught up, and no further than the last buffer.
    EXPECT_GE(end, handedOver - 0.002);
    EXPECT_LE(end, backend->lastEnd() + 0.002);

    std::size_t onset = samples.size();
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 0.02f) {
            onset = i;
            break;
        }
    ASSERT_LT(onset, samples.size()) << "only silence was recorded";
    const double onsetTime = static_cast<double>(first + static_cast<std::int64_t>(onset)) / 16000;
    EXPECT_GT(onsetTime, playedAt - 0.1);
    // Before the player ended, its drained speech lasting seconds: the player's start-up, however slow, is not
    // part of the bound.
    EXPECT_LT(onsetTime, playerEnded);
    double energy = 0;
    for (float s : samples) energy += double(s) * s;
    EXPECT_GT(std::sqrt(energy / static_cast<double>(samples.size())), 0.005);
}

// Runs last: it removes the source.
TEST_F(MicrophonePulse, RemovingTheSourcePublishesASnapshotWithoutItAndFaultsTheInput) {
    auto loop = std::make_shared<testing::ManualLoop>();
    auto monitor = MicrophoneMonitor::make({loop, nullptr, nullptr});
    std::vector<MicrophoneSnapshot> published;
    monitor->refresh = [&](const MicrophoneSnapshot& s) { published.push_back(s); };
    auto settle = [&] {
        std::promise<void> done;
        auto finished = done.get_future();
        monitor->discovery().cleanup([&done] { done.set_value(); });
        finished.wait();
        loop->drain();
    };
    monitor->start();
    settle();
    ASSERT_EQ(published.size(), 1u);
    const auto mic = find(published[0], "mic");
    ASSERT_TRUE(mic);

    std::vector<std::string> codes;
    std::mutex codesMutex;
    auto audio = std::make_shared<RollingAudio>(true);
    auto input = MicrophoneInput::make(*mic, audio, hostNow(), emittingTo([&](const nlohmann::json& e) {
        std::lock_guard guard(codesMutex);
        codes.push_back(e.at("code").get<std::string>());
    }));
    input->start();
    input->install();

    const auto module = daemon_->moduleIndex("module-remap-source");
    ASSERT_TRUE(module);
    ASSERT_TRUE(daemon_->pactl({"unload-module", std::to_string(*module)}));

    // The change notification arrives from the server thread; the debounced poll follows 0.75 s (loop time) later.
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // generous: a loaded machine is slow to notice
    while (std::chrono::steady_clock::now() < deadline &&
           (published.size() < 2 || find(published.back(), "mic") || !input->fault().value())) {
        std::this_thread::sleep_for(20ms);
        loop->advance(0.25, settle);
    }
    ASSERT_GE(published.size(), 2u);
    EXPECT_FALSE(find(published.back(), "mic"));
    EXPECT_TRUE(input->fault().value());
    input->drainSamples();  // the fault is set before its event is emitted on the samples queue
    {
        std::lock_guard guard(codesMutex);
        EXPECT_EQ(codes, (std::vector<std::string>{"microphone-session-error"}));
    }
    input->stop();
    daemon_->pactl({"load-module", "module-remap-source", "source_name=mic", "master=micsink.monitor"});
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Runs after the others: it replaces the suite's daemon.
TEST_F(MicrophonePulse, ReconnectsAndKeepsSubscriptionsWhenTheServerRestarts) {
    std::atomic<int> sourceEvents = 0, serverEvents = 0;
    auto sources = PulseAudio::shared().subscribe(PulseAudio::Event::sources, [&] { ++sourceEvents; });
    auto server = PulseAudio::shared().subscribe(PulseAudio::Event::server, [&] { ++serverEvents; });
    ASSERT_TRUE(find(MicrophoneSnapshot::read(), "mic"));

    delete daemon_;  // the server goes away: subscribers hear of it
    daemon_ = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (serverEvents == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(serverEvents, 1);
    EXPECT_EQ(MicrophoneSnapshot::read(), MicrophoneSnapshot{});

    std::string why;
    daemon_ = PulseDaemon::start(&why).release();
    ASSERT_TRUE(daemon_) << why;
    std::optional<MicrophoneDevice> mic;
    for (int attempt = 0; attempt < 5 && !mic; ++attempt) mic = find(MicrophoneSnapshot::read(), "mic");
    EXPECT_TRUE(mic);

    // Events flow again on the new connection without subscribing anew.
    const int before = sourceEvents;
    ASSERT_TRUE(daemon_->pactl({"load-module", "module-null-sink", "sink_name=second"}));
    const auto again = std::chrono::steady_clock::now() + 5s;
    while (sourceEvents == before && std::chrono::steady_clock::now() < again) std::this_thread::sleep_for(10ms);
    EXPECT_GT(sourceEvents, before);  // the new sink's monitor source
}

}  // namespace
}  // namespace corvane
