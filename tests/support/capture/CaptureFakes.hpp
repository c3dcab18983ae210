#pragma once
// In-process stand-ins for what a meeting capture reaches outside itself: the application-audio source and its
// streams, the permissions, and microphones that open, hang, refuse and deliver audio on command. Completions of
// the fakes run at once on the calling thread, except where a test holds them back.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRecorder/capture/Capture.hpp"
#include "CorvaneRecorder/capture/MicrophoneInput.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/desktop/ApplicationAudio.hpp"

namespace corvane::testing {

/// A buffer of a 440 Hz tone, interleaved PCM (float32 or int16), stamped `seconds` of host time.
std::shared_ptr<platform::audio::SampleBuffer> toneBuffer(double seconds, std::int64_t frames = 1600,
                                                          double rate = 16000, std::uint32_t channels = 1,
                                                          bool floatSamples = true, float amplitude = 0.25f);

class FakeApplicationStream final : public platform::desktop::ApplicationAudioStream {
public:
    enum class State { made, starting, running, failedToStart, stopped };
    enum class StartResult { succeed, fail, hold };

    FakeApplicationStream(platform::desktop::ShareableApplication application,
                          platform::desktop::ApplicationAudioConfiguration configuration, Callbacks callbacks,
                          StartResult plan)
        : application(std::move(application)), configuration(configuration), callbacks_(std::move(callbacks)),
          plan_(plan) {}

    void startCapture(std::function<void(std::exception_ptr)> completion) override;
    void stopCapture(std::function<void(std::exception_ptr)> completion) override;

    /// Finishes a start that was held back.
    void completeStart(bool succeed);
    /// Hands a buffer to the capture as the platform would (only while running, unless `evenIfStopped`).
    void deliver(std::shared_ptr<platform::audio::SampleBuffer> buffer, bool evenIfStopped = false);
    /// The platform's stop-with-error notification (sent whatever the state, as a late notification would be).
    void stopWithError();

    State state() const;

    const platform::desktop::ShareableApplication application;
    const platform::desktop::ApplicationAudioConfiguration configuration;

private:
    const Callbacks callbacks_;
    const StartResult plan_;
    mutable std::mutex mutex_;
    State state_ = State::made;
    std::function<void(std::exception_ptr)> heldStart_;
};

class FakeApplicationAudioSource final : public platform::desktop::ApplicationAudioSource {
public:
    void shareableApplications(
        std::function<void(std::vector<platform::desktop::ShareableApplication>, std::exception_ptr)> completion)
        override;
    std::shared_ptr<platform::desktop::ApplicationAudioStream> makeStream(
        const platform::desktop::ShareableApplication& application,
        const platform::desktop::ApplicationAudioConfiguration& configuration,
        platform::desktop::ApplicationAudioStream::Callbacks callbacks) override;

    void setApplications(std::vector<platform::desktop::ShareableApplication> applications);
    /// How the next streams' starts end, in order; once used up, starts succeed.
    void planStarts(std::vector<FakeApplicationStream::StartResult> plan);

    int listCalls() const;
    std::vector<std::shared_ptr<FakeApplicationStream>> streams() const;
    std::shared_ptr<FakeApplicationStream> lastStream() const;

private:
    mutable std::mutex mutex_;
    std::vector<platform::desktop::ShareableApplication> applications_;
    std::deque<FakeApplicationStream::StartResult> plan_;
    std::vector<std::shared_ptr<FakeApplicationStream>> streams_;
    int listCalls_ = 0;
};

class FakePermissions final : public CapturePermissions {
public:
    void requestMicrophoneAccess(std::function<void(bool)> answer) override { answer(microphoneGranted.load()); }
    bool screenCaptureAllowed() override { return screenAllowed.load(); }

    std::atomic<bool> microphoneGranted{true};
    std::atomic<bool> screenAllowed{true};
};

/// Microphones by uid. Opening records the uid, may hang until `release()`, and fails for refused uids.
class FakeMicrophones final : public MicrophoneBackend {
public:
    FakeMicrophones();

    std::unique_ptr<Session> open(const MicrophoneDevice& device, Callbacks callbacks) override;
    std::shared_ptr<const SynchronisationClock> clock() const override;

    void refuse(const std::string& uid, bool refused = true);
    /// Later opens block until `release()`.
    void hangOpens();
    void release();
    /// True once an open is blocked in `hangOpens` mode (waits up to 20 s for one).
    bool waitUntilHanging();
    /// Whether an open is blocked now.
    bool hanging() const;

    /// Delivers one buffer to the newest running session of `uid` and waits until the session has handled it;
    /// false when the uid has no running session.
    bool push(const std::string& uid, double hostSeconds, std::int64_t frames = 1600);
    /// Ends the newest session of `uid` as a device that went away does (not running, runtime error).
    void fail(const std::string& uid);

    std::vector<std::string> opened() const;
    bool running(const std::string& uid) const;
    int runningSessions() const;

private:
    struct SessionState {
        std::string uid;
        Callbacks callbacks;
        std::atomic<bool> running{true};
    };
    class FakeSession;
    class CountingClock;

    std::shared_ptr<SessionState> newest(const std::string& uid) const;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> opened_;
    std::map<std::string, bool> refused_;
    bool hang_ = false;
    bool hanging_ = false;
    std::vector<std::shared_ptr<SessionState>> sessions_;
    std::shared_ptr<CountingClock> clock_;
};

}  // namespace corvane::testing
