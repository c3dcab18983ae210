#pragma once
// One meeting's audio capture: the meeting application's audio into `remote` and the microphone into `mic`, both
// 16 kHz mono float stamped with session time (host-clock seconds since `epoch`). The application audio is
// reconnected on a doubling schedule (5, 10, 20, 40, 60, 60 ... s); the microphone follows the preferred device and
// the system default through `MicrophoneRouting`, every device call running on the microphone hardware worker under
// a 5 s time-out. Steps are reported to the host as "capture-diagnostic" events and to the controller through the
// three text callbacks.
//
// Threads: `start`, `stop`, `refreshMicrophone` and everything that touches `stream`, the retry state, the stop
// flag, the time-out state and `epoch`'s writes run on the main thread, as continuations over the injected
// `MainLoop`; the fields under "Hardware worker" (`microphone_` through `interrupted_`) only on the hardware
// worker's queue; application samples on the serial queue
// "corvane.remote". The buffers guard themselves; sealing them is what stops every kind of work.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"
#include "CorvaneRecorder/capture/MicrophoneInput.hpp"
#include "CorvaneRecorder/capture/Microphones.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/host/MainLoop.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/desktop/ApplicationAudio.hpp"
#include "Platform/desktop/RunningApplication.hpp"
#include "Platform/system/Clock.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"

namespace corvane {

/// The permissions capture asks about.
class CapturePermissions {
public:
    virtual ~CapturePermissions() = default;
    /// Asks for microphone access; `answer` runs once, on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
    /// The screen-capture preflight: never prompts. Main thread.
    virtual bool screenCaptureAllowed() = 0;

    /// The desktop's: the sound server grants every local client its microphones, so access is always given;
    /// screen capture is allowed when an X display can be opened.
    static std::shared_ptr<CapturePermissions> system();
};

class Capture : public std::enable_shared_from_this<Capture> {
public:
    static constexpr const char* conversionFailed = "Application audio conversion failed. Capture stopped.";
    static constexpr double hardwareTimeout = 5.0;
    static constexpr double firstRetryDelay = 5.0;
    static constexpr double longestRetryDelay = 60.0;
    /// Microphone audio counts as still arriving when its last callback lies less than this far back.
    static constexpr double audioRecentWithin = 3.0;
    /// Application-audio buffers: at most this many frames each (the server sends about 20 ms at a time).
    static constexpr std::int64_t maximumRemoteFrames = 160000;

    /// What the capture reaches outside itself. Absent members take the application's: its main loop, the sound
    /// server's applications, the desktop's permissions, the system clock as host clock and uptime, the process-wide
    /// microphone hardware worker, `MicrophoneSnapshot::read`, the preference saved in the standard settings,
    /// `corvane::emit`, and this process's id.
    struct Environment {
        std::shared_ptr<MainLoop> mainLoop;
        std::shared_ptr<platform::desktop::ApplicationAudioSource> applications;
        std::shared_ptr<CapturePermissions> permissions;
        std::shared_ptr<const platform::Clock> hostClock;
        std::shared_ptr<const platform::Clock> uptime;
        AudioHardwareWorker* hardware = nullptr;  // must outlive the capture's queued work
        std::function<MicrophoneSnapshot()> readSnapshot;
        std::shared_ptr<MicrophoneBackend> microphoneBackend;
        std::optional<MicrophonePreference> preference;
        std::function<void(const nlohmann::json&)> emit;
        std::optional<pid_t> ownProcess;
    };

    using Completion = std::function<void(std::exception_ptr)>;

    /// The buffers, the preference and the epoch (host clock now).
    static std::shared_ptr<Capture> make(std::optional<platform::desktop::RunningApplication> target,
                                         bool microphoneOnly, Environment environment);
    static std::shared_ptr<Capture> make(std::optional<platform::desktop::RunningApplication> target,
                                         bool microphoneOnly);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    /// Main thread. Asks for microphone access, prepares the application stream, opens the microphone and connects
    /// the stream. `completion` (main thread, once) gets null when the microphone runs, with or without application
    /// audio; `CorvaneError::unavailable` when the microphone cannot be used; `platform::CancellationError` when
    /// `stop()` sealed the buffers meanwhile.
    void start(Completion completion);
    /// Main thread; never fails. Seals both buffers before it returns, queues the microphone clean-up on the
    /// hardware worker without waiting for it, stops the stream and waits for the queued application samples; then
    /// `done` runs (main thread). A second call completes at once.
    void stop(std::function<void()> done = {});
    /// Main thread: re-evaluates the microphone against a new device snapshot.
    void refreshMicrophone(const MicrophoneSnapshot& snapshot);

    const std::shared_ptr<RollingAudio> mic;
    const std::shared_ptr<RollingAudio> remote;
    /// Host-clock seconds of session time 0.
    double epoch() const { return epoch_.load(); }
    const std::optional<platform::desktop::RunningApplication>& target() const { return target_; }
    bool microphoneOnly() const { return microphoneOnly_; }

    /// Set right after construction, before `start`; each may be called on any thread.
    std::function<void(const std::string&)> microphoneStatus = [](const std::string&) {};
    std::function<void(const std::string&)> report = [](const std::string&) {};
    std::function<void(const std::string&)> failed = [](const std::string&) {};

    // Read-outs of main-thread state, for the controller and tests (main thread).
    bool streamRunning() const { return stream_ != nullptr; }
    bool stopRequested() const { return stopRequested_; }
    bool applicationRetrying() const { return applicationRetrying_; }
    double applicationRetryDelay() const { return applicationRetryDelay_; }
    bool hardwareTimedOut() const { return hardwareTimedOut_; }
    // Device operations (also used by the core checks).
    /// Main thread. Runs `operation` on the microphone hardware worker within `timeout`; `completion` (main thread,
    /// once) gets its value, or nothing when the time-out passed first or the worker was still busy; false at once
    /// after a stop or while an earlier microphone operation of this capture is pending.
    void prepareMicrophone(double timeout, std::function<bool()> operation,
                           std::function<void(std::optional<bool>)> completion);

    /// Waits until the application samples queued so far have been handled (tests).
    void drainRemoteSamples();
    /// Waits until the hardware worker is free and the current microphone's queued samples have been handled
    /// (tests).
    void drainMicrophoneSamples();

private:
    Capture(std::optional<platform::desktop::RunningApplication> target, bool microphoneOnly, Environment environment);

    // A stream and its number: stop notifications name the stream by number, so one for a stream that is no longer
    // current is recognised.
    struct StreamHandle {
        std::shared_ptr<platform::desktop::ApplicationAudioStream> platform;
        std::uint64_t serial = 0;
    };
    using Stream = std::shared_ptr<StreamHandle>;
    using StreamCompletion = std::function<void(Stream, std::exception_ptr)>;

    // Main thread.
    void later(std::function<void()> work) { env_.mainLoop->post(std::move(work)); }
    void startAfterAccess(Completion completion, bool granted);
    void startAfterStream(Completion completion, Stream stream, std::exception_ptr error);
    void startAfterMicrophone(Completion completion, Stream stream, std::optional<bool> answer);
    void makeApplicationStream(StreamCompletion completion);
    void connectApplicationAudio(Stream stream, bool reconnect, std::function<void(bool)> completion);
    void scheduleApplicationAudioRetry();
    void retryApplicationAudio();
    void reportHardwareTimeout();
    void streamStopped(std::uint64_t serial);
    void emitDiagnostic(const char* code, bool withScreenAllowed);

    // "corvane.remote".
    void streamOutput(const std::shared_ptr<platform::audio::SampleBuffer>& sampleBuffer);

    // Hardware worker.
    void updateMicrophone(const MicrophoneSnapshot& snapshot);
    void openMicrophone(const MicrophoneDevice& device);
    void installMicrophone(const std::shared_ptr<MicrophoneInput>& input);
    void closeMicrophone();

    Environment env_;
    std::atomic<double> epoch_{0};
    const std::optional<platform::desktop::RunningApplication> target_;
    const bool microphoneOnly_;
    const MicrophonePreference preference_;
    const platform::desktop::ApplicationAudioConfiguration configuration_;
    const sonavex::AudioConverter remoteConverter_;
    // Shared with the stream's callbacks, so that the server's thread never holds (or destroys) the capture.
    const std::shared_ptr<platform::SerialExecutor> remoteQueue_;

    // Main thread.
    Stream stream_;
    std::uint64_t streamsMade_ = 0;
    bool stopRequested_ = false;
    double applicationRetryDelay_ = firstRetryDelay;
    bool applicationRetrying_ = false;
    std::unique_ptr<MainLoop::Timer> retryTimer_;
    bool hardwareTimedOut_ = false;
    std::optional<bool> timeoutHadAudio_;
    bool microphoneStarted_ = false;
    bool microphoneWorkSubmitted_ = false;

    // Hardware worker.
    std::shared_ptr<MicrophoneInput> microphone_;
    std::shared_ptr<MicrophoneInput> pendingMicrophone_;
    std::optional<MicrophoneDevice> activeMicrophone_;
    MicrophoneRouting routing_;
    bool announcedFallback_ = false;
    bool interrupted_ = false;
};

}  // namespace corvane
