#pragma once
// Another application's audio. A source lists the applications whose audio can be captured and makes streams that
// deliver one application's audio, time-stamped on the host clock (CLOCK_MONOTONIC), with a notification when the
// stream stops on its own. Production captures from the sound server: an application is a client with playback
// streams (sink-inputs), and its stream is a monitor stream on its newest playing sink-input, so what is captured is
// that application's sound alone (never this process's). Every call that talks to the server runs on the source's
// own thread; nothing here blocks its caller.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/system/Error.hpp"

namespace platform::desktop {

struct PulseSinkInput;

/// An application whose audio can be captured.
struct ShareableApplication {
    pid_t processIdentifier = 0;  // 0 when the server names no (valid) process
    std::optional<std::string> bundleIdentifier;
    std::string applicationName;

    friend bool operator==(const ShareableApplication&, const ShareableApplication&) = default;
};

/// What a stream delivers. The sound server resamples and mixes down, so buffers arrive in exactly this format.
struct ApplicationAudioConfiguration {
    bool capturesAudio = true;
    bool excludesCurrentProcessAudio = true;
    std::uint32_t sampleRate = 16000;
    std::uint8_t channelCount = 1;
};

/// Failures of application-audio capture: the application or its playback is gone, the server failed.
class ApplicationAudioError : public platform::Error {
public:
    explicit ApplicationAudioError(std::string description);
};

class ApplicationAudioStream {
public:
    struct Callbacks {
        /// Each buffer of 32-bit float audio in the configured format, on the server's thread: hand it on, do not
        /// call back into the source there, and do not hold the receiver strongly.
        std::function<void(std::shared_ptr<platform::audio::SampleBuffer>)> samples;
        /// The stream stopped on its own (the application's playback went away, the server failed); at most once,
        /// on any thread, never after `stopCapture` was asked for.
        std::function<void(std::exception_ptr)> stopped;
    };

    /// Stops the capture if it still runs.
    virtual ~ApplicationAudioStream() = default;
    /// Starts capturing; `completion` runs once on any thread, with the error when the capture did not start.
    virtual void startCapture(std::function<void(std::exception_ptr)> completion) = 0;
    /// Stops capturing; no callback runs after `completion`, which runs once on any thread.
    virtual void stopCapture(std::function<void(std::exception_ptr)> completion) = 0;
};

class ApplicationAudioSource {
public:
    virtual ~ApplicationAudioSource() = default;
    /// The applications that can be captured now; `completion` runs once on any thread with the list or the error.
    virtual void shareableApplications(
        std::function<void(std::vector<ShareableApplication>, std::exception_ptr)> completion) = 0;
    /// A stream of `application`'s audio, not started. Never blocks; throws `ApplicationAudioError` when the
    /// configuration cannot be honoured (this process's own audio, no audio asked for).
    virtual std::shared_ptr<ApplicationAudioStream> makeStream(const ShareableApplication& application,
                                                               const ApplicationAudioConfiguration& configuration,
                                                               ApplicationAudioStream::Callbacks callbacks) = 0;

    /// The sound server.
    static std::shared_ptr<ApplicationAudioSource> pulseAudio();
};

/// A process identifier as the sound server writes it: decimal digits only, no sign, no spaces, 1 to the largest
/// pid_t; anything else is none.
std::optional<pid_t> parseProcessIdentifier(std::string_view text);

/// The applications of a sink-input listing, one per process (per client when the process is not named), in the
/// order of their first sink-input: pid from "application.process.id", bundle identifier from "application.id" else
/// "application.process.binary", name from "application.name" (else the bundle identifier, else empty).
std::vector<ShareableApplication> shareableApplications(const std::vector<PulseSinkInput>& inputs);

/// The sink-input to capture for `application`: among its sink-inputs (same process when it has one, else same
/// bundle identifier) the newest playing one, else the newest; none when it has none.
std::optional<std::uint32_t> newestSinkInput(const std::vector<PulseSinkInput>& inputs,
                                             const ShareableApplication& application);

/// The screen-capture preflight: true when an X display can be opened (never prompts).
bool screenCaptureAccessPreflight();

}  // namespace platform::desktop
