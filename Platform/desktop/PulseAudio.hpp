#pragma once
// The sound server, over libpulse: one threaded main loop and one context per process, connected on first use and
// again after the server went away. Every call that talks to the server may block up to its time-out, so callers
// make them on a worker thread, never on the main thread. libpulse stays out of this header.
//
// Sources are the inputs: index = the device's id, name = its persistent uid, description = its display name.
// Presentation times of recorded audio are host-clock (CLOCK_MONOTONIC) times.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/system/Error.hpp"

namespace platform::desktop {

/// A failure of the sound server: not reachable, refused, or no answer within the time-out.
class PulseAudioError : public platform::Error {
public:
    /// `code`: `failed` for an unreachable, refusing or silent server, `noSuchSource` for a source that is unknown
    /// or has nothing plugged into its active port.
    enum Code : long { failed = 1, noSuchSource = 2 };
    explicit PulseAudioError(std::string description, Code code = failed);
};

struct PulseSource {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    /// A sink's monitor (what is played, not what is recorded).
    bool monitor = false;
    /// False when the active port reports that nothing is plugged in.
    bool available = true;
    /// The source's own sample format, as a linear PCM description (formats that none of ours can hold read as
    /// 32-bit float, which the server converts to).
    platform::audio::StreamDescription format;
};

struct PulseSourceListing {
    std::vector<PulseSource> sources;
    /// The server's default source name; absent when the server names none.
    std::optional<std::string> defaultSource;
};

/// A playback stream of a client: what one application plays into a sink.
struct PulseSinkInput {
    std::uint32_t index = 0;
    /// The owning client's index; absent for a stream without a client (a module's).
    std::optional<std::uint32_t> client;
    bool corked = false;
    /// The "application.*" properties of the stream, completed by its client's for the keys the stream lacks.
    /// Values are raw text from the sound server.
    std::map<std::string, std::string> properties;
};

/// A running record stream. Destroying it stops it.
class PulseRecordStream {
public:
    virtual ~PulseRecordStream() = default;
    /// Disconnects; no callback runs once this has returned. Safe to call more than once.
    virtual void stop() = 0;
    virtual bool running() const = 0;
};

class PulseAudio {
public:
    /// Events the subscription reports: the set of sources changed, or the server's defaults changed (also sent
    /// when the connection to the server is lost).
    enum class Event { sources, server };

    struct RecordCallbacks {
        /// Each chunk of recorded audio, in the source's format, on the server thread. Must not call back into this
        /// layer.
        std::function<void(std::shared_ptr<platform::audio::SampleBuffer>)> samples;
        /// The stream failed or its source was removed; at most once, on the server thread.
        std::function<void()> failed;
    };

    static PulseAudio& shared();

    /// The sources and the default source; nullopt when the server cannot be reached or does not answer in time.
    std::optional<PulseSourceListing> listSources(double timeout);

    /// Calls `changed` on the server thread for each event of that kind until the returned token is dropped.
    /// Never blocks and always succeeds: events flow while a connection made by any other call is up, and resume
    /// by themselves once a later call has reconnected to a restarted server.
    std::shared_ptr<void> subscribe(Event event, std::function<void()> changed);

    /// Records from the source named `sourceName` in its own format. Throws `PulseAudioError` when the server is
    /// unreachable, the source is unknown, or the stream does not start within `timeout`.
    std::unique_ptr<PulseRecordStream> record(const std::string& sourceName, RecordCallbacks callbacks, double timeout);

    /// Every sink-input with its application properties; nullopt when the server cannot be reached or does not
    /// answer in time.
    std::optional<std::vector<PulseSinkInput>> listSinkInputs(double timeout);

    /// Records what the sink-input `sinkInput` plays, and nothing else (a monitor stream on its sink's monitor
    /// source), as 32-bit float at `sampleRate` with `channels` channels. The stream fails (reported once) when the
    /// sink-input or its sink goes away. Throws `PulseAudioError` like `record`.
    std::unique_ptr<PulseRecordStream> recordSinkInput(std::uint32_t sinkInput, std::uint32_t sampleRate,
                                                       std::uint8_t channels, RecordCallbacks callbacks,
                                                       double timeout);

    PulseAudio(const PulseAudio&) = delete;
    PulseAudio& operator=(const PulseAudio&) = delete;
    ~PulseAudio();

    struct Impl;

private:
    PulseAudio();
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
