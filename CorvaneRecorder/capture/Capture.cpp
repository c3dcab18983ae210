/*
 * Records a meeting from two sources: a microphone that feeds `mic`, and a target application's
 * audio stream that feeds `remote`, both timed against one session epoch. Starting is a chain of
 * steps, each posted back onto the main loop: microphone access, then the application stream, then
 * opening a microphone on the hardware worker, then connecting the stream. Every step first checks
 * whether `mic` is sealed, so a stop cancels the rest. A failed or stopped application stream is
 * retried on a doubling timer, while updateMicrophone picks, replaces and reports microphone
 * devices on the hardware worker's thread. Stopping seals both buffers, closes the microphone
 * behind any queued hardware job, stops the stream and waits for queued remote samples before
 * calling back.
 */
#include "CorvaneRecorder/capture/Capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/system/Error.hpp"

namespace corvane {

using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using platform::audio::MediaType;
using platform::audio::SampleBuffer;
using platform::audio::StreamDescription;
using platform::desktop::ApplicationAudioStream;
using platform::desktop::ShareableApplication;

namespace {

// Microphone access is granted without asking; screen capture follows the platform preflight check
// each time it is queried.
class DesktopPermissions final : public CapturePermissions {
public:
    // Answers synchronously on the caller's thread; start() posts the answer onto the main loop,
    // so it is handled the same way as an asynchronous answer.
    void requestMicrophoneAccess(std::function<void(bool)> answer) override { answer(true); }
    bool screenCaptureAllowed() override { return platform::desktop::screenCaptureAccessPreflight(); }
};

namespace texts {
// Status lines passed to report(); most come in pairs with a diagnostic code emitted on the same
// path.
constexpr const char* microphoneDenied =
    "Microphone denied. Check the sound server's input settings (PulseAudio or PipeWire), then try again.";
constexpr const char* unavailableReconnecting =
    "Microphone only for now. Application audio is unavailable; reconnecting automatically. Remote speech until then "
    "may be missing.";
constexpr const char* screenRecordingDenied =
    "Microphone only. The X display cannot be opened for capture. Start Corvane in an X11 session, then restart. No "
    "other apps are captured.";
constexpr const char* noTarget = "Microphone only. No meeting application was selected, so no other app is captured.";
constexpr const char* microphoneUnavailable =
    "Microphone unavailable. Check your preferred microphone and the system default.";
constexpr const char* microphoneActive = "Microphone active. Connecting application audio…";
constexpr const char* microphoneOnlySelected = "Microphone only. Selected explicitly from the preparation thread.";
constexpr const char* didNotStart =
    "Microphone only. Application audio did not start; reconnecting automatically. Remote speech until then may be "
    "missing.";
constexpr const char* reconnected = "Application audio reconnected. Remote speech during the interruption may be missing.";
constexpr const char* connected = "Microphone active • Application audio connected";
constexpr const char* stopped =
    "Application audio stopped. Reconnecting automatically; remote speech until it returns may be missing.";
constexpr const char* systemFallback =
    "Using the system default microphone. Reconnecting your preferred microphone automatically.";
constexpr const char* preferredRestored = "Preferred microphone reconnected.";
constexpr const char* recovered = "Microphone audio resumed. Speech during the interruption may be missing.";
constexpr const char* reconnecting =
    "Microphone reconnecting. Speech during the switch may be missing; application audio continues if connected.";
constexpr const char* driverNotResponding =
    "Microphone driver is not responding. Speech may be missing; application audio continues if connected. "
    "Reconnection is automatic.";
constexpr const char* reconnectionDelayed =
    "Microphone reconnection is delayed. The current microphone is still receiving audio.";
}  // namespace texts

}  // namespace

// A function-local static, so one instance is created on first call and shared by every capture.
std::shared_ptr<CapturePermissions> CapturePermissions::system() {
    static const std::shared_ptr<CapturePermissions> permissions = std::make_shared<DesktopPermissions>();
    return permissions;
}

namespace {

// Replaces each unset dependency with its process default, so a caller may supply only some of
// them; every later dereference of these members (such as `*env_.ownProcess` and
// `*env_.preference`) relies on this having run.
Capture::Environment completed(Capture::Environment env) {
    if (!env.mainLoop) env.mainLoop = MainLoop::application();
    if (!env.applications) env.applications = platform::desktop::ApplicationAudioSource::pulseAudio();
    if (!env.permissions) env.permissions = CapturePermissions::system();
    if (!env.hostClock) env.hostClock = platform::systemClockPtr();
    if (!env.uptime) env.uptime = platform::systemClockPtr();
    if (!env.hardware) env.hardware = &AudioHardwareWorker::microphone();
    if (!env.readSnapshot) env.readSnapshot = [] { return MicrophoneSnapshot::read(); };
    if (!env.preference) env.preference = MicrophonePreference::load(Settings::standard());
    if (!env.emit) env.emit = [](const nlohmann::json& event) { corvane::emit(event); };
    if (!env.ownProcess) env.ownProcess = getpid();
    return env;
}

}  // namespace

// Dereferences `env_.preference`, which completed() fills, so a capture must come from make().
Capture::Capture(std::optional<platform::desktop::RunningApplication> target, bool microphoneOnly,
                 Environment environment)
    : mic(std::make_shared<RollingAudio>(true, environment.uptime)),
      remote(std::make_shared<RollingAudio>(true, environment.uptime)),
      env_(std::move(environment)),
      target_(std::move(target)),
      microphoneOnly_(microphoneOnly),
      preference_(*env_.preference),
      remoteQueue_(makeLabelledExecutor("corvane.remote")) {
    // Provisional epoch; startAfterStream sets it again just before either stream can deliver
    // samples.
    epoch_ = env_.hostClock->monotonicSeconds();
}

// Built as a shared_ptr because the methods below call shared_from_this() and weak_from_this().
std::shared_ptr<Capture> Capture::make(std::optional<platform::desktop::RunningApplication> target,
                                       bool microphoneOnly, Environment environment) {
    return std::shared_ptr<Capture>(new Capture(std::move(target), microphoneOnly, completed(std::move(environment))));
}

// Uses an empty environment, so every dependency takes its process default.
std::shared_ptr<Capture> Capture::make(std::optional<platform::desktop::RunningApplication> target,
                                       bool microphoneOnly) {
    return make(std::move(target), microphoneOnly, Environment());
}

Capture::~Capture() = default;

// The screen-capture flag is read at the moment of emitting, not cached.
void Capture::emitDiagnostic(const char* code, bool withScreenAllowed) {
    env_.emit(withScreenAllowed ? host::events::captureDiagnostic(code, env_.permissions->screenCaptureAllowed())
                                : host::events::captureDiagnostic(code));
}

// The access answer may arrive on any thread, so it is posted to the main loop; `self` keeps the
// capture alive until the whole start chain has finished.
void Capture::start(Completion completion) {
    auto self = shared_from_this();
    const std::shared_ptr<MainLoop> loop = env_.mainLoop;
    env_.permissions->requestMicrophoneAccess([self, loop, completion = std::move(completion)](bool granted) mutable {
        loop->post([self, completion = std::move(completion), granted]() mutable {
            self->startAfterAccess(std::move(completion), granted);
        });
    });
}

// stop() seals `mic`, so a stop during the permission prompt ends the chain with a
// CancellationError. Microphone-only capture skips the application stream and passes a null
// stream.
void Capture::startAfterAccess(Completion completion, bool granted) {
    if (mic->sealed()) return completion(std::make_exception_ptr(platform::CancellationError()));
    if (!granted) {
        emitDiagnostic("microphone-denied", false);
        report(texts::microphoneDenied);
        return completion(std::make_exception_ptr(CorvaneError::unavailable("microphone access refused")));
    }
    if (microphoneOnly_) return startAfterStream(std::move(completion), nullptr, nullptr);
    auto self = shared_from_this();
    makeApplicationStream([self, completion = std::move(completion)](Stream stream, std::exception_ptr error) mutable {
        self->startAfterStream(std::move(completion), std::move(stream), error);
    });
}

// A stream error does not fail the start: the reason is reported and capture continues with the
// microphone only. Text choice: no target gives noTarget; a target with screen capture allowed
// gives unavailableReconnecting; otherwise screenRecordingDenied.
void Capture::startAfterStream(Completion completion, Stream stream, std::exception_ptr error) {
    if (mic->sealed()) return completion(std::make_exception_ptr(platform::CancellationError()));
    if (error) {
        const bool screenAllowed = env_.permissions->screenCaptureAllowed();
        env_.emit(host::events::captureDiagnostic(target_ ? "application-audio-unavailable" : "application-audio-no-target",
                                                  screenAllowed));
        report(!target_ ? texts::noTarget : screenAllowed ? texts::unavailableReconnecting : texts::screenRecordingDenied);
        stream = nullptr;
    }
    // Session time starts here, before either stream can deliver a sample.
    epoch_ = env_.hostClock->monotonicSeconds();
    // From here refreshMicrophone may act; stop() clears it again.
    microphoneStarted_ = true;
    auto self = shared_from_this();
    prepareMicrophone(
        hardwareTimeout,
        [self]() -> bool {
            // Runs on the hardware worker's thread, where reading the device list may block.
            // Success means a microphone was installed and no stop sealed the buffer meanwhile; at
            // this point no microphone is current, so openMicrophone installs directly instead of
            // making it pending.
            if (self->mic->sealed()) return false;
            self->updateMicrophone(self->env_.readSnapshot());
            return self->microphone_ != nullptr && !self->mic->sealed();
        },
        [self, completion = std::move(completion), stream](std::optional<bool> answer) mutable {
            self->startAfterMicrophone(std::move(completion), std::move(stream), answer);
        });
}

// Three outcomes: nullopt when the worker timed out or refused the job, false when no microphone
// opened, true when one is active.
void Capture::startAfterMicrophone(Completion completion, Stream stream, std::optional<bool> answer) {
    if (mic->sealed()) return completion(std::make_exception_ptr(platform::CancellationError()));
    if (!answer) {
        reportHardwareTimeout();
        return completion(std::make_exception_ptr(CorvaneError::unavailable("the microphone hardware did not answer")));
    }
    if (!*answer) {
        report(texts::microphoneUnavailable);
        return completion(std::make_exception_ptr(CorvaneError::unavailable("no microphone could be opened")));
    }
    report(texts::microphoneActive);
    if (microphoneOnly_) {
        emitDiagnostic("microphone-only-selected", false);
        report(texts::microphoneOnlySelected);
        return completion(nullptr);
    }
    // The stream is null here only after a stream error, which startAfterStream already reported.
    if (!stream) {
        scheduleApplicationAudioRetry();  // the stream step already said why there is none
        return completion(nullptr);
    }
    auto self = shared_from_this();
    // A failed connection still completes the start successfully, with microphone only and a retry
    // scheduled.
    connectApplicationAudio(std::move(stream), false, [self, completion = std::move(completion)](bool connected) {
        if (self->mic->sealed()) return completion(std::make_exception_ptr(platform::CancellationError()));
        if (!connected) {
            self->emitDiagnostic("application-audio-unavailable", true);
            self->report(texts::didNotStart);
            self->scheduleApplicationAudioRetry();
        }
        completion(nullptr);
    });
}

// Every refusal answers through later(), so the completion never runs before this method returns.
// `refuse` moves `completion` out of the captured reference, which is valid because each path
// calls it at most once and then returns.
void Capture::makeApplicationStream(StreamCompletion completion) {
    auto refuse = [this, &completion](const char* detail) {
        later([completion = std::move(completion), detail] {
            completion(nullptr, std::make_exception_ptr(CorvaneError::unavailable(detail)));
        });
    };
    if (microphoneOnly_) return refuse("microphone-only capture");
    if (!target_) return refuse("no meeting application");
    // Refuses to capture its own process's audio.
    if (target_->processIdentifier == *env_.ownProcess) return refuse("the meeting application is this application");
    auto self = shared_from_this();
    const std::shared_ptr<MainLoop> loop = env_.mainLoop;
    // The application list may arrive on another thread; the choice and stream creation happen on
    // the main loop.
    env_.applications->shareableApplications(
        [self, loop, completion = std::move(completion)](std::vector<ShareableApplication> applications,
                                                         std::exception_ptr error) mutable {
            loop->post([self, completion = std::move(completion), applications = std::move(applications), error] {
                if (error) return completion(nullptr, error);
                const auto& target = *self->target_;
                // Matches by process identifier first and, only when none matches and the target
                // has a bundle identifier, by bundle identifier.
                auto chosen = std::find_if(applications.begin(), applications.end(), [&](const auto& a) {
                    return a.processIdentifier == target.processIdentifier;
                });
                if (chosen == applications.end() && target.bundleIdentifier)
                    chosen = std::find_if(applications.begin(), applications.end(),
                                          [&](const auto& a) { return a.bundleIdentifier == target.bundleIdentifier; });
                if (chosen == applications.end())
                    return completion(nullptr, std::make_exception_ptr(CorvaneError::unavailable(
                                                   "the meeting application plays no audio")));
                // Samples go straight to "corvane.remote"; a stop goes to the main thread. Neither holds the capture.
                const std::weak_ptr<Capture> weak = self;
                const std::shared_ptr<platform::SerialExecutor> queue = self->remoteQueue_;
                const std::shared_ptr<MainLoop> mainLoop = self->env_.mainLoop;
                // Each stream gets a new serial, so a stop notice from an older stream can be told
                // apart in streamStopped.
                const std::uint64_t serial = ++self->streamsMade_;
                ApplicationAudioStream::Callbacks callbacks;
                // Buffers arrive on the platform's thread and are posted to the remote queue; the
                // weak pointer means queued buffers do not keep the capture alive.
                callbacks.samples = [weak, queue](std::shared_ptr<SampleBuffer> buffer) {
                    queue->post([weak, buffer = std::move(buffer)] {
                        if (auto capture = weak.lock()) capture->streamOutput(buffer);
                    });
                };
                // The stop reason is ignored; only the serial matters.
                callbacks.stopped = [weak, mainLoop, serial](std::exception_ptr) {
                    mainLoop->post([weak, serial] {
                        if (auto capture = weak.lock()) capture->streamStopped(serial);
                    });
                };
                try {
                    auto handle = std::make_shared<StreamHandle>();
                    handle->serial = serial;
                    handle->platform =
                        self->env_.applications->makeStream(*chosen, self->configuration_, std::move(callbacks));
                    // A null stream is reported through the completion with an error, like a
                    // thrown one.
                    if (!handle->platform) throw CorvaneError::unavailable("no stream was made");
                    completion(std::move(handle), nullptr);
                } catch (...) {
                    completion(nullptr, std::current_exception());
                }
            });
        });
}

// Sets `stream_` before starting, so a stop() during start finds and stops this stream, and a
// retry sees a stream and does nothing.
void Capture::connectApplicationAudio(Stream stream, bool reconnect, std::function<void(bool)> completion) {
    if (stopRequested_ || mic->sealed()) return later([completion = std::move(completion)] { completion(false); });
    stream_ = stream;
    auto self = shared_from_this();
    const std::shared_ptr<MainLoop> loop = env_.mainLoop;
    stream->platform->startCapture([self, loop, stream, reconnect,
                                    completion = std::move(completion)](std::exception_ptr error) mutable {
        loop->post([self, loop, stream, reconnect, completion = std::move(completion), error]() mutable {
            // Clears `stream_` only if it still holds this stream, not one that replaced it.
            if (error) {
                if (self->stream_ == stream) self->stream_ = nullptr;
                return completion(false);
            }
            // If a stop or a newer stream arrived while starting, this stream is stopped and the
            // completion answers false only after the stop has finished.
            if (self->stopRequested_ || self->mic->sealed() || self->stream_ != stream) {
                stream->platform->stopCapture([loop, completion = std::move(completion)](std::exception_ptr) mutable {
                    loop->post([completion = std::move(completion)] { completion(false); });
                });
                return;
            }
            // A successful connection resets the retry back-off.
            self->applicationRetryDelay_ = firstRetryDelay;
            self->emitDiagnostic(reconnect ? "application-audio-reconnected" : "application-audio-connected", true);
            self->report(reconnect ? texts::reconnected : texts::connected);
            completion(true);
        });
    });
}

// At most one retry is pending at a time, and none without a target or screen-capture permission.
// Back-off: with a first delay d, successive waits are d, 2d, 4d and so on, each capped at
// longestRetryDelay.
void Capture::scheduleApplicationAudioRetry() {
    if (microphoneOnly_ || !target_ || applicationRetrying_ || stopRequested_ || mic->sealed()) return;
    if (!env_.permissions->screenCaptureAllowed()) return;
    applicationRetrying_ = true;
    const double delay = applicationRetryDelay_;
    applicationRetryDelay_ = std::min(2 * delay, longestRetryDelay);
    const std::weak_ptr<Capture> weak = weak_from_this();
    // The timer holds only a weak pointer; stop() releases `retryTimer_`.
    retryTimer_ = env_.mainLoop->singleShot(delay, [weak] {
        if (auto capture = weak.lock()) capture->retryApplicationAudio();
    });
}

// The flag is cleared first so that a failure inside this retry can schedule the next one.
void Capture::retryApplicationAudio() {
    applicationRetrying_ = false;
    // A non-null `stream_` means a stream is connected or connecting, so no retry is needed.
    if (stopRequested_ || mic->sealed() || stream_) return;
    auto self = shared_from_this();
    makeApplicationStream([self](Stream stream, std::exception_ptr error) {
        if (error) return self->scheduleApplicationAudioRetry();
        self->connectApplicationAudio(std::move(stream), true, [self](bool connected) {
            if (!connected) self->scheduleApplicationAudioRetry();
        });
    });
}

// The serial check ignores stops from streams already replaced or stopped by stop().
void Capture::streamStopped(std::uint64_t serial) {
    if (!stream_ || stream_->serial != serial || stopRequested_ || mic->sealed()) return;
    stream_ = nullptr;
    emitDiagnostic("application-audio-stopped", false);
    report(texts::stopped);
    scheduleApplicationAudioRetry();
}

// Runs on the "corvane.remote" executor, one buffer at a time, which is why `remoteConverter_`
// needs no lock.
void Capture::streamOutput(const std::shared_ptr<SampleBuffer>& sampleBuffer) {
    // Not audio, or not a usable buffer at all: nothing to say about it.
    if (!sampleBuffer || sampleBuffer->sampleCount() <= 0) return;
    const auto& format = sampleBuffer->formatDescription();
    if (!format || format->mediaType != MediaType::audio || !format->streamDescription) return;

    // Anything else that is not exactly what was asked for fails the capture, before any conversion.
    const auto fail = [this] { failed(conversionFailed); };
    const StreamDescription& stream = *format->streamDescription;
    const std::int64_t frames = sampleBuffer->sampleCount();
    // Accepts only 32-bit float linear PCM at exactly the configured sample rate and channel
    // count; anything else fails the capture rather than being converted.
    const bool requested = stream.formatId == StreamDescription::formatLinearPCM &&
                           (stream.formatFlags & StreamDescription::flagIsFloat) != 0 && stream.bitsPerChannel == 32 &&
                           stream.sampleRate == static_cast<double>(configuration_.sampleRate) &&
                           stream.channelsPerFrame == configuration_.channelCount;
    // Oversized buffers count as failures too.
    if (!requested || frames > maximumRemoteFrames) return fail();
    const auto pcm = AudioFormat::fromStreamDescription(stream);
    if (!pcm) return fail();
    // Non-interleaved data holds one block per channel, so the data must cover `frames` per block.
    // Example: interleaved stereo float has 8 bytes per frame, so 3840 bytes hold 480 frames, and
    // a buffer claiming 481 fails.
    const std::size_t blocks = pcm->isInterleaved() ? 1 : pcm->channelCount();
    if (sampleBuffer->data().size() / blocks / pcm->bytesPerFrame() < static_cast<std::size_t>(frames)) return fail();
    // `epoch_` is read atomically because this runs off the main thread; a sample stamped before
    // the epoch is appended at session time 0.
    const double sessionTime = sampleBuffer->presentationTimeStamp().seconds() - epoch_.load();
    if (!std::isfinite(sessionTime)) return fail();

    std::vector<float> samples;
    try {
        auto buffer = AudioPcmBuffer::make(*pcm, static_cast<std::uint32_t>(frames));
        if (!buffer || sampleBuffer->copyPcmData(0, frames, *buffer) != SampleBuffer::statusOk) return fail();
        buffer->setFrameLength(static_cast<std::uint32_t>(frames));
        // Conversion errors thrown here fail the capture instead of escaping the executor.
        samples = remoteConverter_.resampleBuffer(*buffer);
    } catch (...) {
        return fail();
    }
    // A sealed buffer ignores the append.
    remote->append(samples, std::max(sessionTime, 0.0));
}

// Blocks the caller until every sample job already queued has run.
void Capture::drainRemoteSamples() { remoteQueue_->drain(); }

// Blocks the caller until the hardware worker reaches this job, behind everything queued there
// including a running operation. Capturing `done` by reference works because the wait keeps this
// frame alive.
void Capture::drainMicrophoneSamples() {
    std::promise<void> done;
    auto future = done.get_future();
    auto self = shared_from_this();
    env_.hardware->cleanup([self, &done] {
        if (self->microphone_) self->microphone_->drainSamples();
        done.set_value();
    });
    future.wait();
}

// Only one preparation per capture: a second call, or one after stop, answers false. A worker busy
// with another operation refuses the job, and the answer is nullopt, which the caller reports as a
// hardware timeout. The completion is shared because a refused submit keeps the copy it was given,
// and the refusal path still needs it.
void Capture::prepareMicrophone(double timeout, std::function<bool()> operation,
                                std::function<void(std::optional<bool>)> completion) {
    if (stopRequested_ || microphoneWorkSubmitted_)
        return later([completion = std::move(completion)] { completion(false); });
    const std::shared_ptr<MainLoop> loop = env_.mainLoop;
    auto shared = std::make_shared<std::function<void(std::optional<bool>)>>(std::move(completion));
    microphoneWorkSubmitted_ = env_.hardware->submit<bool>(
        timeout, std::move(operation),
        [loop, shared](std::optional<bool> answer) { loop->post([shared, answer] { (*shared)(answer); }); });
    if (!microphoneWorkSubmitted_) later([shared] { (*shared)(std::nullopt); });
}

// Does nothing until start has reached the microphone step. A timely answer clears the timeout
// state; a timeout reports it.
void Capture::refreshMicrophone(const MicrophoneSnapshot& snapshot) {
    if (!microphoneStarted_ || mic->sealed()) return;
    auto self = shared_from_this();
    const std::weak_ptr<Capture> weak = self;
    const std::shared_ptr<MainLoop> loop = env_.mainLoop;
    const bool accepted = env_.hardware->submit<bool>(
        hardwareTimeout,
        [self, snapshot]() -> bool {
            if (self->mic->sealed()) return false;
            self->updateMicrophone(snapshot);
            return true;
        },
        [weak, loop](std::optional<bool> answer) {
            loop->post([weak, answer] {
                auto capture = weak.lock();
                // The weak pointer lets a capture that has been released drop the answer.
                if (!capture || !capture->microphoneStarted_ || capture->mic->sealed()) return;
                if (!answer) return capture->reportHardwareTimeout();
                capture->hardwareTimedOut_ = false;
                capture->timeoutHadAudio_.reset();
            });
        });
    // A refused job is reported only while a timeout is already in effect, so a busy worker alone
    // raises no alarm.
    if (!accepted && hardwareTimedOut_) reportHardwareTimeout();
}

void Capture::reportHardwareTimeout() {
    if (!hardwareTimedOut_) emitDiagnostic("microphone-hardware-timeout", false);
    hardwareTimedOut_ = true;
    const auto last = mic->lastCallback();
    const bool hasAudio = last && std::max(env_.uptime->monotonicSeconds() - *last, 0.0) < audioRecentWithin;
    if (timeoutHadAudio_ == hasAudio) return;
    timeoutHadAudio_ = hasAudio;
    if (!hasAudio) {
        microphoneStatus("Unavailable · reconnecting automatically");
        report(texts::driverNotResponding);
    } else {
        report(texts::reconnectionDelayed);
    }
}

// Runs on the hardware worker's thread, from the operations of prepareMicrophone and
// refreshMicrophone.
void Capture::updateMicrophone(const MicrophoneSnapshot& snapshot) {
    if (mic->sealed()) return;
    const double now = env_.uptime->monotonicSeconds();
    const auto listed = [&](const MicrophoneDevice& device) {
        return std::find(snapshot.devices.begin(), snapshot.devices.end(), device) != snapshot.devices.end();
    };
    const auto diagnostic = [this](const char* code) { env_.emit(host::events::captureDiagnostic(code)); };

    // 1. A replacement that runs beside the current microphone: dropped when it fails, installed once ready.
    if (auto pending = pendingMicrophone_) {
        // A pending device that disappears from the list, stalls or faults is recorded as failed
        // in `routing_` and stopped.
        const MicrophoneStatus health = pending->feed().status(now);
        if (!listed(pending->device()) || health.stalled || pending->fault().value()) {
            routing_.failed(pending->device(), now);
            pendingMicrophone_ = nullptr;
            pending->stop();
        } else if (health.ready) {
            pendingMicrophone_ = nullptr;
            installMicrophone(pending);
        }
    }

    // 2. The current microphone.
    std::optional<MicrophoneStatus> health;
    bool fault = false, running = false;
    if (microphone_) {
        fault = microphone_->fault().value();
        health = microphone_->feed().status(now);
        running = microphone_->sessionRunning();
    }
    // Missing when no device is active or the active one is not in the snapshot.
    const bool missing = !activeMicrophone_ || !listed(*activeMicrophone_);
    const bool stalled = health && health->stalled;

    // 3. Healthy: say where the audio comes from, and what changed.
    if (!missing && running && !fault && health && health->receiving && !stalled) {
        const MicrophoneDevice device = *activeMicrophone_;
        // Once a device is stable, its past failures are forgotten.
        if (health->stable) {
            routing_.forget(device);
        }
        // With no preferred device saved, any working device counts as preferred.
        const bool preferred = !preference_.uid || *preference_.uid == device.uid;
        microphoneStatus((preferred ? "Active · " : "System default · ") + device.name);
        // `announcedFallback_` makes the fallback and restore messages fire only on a change, not
        // on every refresh.
        if (!preferred && !announcedFallback_) {
            diagnostic("microphone-system-fallback");
            report(texts::systemFallback);
        } else if (preferred && announcedFallback_) {
            diagnostic("microphone-preferred-restored");
            report(texts::preferredRestored);
        }
        announcedFallback_ = !preferred;
        // Recovery is announced once after an interruption.
        if (interrupted_) {
            diagnostic("microphone-recovered");
            report(texts::recovered);
            interrupted_ = false;
        }
    }

    // 4. Failures of the current device.
    if (activeMicrophone_) {
        // A stall gets its own diagnostic; the other failures are only recorded.
        if (stalled) {
            routing_.failed(*activeMicrophone_, now);
            diagnostic("microphone-callbacks-stalled");
        } else if (missing || fault || !running) {
            routing_.failed(*activeMicrophone_, now);
        }
    }

    // 5. The devices worth trying now.
    const std::vector<MicrophoneDevice> candidates = routing_.candidates(snapshot, preference_, now);

    // 6. Stay with a working device, or abandon it.
    const bool stays = microphone_ && !fault && !stalled && !missing && running;
    if (stays) {
        // A working device that is still the top candidate ends the update; otherwise a better
        // candidate is opened beside it.
        if (!candidates.empty() && candidates.front() == *activeMicrophone_) return;
    } else {
        // The interruption is announced once, until a recovery clears it.
        if (activeMicrophone_ && !interrupted_) {
            interrupted_ = true;
            diagnostic("microphone-reconnecting");
            report(texts::reconnecting);
        }
        closeMicrophone();
    }

    // 7. Open the best candidate: beside a device that stayed (pending), or at once.
    if (pendingMicrophone_) return;
    // Reaching the current device means no better candidate is left to try. A candidate that
    // throws while opening is recorded as failed and the next one is tried.
    for (const MicrophoneDevice& candidate : candidates) {
        if (activeMicrophone_ && candidate == *activeMicrophone_) return;
        try {
            openMicrophone(candidate);
        } catch (...) {
            routing_.failed(candidate, now);
            continue;
        }
        // Opened as pending beside the current device: the status stays as it is until the new
        // device is installed.
        if (pendingMicrophone_) return;
        microphoneStatus("Connecting · " + candidate.name);
        return;
    }
    // 8.
    if (!microphone_) microphoneStatus("Unavailable · reconnecting microphone");
}

// A start that throws stops the input before rethrowing; a seal during start cancels. With a
// current microphone the new input waits as pending; otherwise it is installed at once.
void Capture::openMicrophone(const MicrophoneDevice& device) {
    if (mic->sealed()) throw platform::CancellationError();
    MicrophoneInput::Options options;
    options.backend = env_.microphoneBackend;
    options.uptime = env_.uptime;
    options.emit = env_.emit;
    auto input = MicrophoneInput::make(device, mic, epoch_.load(), std::move(options));
    try {
        input->start();
    } catch (...) {
        input->stop();
        throw;
    }
    if (mic->sealed()) {
        input->stop();
        throw platform::CancellationError();
    }
    if (microphone_) pendingMicrophone_ = std::move(input);
    else installMicrophone(input);
}

// Closes the current device first, so two inputs are never installed together; an input that
// arrives after the seal is stopped instead.
void Capture::installMicrophone(const std::shared_ptr<MicrophoneInput>& input) {
    closeMicrophone();
    if (mic->sealed()) {
        input->stop();
        return;
    }
    input->install();
    microphone_ = input;
    activeMicrophone_ = input->device();
}

// The fields are cleared before the old input is stopped.
void Capture::closeMicrophone() {
    std::shared_ptr<MicrophoneInput> old = std::move(microphone_);
    microphone_ = nullptr;
    activeMicrophone_.reset();
    if (old) old->stop();
}

// A second stop only schedules `done` through later(). Sealing comes first, so every step still in
// flight sees the seal and cancels.
void Capture::stop(std::function<void()> done) {
    if (!done) done = [] {};
    if (stopRequested_) return later(std::move(done));
    stopRequested_ = true;
    microphoneStarted_ = false;
    mic->seal();
    remote->seal();
    // Dropping the timer handle leaves no retry owned by this capture.
    retryTimer_ = nullptr;

    auto self = shared_from_this();
    // Behind any microphone operation still running, even a hung one; nobody waits for it.
    if (microphoneWorkSubmitted_) {
        // Runs on the worker's thread, where the microphone fields are otherwise changed, so it
        // cannot race updateMicrophone.
        env_.hardware->cleanup([self] {
            if (auto pending = std::move(self->pendingMicrophone_)) {
                self->pendingMicrophone_ = nullptr;
                pending->stop();
            }
            self->closeMicrophone();
        });
    }

    const std::shared_ptr<MainLoop> loop = env_.mainLoop;
    // After the stream: wait for the samples already queued on "corvane.remote", then seal once more.
    auto drainRemote = [self, loop, done = std::move(done)]() mutable {
        const std::shared_ptr<platform::SerialExecutor> queue = self->remoteQueue_;
        queue->post([self = std::move(self), loop, done = std::move(done)]() mutable {
            loop->post([self = std::move(self), done = std::move(done)] {
                self->mic->seal();
                self->remote->seal();
                done();
            });
        });
    };
    // `stream_` is cleared first, so a pending connection or a late stop notice finds no current
    // stream.
    Stream stream = std::move(stream_);
    stream_ = nullptr;
    if (!stream) return drainRemote();
    // Errors from stopping are ignored; the drain goes ahead either way.
    stream->platform->stopCapture([loop, drainRemote = std::move(drainRemote)](std::exception_ptr) mutable {
        loop->post(std::move(drainRemote));
    });
}

}  // namespace corvane
