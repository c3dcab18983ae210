#pragma once
// One microphone captured for a meeting. The sound server delivers sample buffers, which are handed to the input's
// serial queue "corvane.microphone-samples"; each is decoded (`MicrophonePacket`) into a PCM buffer and a host-clock
// time and given to the input's `MicrophoneFeed`, which tracks the device's health and, once the capture has made
// this input its current microphone, converts the audio to 16 kHz mono and appends it to the meeting's microphone
// `RollingAudio` at its session time. The capture makes, starts, installs and stops inputs on the microphone
// hardware worker. An input serves one device once: after `stop()` it is dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"
#include "CorvaneRecorder/capture/Microphones.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/system/Clock.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"

namespace corvane {

/// The clock a capture session stamps its buffers with, and its conversion to host-clock (CLOCK_MONOTONIC) seconds.
class SynchronisationClock {
public:
    virtual ~SynchronisationClock() = default;
    /// Host-clock seconds of `time`; not finite when it cannot be converted.
    virtual double hostSeconds(const platform::audio::MediaTime& time) const = 0;

    /// A session clock that already is the host clock (the sound server stamps host times).
    static std::shared_ptr<const SynchronisationClock> host();
};

struct MicrophonePacket {
    std::shared_ptr<platform::audio::AudioPcmBuffer> buffer;
    double hostTime = 0;  // host-clock seconds of the first frame

    static constexpr double maximumSampleRate = 384000;
    static constexpr std::uint32_t maximumChannels = 32;
    static constexpr double maximumSeconds = 2;

    /// The buffer's audio in its own format, stamped with host time. Throws `CorvaneError::invalidAudio` without a
    /// buffer or clock, for an invalidated buffer or one whose data is not ready, without a stream description,
    /// for non-PCM audio, a rate outside (0, 384000], 0 or more than
    /// 32 channels, no samples or more than 2 s of them, a time that does not convert to finite host seconds >= 0,
    /// or bytes that do not fill the buffer. All checks run before anything is allocated.
    static MicrophonePacket decode(const std::shared_ptr<const platform::audio::SampleBuffer>& sampleBuffer,
                                   const SynchronisationClock* clock);
};

/// Seconds of system uptime.
struct MicrophoneHealth {
    double began = 0;
    std::optional<double> lastCallback;
    std::optional<double> receivingSince;
};

struct MicrophoneStatus {
    bool stalled = false;
    bool receiving = false;
    bool ready = false;
    bool stable = false;

    friend bool operator==(const MicrophoneStatus&, const MicrophoneStatus&) = default;
};

class MicrophoneFeed {
public:
    static constexpr double stallAfter = 3;
    static constexpr double readyAfter = 1;
    static constexpr double stableAfter = 10;
    static constexpr double recentWithin = 0.5;

    /// `uptime` gives the system uptime of health updates.
    explicit MicrophoneFeed(std::shared_ptr<const platform::Clock> uptime = platform::systemClockPtr());

    /// Entirely under the feed's lock: nothing when closed or `audio` is sealed; a time that is not finite throws
    /// `CorvaneError::invalidAudio`; an empty buffer is ignored; otherwise health is updated and, when active, the
    /// audio is converted (a converter error is passed on) and appended at max(time - epoch, 0).
    void append(const platform::audio::AudioPcmBuffer& buffer, double hostTime, double epoch, RollingAudio& audio);
    MicrophoneStatus status(double now) const;

    /// Makes the feed the capture's current microphone and starts its health afresh.
    void install();
    /// A closed feed accepts nothing more.
    void close();
    bool closed() const;
    bool active() const;
    MicrophoneHealth health() const;
    double now() const { return uptime_->monotonicSeconds(); }

private:
    mutable std::mutex lock_;
    bool closed_ = false;
    bool active_ = false;
    sonavex::AudioConverter converter_;
    MicrophoneHealth health_;
    std::shared_ptr<const platform::Clock> uptime_;
};

/// Set once by the first runtime error or bad buffer; never cleared.
class MicrophoneFault {
public:
    /// True when this call set it.
    bool set();
    bool value() const;

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

/// Opens capture sessions on devices.
class MicrophoneBackend {
public:
    class Session {
    public:
        virtual ~Session() = default;
        /// No callback runs once this has returned.
        virtual void stop() = 0;
        virtual bool running() const = 0;
    };
    struct Callbacks {
        std::function<void(std::shared_ptr<platform::audio::SampleBuffer>)> samples;  // any thread
        std::function<void()> runtimeError;                                            // any thread
    };

    virtual ~MicrophoneBackend() = default;
    /// Starts capturing the device. Throws `CorvaneError::unavailable` when the device is gone or not connected,
    /// or the backend's own error.
    virtual std::unique_ptr<Session> open(const MicrophoneDevice& device, Callbacks callbacks) = 0;
    /// The clock the sessions stamp their buffers with.
    virtual std::shared_ptr<const SynchronisationClock> clock() const = 0;

    static std::shared_ptr<MicrophoneBackend> pulseAudio();
};

class MicrophoneInput : public std::enable_shared_from_this<MicrophoneInput> {
public:
    struct Options {
        std::shared_ptr<MicrophoneBackend> backend;          // the sound server when absent
        std::shared_ptr<const platform::Clock> uptime;       // the system clock when absent
        std::function<void(const nlohmann::json&)> emit;     // `corvane::emit` when absent
    };

    static std::shared_ptr<MicrophoneInput> make(MicrophoneDevice device, std::shared_ptr<RollingAudio> audio,
                                                 double epoch, Options options = {});
    ~MicrophoneInput();
    MicrophoneInput(const MicrophoneInput&) = delete;
    MicrophoneInput& operator=(const MicrophoneInput&) = delete;

    /// Opens the session. Its buffers and its runtime error are handled on the samples queue. Throws `CorvaneError::unavailable` (sealed buffer, device gone, or not running after the
    /// start), `platform::CancellationError` when the buffer was sealed meanwhile, or the backend's error. The
    /// caller stops the input after any throw.
    void start();
    /// Closes the feed and stops the session; safe on an input that never started.
    void stop();
    /// The capture's promotion of this input to its current microphone.
    void install() { feed_.install(); }

    /// The sample callback, on the samples queue.
    void captureOutput(const std::shared_ptr<platform::audio::SampleBuffer>& sampleBuffer);

    const MicrophoneDevice& device() const { return device_; }
    MicrophoneFeed& feed() { return feed_; }
    const MicrophoneFault& fault() const { return fault_; }
    bool sessionRunning() const;
    double epoch() const { return epoch_; }
    /// Waits until the samples queued so far have been handled (tests).
    void drainSamples();

private:
    MicrophoneInput(MicrophoneDevice device, std::shared_ptr<RollingAudio> audio, double epoch, Options options);
    void report(const char* code);

    MicrophoneDevice device_;
    MicrophoneFeed feed_;
    std::shared_ptr<RollingAudio> audio_;
    double epoch_;
    MicrophoneFault fault_;
    Options options_;
    std::shared_ptr<const SynchronisationClock> clock_;
    mutable std::mutex sessionLock_;
    std::unique_ptr<MicrophoneBackend::Session> session_;
    // Shared with the session's callbacks, so that the server's thread never holds (and never destroys) the input.
    std::shared_ptr<platform::SerialExecutor> samples_;
};

}  // namespace corvane
