/*
 * Decodes the sound server's microphone buffers, tracks each device's health and appends converted
 * audio to the meeting's microphone buffer. The server's sample and error callbacks only post onto
 * the input's serial queue with a weak reference, so the server's thread never keeps the input
 * alive. On that queue `captureOutput` decodes each buffer with `MicrophonePacket::decode` and
 * hands it to `MicrophoneFeed::append`, which records health from the first callback but writes
 * audio only after `install`. `stop` closes the feed before stopping the session, so buffers still
 * queued are dropped, and `MicrophoneFault` lets only the first error emit a diagnostic.
 */
#include "CorvaneRecorder/capture/MicrophoneInput.hpp"

#include <cmath>
#include <future>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/host/HostProtocol.hpp"
#include "Platform/desktop/PulseAudio.hpp"
#include "Platform/system/Cancellation.hpp"

namespace corvane {

using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using platform::audio::MediaTime;
using platform::audio::MediaType;
using platform::audio::SampleBuffer;
using platform::audio::StreamDescription;

namespace {
class HostClock final : public SynchronisationClock {
public:
    // The sound server already stamps host-clock times, so the media time's seconds pass through
    // unchanged.
    double hostSeconds(const MediaTime& time) const override { return time.seconds(); }
};
}  // namespace

std::shared_ptr<const SynchronisationClock> SynchronisationClock::host() {
    // A function-local static: one instance, made on the first call and shared by every caller.
    static const std::shared_ptr<const SynchronisationClock> clock = std::make_shared<HostClock>();
    return clock;
}

MicrophonePacket MicrophonePacket::decode(const std::shared_ptr<const SampleBuffer>& sampleBuffer,
                                          const SynchronisationClock* clock) {
    if (!sampleBuffer || !clock) throw CorvaneError::invalidAudio("no sample buffer or no clock");
    if (!sampleBuffer->isValid() || !sampleBuffer->dataIsReady())
        throw CorvaneError::invalidAudio("sample buffer invalidated or its data not ready");
    const auto& format = sampleBuffer->formatDescription();
    if (!format || !format->streamDescription) throw CorvaneError::invalidAudio("no stream description");
    const StreamDescription& stream = *format->streamDescription;
    if (format->mediaType != MediaType::audio || stream.formatId != StreamDescription::formatLinearPCM)
        throw CorvaneError::invalidAudio("not linear PCM");
    const double rate = stream.sampleRate;
    if (!std::isfinite(rate) || !(rate > 0) || rate > maximumSampleRate)
        throw CorvaneError::invalidAudio("sample rate out of range");
    if (stream.channelsPerFrame < 1 || stream.channelsPerFrame > maximumChannels)
        throw CorvaneError::invalidAudio("channel count out of range");
    const std::int64_t samples = sampleBuffer->sampleCount();
    // The bound scales with the rate: at 48 kHz more than 96000 samples (2 s) are rejected.
    if (samples <= 0 || static_cast<double>(samples) > maximumSeconds * rate)
        throw CorvaneError::invalidAudio("sample count out of range");
    const double hostTime = clock->hostSeconds(sampleBuffer->presentationTimeStamp());
    // A negative host time would put the buffer before the clock's origin, so it is rejected like
    // a non-finite one.
    if (!std::isfinite(hostTime) || hostTime < 0) throw CorvaneError::invalidAudio("presentation time not convertible");

    // Sizes are bounded now (at most 2 s of 32 channels at 384 kHz); the bytes must fill the buffer before it is made.
    const auto pcm = AudioFormat::fromStreamDescription(stream);
    if (!pcm) throw CorvaneError::invalidAudio("no PCM buffer for this format");
    // Non-interleaved audio keeps one buffer per channel, so the byte count is split across them
    // before dividing by the frame size; for 2-channel interleaved 16-bit audio (4 bytes per
    // frame), 480 samples need at least 1920 bytes.
    const std::size_t buffers = pcm->isInterleaved() ? 1 : pcm->channelCount();
    if (sampleBuffer->data().size() / buffers / pcm->bytesPerFrame() < static_cast<std::size_t>(samples))
        throw CorvaneError::invalidAudio("sample data shorter than its sample count");
    auto buffer = AudioPcmBuffer::make(*pcm, static_cast<std::uint32_t>(samples));
    if (!buffer || sampleBuffer->copyPcmData(0, samples, *buffer) != SampleBuffer::statusOk)
        throw CorvaneError::invalidAudio("samples could not be copied");
    // Marks every copied frame as valid, so the feed sees the full length and does not take the
    // buffer for an empty one.
    buffer->setFrameLength(buffer->frameCapacity());
    return {std::move(buffer), hostTime};
}

MicrophoneFeed::MicrophoneFeed(std::shared_ptr<const platform::Clock> uptime) : uptime_(std::move(uptime)) {
    // Silence before the first callback is measured from construction.
    health_.began = uptime_->monotonicSeconds();
}

void MicrophoneFeed::append(const AudioPcmBuffer& buffer, double hostTime, double epoch, RollingAudio& audio) {
    std::lock_guard guard(lock_);
    // Buffers arriving after close or seal are dropped before any check, so a stopped input never
    // throws or reports.
    if (closed_ || audio.sealed()) return;
    if (!std::isfinite(hostTime)) throw CorvaneError::invalidAudio("time stamp without a valid host time");
    if (buffer.frameLength() == 0) return;
    const double now = uptime_->monotonicSeconds();
    // Receiving restarts on the first callback or after a gap longer than `stallAfter`; callbacks
    // at 10.0 and 14.0 s leave a 4 s gap, so `receivingSince` becomes 14.0.
    if (!health_.lastCallback || now - *health_.lastCallback > stallAfter) health_.receivingSince = now;
    health_.lastCallback = now;
    // Health is tracked from opening, but audio reaches the buffer only after `install`.
    if (!active_) return;
    const std::vector<float> samples = converter_.resampleBuffer(buffer);
    // A buffer stamped before the epoch is placed at session time 0 rather than at a negative
    // time.
    audio.append(samples, std::max(hostTime - epoch, 0.0));
}

MicrophoneStatus MicrophoneFeed::status(double now) const {
    std::lock_guard guard(lock_);
    MicrophoneStatus s;
    double silence;
    // Without any callback the feed is not receiving, and its silence counts from `began`.
    if (!health_.lastCallback) {
        silence = now - health_.began;
    } else {
        silence = now - *health_.lastCallback;
        s.receiving = true;
        // Ready and stable apply only while the last callback is under 0.5 s old; with
        // `receivingSince` 100, last callback 111.8 and now 112, silence is 0.2 and 12 s of
        // receiving make it both ready and stable.
        if (health_.receivingSince && silence < recentWithin) {
            s.ready = now - *health_.receivingSince >= readyAfter;
            s.stable = now - *health_.receivingSince >= stableAfter;
        }
    }
    s.stalled = silence > stallAfter;
    return s;
}

void MicrophoneFeed::install() {
    std::lock_guard guard(lock_);
    active_ = true;
    // Restarts health at promotion, so readiness is measured from becoming current, not from
    // opening.
    health_ = MicrophoneHealth{uptime_->monotonicSeconds(), std::nullopt, std::nullopt};
}

void MicrophoneFeed::close() {
    std::lock_guard guard(lock_);
    // Closing is one-way: nothing clears `closed_`.
    closed_ = true;
}

bool MicrophoneFeed::closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

bool MicrophoneFeed::active() const {
    std::lock_guard guard(lock_);
    return active_;
}

MicrophoneHealth MicrophoneFeed::health() const {
    std::lock_guard guard(lock_);
    return health_;
}

bool MicrophoneFault::set() {
    std::lock_guard guard(lock_);
    const bool was = value_;
    value_ = true;
    // True only for the call that flipped it, so concurrent faults yield exactly one report.
    return !was;
}

bool MicrophoneFault::value() const {
    std::lock_guard guard(lock_);
    return value_;
}

namespace {

class PulseSession final : public MicrophoneBackend::Session {
public:
    explicit PulseSession(std::unique_ptr<platform::desktop::PulseRecordStream> stream) : stream_(std::move(stream)) {}
    void stop() override { stream_->stop(); }
    bool running() const override { return stream_->running(); }

private:
    std::unique_ptr<platform::desktop::PulseRecordStream> stream_;
};

class PulseBackend final : public MicrophoneBackend {
public:
    std::unique_ptr<Session> open(const MicrophoneDevice& device, Callbacks callbacks) override {
        platform::desktop::PulseAudio::RecordCallbacks pulse;
        pulse.samples = std::move(callbacks.samples);
        pulse.failed = std::move(callbacks.runtimeError);
        try {
            // The record stream's start errors propagate out of `open`, leaving no session behind.
            return std::make_unique<PulseSession>(
                platform::desktop::PulseAudio::shared().record(device.uid, std::move(pulse), 4.0));
        } catch (const platform::desktop::PulseAudioError& e) {
            // A missing source becomes `unavailable`, as the backend contract promises; every
            // other sound-server error is rethrown unchanged.
            if (e.code() == platform::desktop::PulseAudioError::noSuchSource)
                throw CorvaneError::unavailable(e.description());
            throw;
        }
    }
    std::shared_ptr<const SynchronisationClock> clock() const override { return SynchronisationClock::host(); }
};

}  // namespace

std::shared_ptr<MicrophoneBackend> MicrophoneBackend::pulseAudio() {
    static const std::shared_ptr<MicrophoneBackend> backend = std::make_shared<PulseBackend>();
    return backend;
}

MicrophoneInput::MicrophoneInput(MicrophoneDevice device, std::shared_ptr<RollingAudio> audio, double epoch,
                                 Options options)
    : device_(std::move(device)),
      feed_(options.uptime ? options.uptime : platform::systemClockPtr()),
      audio_(std::move(audio)),
      epoch_(epoch),
      options_(std::move(options)),
      samples_(makeLabelledExecutor("corvane.microphone-samples")) {
    // Absent options are filled here, so the rest of the input never checks for null backend or
    // emit.
    if (!options_.backend) options_.backend = MicrophoneBackend::pulseAudio();
    if (!options_.emit) options_.emit = [](const nlohmann::json& event) { corvane::emit(event); };
    // The clock is taken once; every buffer of this input is converted with it.
    clock_ = options_.backend->clock();
}

std::shared_ptr<MicrophoneInput> MicrophoneInput::make(MicrophoneDevice device, std::shared_ptr<RollingAudio> audio,
                                                       double epoch, Options options) {
    return std::shared_ptr<MicrophoneInput>(
        new MicrophoneInput(std::move(device), std::move(audio), epoch, std::move(options)));
}

MicrophoneInput::~MicrophoneInput() {
    std::unique_ptr<MicrophoneBackend::Session> session;
    {
        std::lock_guard guard(sessionLock_);
        // The session is moved out under the lock and stopped outside it, so a callback needing
        // the lock cannot deadlock against the stop.
        session = std::move(session_);
    }
    if (session) session->stop();
}

void MicrophoneInput::report(const char* code) {
    // Only the first fault emits a diagnostic; later ones are silently absorbed.
    if (fault_.set()) options_.emit(host::events::captureDiagnostic(code));
}

void MicrophoneInput::start() {
    // Checked before opening so a sealed buffer never starts a device session.
    if (audio_->sealed()) throw CorvaneError::unavailable("the meeting's microphone buffer is sealed");
    const std::weak_ptr<MicrophoneInput> weak = weak_from_this();
    const std::shared_ptr<platform::SerialExecutor> queue = samples_;
    MicrophoneBackend::Callbacks callbacks;
    callbacks.samples = [weak, queue](std::shared_ptr<SampleBuffer> buffer) {
        queue->post([weak, buffer = std::move(buffer)] {
            // If the input is gone by the time the posted work runs, the buffer is dropped.
            if (auto input = weak.lock()) input->captureOutput(buffer);
        });
    };
    callbacks.runtimeError = [weak, queue] {
        queue->post([weak] {
            // Dropped once stopped, like the observer it stands for.
            if (auto input = weak.lock(); input && !input->feed_.closed()) input->report("microphone-session-error");
        });
    };
    auto session = options_.backend->open(device_, std::move(callbacks));
    {
        std::lock_guard guard(sessionLock_);
        session_ = std::move(session);
    }
    // Sealed while opening: the session stays stored so the caller's `stop` shuts it down.
    if (audio_->sealed()) throw platform::CancellationError();
    // A fault reported during opening counts as failure even when the session claims to run.
    if (!sessionRunning() || fault_.value()) throw CorvaneError::unavailable("the session is not running");
}

void MicrophoneInput::stop() {
    // The feed is closed first so that queued buffers are dropped by `captureOutput`'s checks
    // while the session is being stopped.
    feed_.close();
    std::unique_ptr<MicrophoneBackend::Session> session;
    {
        std::lock_guard guard(sessionLock_);
        session = std::move(session_);
    }
    if (session) session->stop();
}

bool MicrophoneInput::sessionRunning() const {
    std::lock_guard guard(sessionLock_);
    return session_ && session_->running();
}

void MicrophoneInput::captureOutput(const std::shared_ptr<SampleBuffer>& sampleBuffer) {
    if (audio_->sealed() || feed_.closed()) return;
    const std::shared_ptr<const SynchronisationClock> clock = clock_;
    if (audio_->sealed() || feed_.closed()) return;
    try {
        MicrophonePacket packet = MicrophonePacket::decode(sampleBuffer, clock.get());
        feed_.append(*packet.buffer, packet.hostTime, epoch_, *audio_);
    } catch (...) {
        // Failures after stop or seal stay silent; otherwise any decode or append error reports
        // "microphone-sample-invalid" once per input.
        if (audio_->sealed() || feed_.closed()) return;
        report("microphone-sample-invalid");
    }
}

// Returns once every buffer posted before the call has been handled.
void MicrophoneInput::drainSamples() { samples_->drain(); }

}  // namespace corvane
