/*
 * Implements test doubles for application audio capture and microphone backends, plus toneBuffer,
 * which builds PCM sample buffers for them. FakeApplicationAudioSource hands out
 * FakeApplicationStreams whose start outcome comes from a queued plan, records every stream and
 * counts application-list calls; tests drive streams with deliver, completeStart and
 * stopWithError. FakeMicrophones opens FakeSessions backed by shared SessionState and can refuse
 * devices or hold opens until release. It pushes tone buffers into the newest running session and
 * uses a counting clock to wait until the consumer has converted them. Shared state is
 * mutex-guarded, and the callbacks shown run outside those locks.
 */
#include "tests/support/capture/CaptureFakes.hpp"

#include <chrono>
#include <cmath>
#include <cstring>

namespace corvane::testing {

using platform::audio::FormatDescription;
using platform::audio::MediaTime;
using platform::audio::MediaType;
using platform::audio::SampleBuffer;
using platform::audio::StreamDescription;
using platform::desktop::ApplicationAudioConfiguration;
using platform::desktop::ApplicationAudioError;
using platform::desktop::ApplicationAudioStream;
using platform::desktop::ShareableApplication;

// Builds an interleaved, packed PCM buffer of a 440 Hz sine, either 32-bit float or 16-bit signed
// integer. i / channels is the frame index, so every channel of a frame carries the same sample.
// Non-positive frames give an empty buffer, and a non-finite seconds gives an invalid timestamp.
std::shared_ptr<SampleBuffer> toneBuffer(double seconds, std::int64_t frames, double rate, std::uint32_t channels,
                                         bool floatSamples, float amplitude) {
    StreamDescription d;
    d.sampleRate = rate;
    d.formatId = StreamDescription::formatLinearPCM;
    d.channelsPerFrame = channels;
    d.framesPerPacket = 1;
    d.bitsPerChannel = floatSamples ? 32 : 16;
    d.formatFlags =
        (floatSamples ? StreamDescription::flagIsFloat : StreamDescription::flagIsSignedInteger) | StreamDescription::flagIsPacked;
    // Example: 16-bit stereo gives 2 × 2 = 4 bytes per frame.
    d.bytesPerFrame = d.bitsPerChannel / 8 * channels;
    d.bytesPerPacket = d.bytesPerFrame;
    const std::size_t count = frames > 0 ? static_cast<std::size_t>(frames) * channels : 0;
    std::vector<std::byte> bytes(count * (d.bitsPerChannel / 8));
    for (std::size_t i = 0; i < count; ++i) {
        const float v = amplitude * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i / channels) / rate));
        if (floatSamples) {
            std::memcpy(bytes.data() + i * 4, &v, 4);
        } else {
            // Integer samples scale by 32767, so amplitude 1 maps to the int16 maximum.
            const auto q = static_cast<std::int16_t>(std::lround(v * 32767));
            std::memcpy(bytes.data() + i * 2, &q, 2);
        }
    }
    // Presentation time in nanoseconds: 1.5 s becomes 1500000000 / 1000000000.
    const MediaTime time = std::isfinite(seconds) ? MediaTime::make(std::llround(seconds * 1e9), 1000000000)
                                                  : MediaTime::invalid();
    return SampleBuffer::makeAudio(FormatDescription{MediaType::audio, d}, frames, time, std::move(bytes));
}

// ---- application audio ----

void FakeApplicationStream::startCapture(std::function<void(std::exception_ptr)> completion) {
    // The plan is fixed at construction. succeed and fail call completion after unlocking, while
    // hold parks it for completeStart.
    std::unique_lock guard(mutex_);
    switch (plan_) {
        case StartResult::succeed:
            state_ = State::running;
            guard.unlock();
            completion(nullptr);
            return;
        case StartResult::fail:
            state_ = State::failedToStart;
            guard.unlock();
            completion(std::make_exception_ptr(ApplicationAudioError("The stream did not start.")));
            return;
        case StartResult::hold:
            state_ = State::starting;
            heldStart_ = std::move(completion);
            return;
    }
}

void FakeApplicationStream::completeStart(bool succeed) {
    std::function<void(std::exception_ptr)> completion;
    {
        std::lock_guard guard(mutex_);
        // Swapping out the held completion means a second completeStart finds none and calls
        // nothing; the state changes only while still starting.
        completion.swap(heldStart_);
        if (state_ == State::starting) state_ = succeed ? State::running : State::failedToStart;
    }
    if (completion)
        completion(succeed ? nullptr : std::make_exception_ptr(ApplicationAudioError("The stream did not start.")));
}

void FakeApplicationStream::stopCapture(std::function<void(std::exception_ptr)> completion) {
    {
        std::lock_guard guard(mutex_);
        state_ = State::stopped;
    }
    // Stopping always reports success, whatever the prior state.
    completion(nullptr);
}

void FakeApplicationStream::deliver(std::shared_ptr<SampleBuffer> buffer, bool evenIfStopped) {
    // Buffers are dropped unless the stream is running; evenIfStopped forces delivery so tests can
    // send late samples.
    if (!evenIfStopped && state() != State::running) return;
    if (callbacks_.samples) callbacks_.samples(std::move(buffer));
}

void FakeApplicationStream::stopWithError() {
    {
        std::lock_guard guard(mutex_);
        // Only a running stream becomes stopped, but the stopped callback fires with an error in
        // every case.
        if (state_ == State::running) state_ = State::stopped;
    }
    if (callbacks_.stopped) callbacks_.stopped(std::make_exception_ptr(ApplicationAudioError("The stream ended.")));
}

FakeApplicationStream::State FakeApplicationStream::state() const {
    std::lock_guard guard(mutex_);
    return state_;
}

void FakeApplicationAudioSource::shareableApplications(
    std::function<void(std::vector<ShareableApplication>, std::exception_ptr)> completion) {
    std::vector<ShareableApplication> applications;
    {
        std::lock_guard guard(mutex_);
        // Counts every list request so tests can assert how often applications were enumerated.
        ++listCalls_;
        applications = applications_;
    }
    completion(std::move(applications), nullptr);
}

std::shared_ptr<ApplicationAudioStream> FakeApplicationAudioSource::makeStream(
    const ShareableApplication& application, const ApplicationAudioConfiguration& configuration,
    ApplicationAudioStream::Callbacks callbacks) {
    std::lock_guard guard(mutex_);
    FakeApplicationStream::StartResult plan = FakeApplicationStream::StartResult::succeed;
    // Each new stream takes the next queued start result; once the queue is empty, streams
    // succeed.
    if (!plan_.empty()) {
        plan = plan_.front();
        plan_.pop_front();
    }
    auto stream = std::make_shared<FakeApplicationStream>(application, configuration, std::move(callbacks), plan);
    // Every stream is retained for streams() and lastStream(), so tests can drive streams that the
    // code under test created.
    streams_.push_back(stream);
    return stream;
}

void FakeApplicationAudioSource::setApplications(std::vector<ShareableApplication> applications) {
    std::lock_guard guard(mutex_);
    applications_ = std::move(applications);
}

void FakeApplicationAudioSource::planStarts(std::vector<FakeApplicationStream::StartResult> plan) {
    std::lock_guard guard(mutex_);
    // Replaces any remaining plan rather than appending to it.
    plan_.assign(plan.begin(), plan.end());
}

int FakeApplicationAudioSource::listCalls() const {
    std::lock_guard guard(mutex_);
    return listCalls_;
}

std::vector<std::shared_ptr<FakeApplicationStream>> FakeApplicationAudioSource::streams() const {
    std::lock_guard guard(mutex_);
    return streams_;
}

std::shared_ptr<FakeApplicationStream> FakeApplicationAudioSource::lastStream() const {
    std::lock_guard guard(mutex_);
    // Null when no stream has been made.
    return streams_.empty() ? nullptr : streams_.back();
}

// ---- microphones ----

// The host clock, counting conversions so that `push` can tell when a session's queue has reached a buffer.
class FakeMicrophones::CountingClock final : public SynchronisationClock {
public:
    // Each conversion bumps calls and wakes waiters in push, which measures the session queue's
    // progress by these counts.
    double hostSeconds(const MediaTime& time) const override {
        {
            std::lock_guard guard(mutex);
            ++calls;
        }
        cv.notify_all();
        return time.seconds();
    }
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    mutable std::uint64_t calls = 0;
};

class FakeMicrophones::FakeSession final : public MicrophoneBackend::Session {
public:
    explicit FakeSession(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
    // Destroying a session marks its shared state not running, so newest no longer finds it.
    ~FakeSession() override { stop(); }
    void stop() override { state_->running = false; }
    bool running() const override { return state_->running; }

private:
    std::shared_ptr<SessionState> state_;
};

FakeMicrophones::FakeMicrophones() : clock_(std::make_shared<CountingClock>()) {}

std::shared_ptr<const SynchronisationClock> FakeMicrophones::clock() const { return clock_; }

std::unique_ptr<MicrophoneBackend::Session> FakeMicrophones::open(const MicrophoneDevice& device, Callbacks callbacks) {
    std::unique_lock guard(mutex_);
    // The uid is recorded before any hang or refusal, so opened() includes attempts that then
    // block or throw.
    opened_.push_back(device.uid);
    if (hang_) {
        hanging_ = true;
        cv_.notify_all();
        // While hanging, open blocks with mutex_ released until release clears hang_;
        // waitUntilHanging observes hanging_ meanwhile.
        cv_.wait(guard, [&] { return !hang_; });
        hanging_ = false;
    }
    // Unknown uids read as not refused because operator[] inserts false; a refused open throws and
    // creates no session.
    if (refused_[device.uid]) throw CorvaneError::unavailable("the device is gone");
    auto state = std::make_shared<SessionState>();
    state->uid = device.uid;
    state->callbacks = std::move(callbacks);
    sessions_.push_back(state);
    return std::make_unique<FakeSession>(state);
}

void FakeMicrophones::refuse(const std::string& uid, bool refused) {
    std::lock_guard guard(mutex_);
    refused_[uid] = refused;
}

void FakeMicrophones::hangOpens() {
    std::lock_guard guard(mutex_);
    hang_ = true;
}

void FakeMicrophones::release() {
    {
        std::lock_guard guard(mutex_);
        hang_ = false;
    }
    cv_.notify_all();
}

// Waits up to 20 seconds for an open to block; returns false on timeout.
bool FakeMicrophones::waitUntilHanging() {
    std::unique_lock guard(mutex_);
    return cv_.wait_for(guard, std::chrono::seconds(20), [&] { return hanging_; });
}

bool FakeMicrophones::hanging() const {
    std::lock_guard guard(mutex_);
    return hanging_;
}

std::shared_ptr<FakeMicrophones::SessionState> FakeMicrophones::newest(const std::string& uid) const {
    std::lock_guard guard(mutex_);
    // Searches newest first and skips stopped sessions, so a reopened device resolves to its
    // latest live session.
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
        if ((*it)->uid == uid && (*it)->running) return *it;
    return nullptr;
}

bool FakeMicrophones::push(const std::string& uid, double hostSeconds, std::int64_t frames) {
    auto session = newest(uid);
    // Returns false when the device has no running session or no samples callback.
    if (!session || !session->callbacks.samples) return false;
    std::uint64_t before;
    {
        std::lock_guard guard(clock_->mutex);
        // The count is read before delivering so that only conversions made after this point count
        // toward the two awaited.
        before = clock_->calls;
    }
    // The second buffer is converted only once the first was handled: the session's queue is serial.
    session->callbacks.samples(toneBuffer(hostSeconds, frames));
    // The second buffer's timestamp follows the first by frames / 16000 seconds.
    session->callbacks.samples(toneBuffer(hostSeconds + static_cast<double>(frames) / 16000, frames));
    std::unique_lock guard(clock_->mutex);
    // True once at least two more conversions happen within 20 seconds; false on timeout.
    return clock_->cv.wait_for(guard, std::chrono::seconds(20), [&] { return clock_->calls >= before + 2; });
}

void FakeMicrophones::fail(const std::string& uid) {
    auto session = newest(uid);
    if (!session) return;
    // Marks the session stopped before reporting the error, so running(uid) is already false
    // inside the callback.
    session->running = false;
    if (session->callbacks.runtimeError) session->callbacks.runtimeError();
}

std::vector<std::string> FakeMicrophones::opened() const {
    std::lock_guard guard(mutex_);
    return opened_;
}

bool FakeMicrophones::running(const std::string& uid) const { return newest(uid) != nullptr; }

int FakeMicrophones::runningSessions() const {
    std::lock_guard guard(mutex_);
    int n = 0;
    // Counts every session ever opened that is still running.
    for (const auto& s : sessions_) n += s->running ? 1 : 0;
    return n;
}

}  // namespace corvane::testing
