// The microphone input: decoding the server's buffers, the feed's health and appends, and the input's fault.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/MicrophoneInput.hpp"
#include "Platform/system/Error.hpp"

namespace corvane {
namespace {

using platform::audio::FormatDescription;
using platform::audio::MediaTime;
using platform::audio::MediaType;
using platform::audio::SampleBuffer;
using platform::audio::StreamDescription;

// Describes one synthetic buffer. The defaults give 480 mono float frames at 48 kHz, which is 10
// ms, stamped at host time 100 s, and each decode case changes one field to break one rule.
struct BufferShape {
    double rate = 48000;
    std::uint32_t channels = 1;
    std::int64_t frames = 480;
    double seconds = 100.0;  // presentation time, host seconds
    bool floatSamples = true;
    std::uint32_t formatId = StreamDescription::formatLinearPCM;
    bool withDescription = true;
    float amplitude = 0.25f;
};

// A sample buffer of a 440 Hz tone, interleaved, as the sound server delivers them.
std::shared_ptr<SampleBuffer> makeBuffer(const BufferShape& s) {
    // The description is made consistent with the shape: packed, one frame per packet, so
    // bytesPerFrame is bytes per sample times channels; for example 2 channels of 16-bit samples
    // give 4 bytes per frame.
    StreamDescription d;
    d.sampleRate = s.rate;
    d.formatId = s.formatId;
    d.channelsPerFrame = s.channels;
    d.framesPerPacket = 1;
    d.bitsPerChannel = s.floatSamples ? 32 : 16;
    d.formatFlags = (s.floatSamples ? StreamDescription::flagIsFloat : StreamDescription::flagIsSignedInteger) |
                    StreamDescription::flagIsPacked;
    d.bytesPerFrame = d.bitsPerChannel / 8 * s.channels;
    d.bytesPerPacket = d.bytesPerFrame;
    // Interleaved sample count. A non-positive frame count gives an empty byte vector, but
    // s.frames is still passed to makeAudio as the declared count, so the zero-frame case reaches
    // decode as written.
    const std::size_t count = s.frames > 0 ? static_cast<std::size_t>(s.frames) * s.channels : 0;
    std::vector<std::byte> bytes(count * (d.bitsPerChannel / 8));
    for (std::size_t i = 0; i < count; ++i) {
        // The fallback rate is used only to compute the tone, so the rate 0 and NaN cases still
        // get finite samples; the stream description keeps the bad rate.
        const double rate = s.rate > 0 && std::isfinite(s.rate) ? s.rate : 48000;
        // i / s.channels is an integer frame index, so every channel of one frame gets the same
        // value. With 0 channels the count is 0 and this loop never runs.
        const float v = s.amplitude * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i / s.channels) / rate));
        if (s.floatSamples) std::memcpy(bytes.data() + i * 4, &v, 4);
        else {
            // Quantises to 16 bits, so the default amplitude of 0.25 peaks near 8192.
            const auto q = static_cast<std::int16_t>(std::lround(v * 32767));
            std::memcpy(bytes.data() + i * 2, &q, 2);
        }
    }
    std::optional<FormatDescription> format;
    if (s.withDescription) format = FormatDescription{MediaType::audio, d};
    // Presentation time is in nanoseconds over a timescale of 1e9, so 100 s becomes
    // 100000000000/1000000000.
    return SampleBuffer::makeAudio(format, s.frames,
                                   MediaTime::make(std::llround(s.seconds * 1e9), 1000000000), std::move(bytes));
}

// decode takes a plain clock pointer; the no-clock cases pass nullptr instead of this.
const SynchronisationClock* hostClock() { return SynchronisationClock::host().get(); }

// ---- decode ----

TEST(MicrophonePacket, RejectsMalformedBuffers) {
    struct Case {
        const char* what;
        BufferShape shape;
        bool withClock = true;
    };
    // Copies a default, valid shape and applies one change, so each case differs from an accepted
    // buffer in a single field.
    auto with = [](auto change) {
        BufferShape s;
        change(s);
        return s;
    };
    // Each case sits just past a limit that DecodesEachBufferInItsOwnFormat accepts: 33 channels
    // against 32, 384001 Hz against 384000, and 16001 frames at 8000 Hz, just over the 2 s of
    // 768000 frames at 384000 Hz.
    const std::vector<Case> cases = {
        {"no clock", BufferShape{}, false},
        {"no stream description", with([](BufferShape& s) { s.withDescription = false; })},
        {"not PCM", with([](BufferShape& s) { s.formatId = 0x61616320; })},  // 'aac '
        {"33 channels", with([](BufferShape& s) { s.channels = 33; })},
        {"0 channels", with([](BufferShape& s) { s.channels = 0; })},
        {"rate 0", with([](BufferShape& s) { s.rate = 0; })},
        {"rate 384001", with([](BufferShape& s) { s.rate = 384001; s.frames = 100; })},
        {"rate NaN", with([](BufferShape& s) { s.rate = std::nan(""); })},
        {"0 samples", with([](BufferShape& s) { s.frames = 0; })},
        {"more than 2 s", with([](BufferShape& s) { s.rate = 8000; s.frames = 16001; })},
        {"time before the host clock's origin", with([](BufferShape& s) { s.seconds = -1; })},
    };
    // Each case must throw CorvaneError of kind invalidAudio. A normal return records a failure,
    // and an exception of any other type escapes and fails the test.
    for (const auto& c : cases) {
        const auto buffer = makeBuffer(c.shape);
        try {
            MicrophonePacket::decode(buffer, c.withClock ? hostClock() : nullptr);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const CorvaneError& e) {
            EXPECT_EQ(e.kind(), CorvaneError::Kind::invalidAudio) << c.what;
        }
    }
}

// The byte count is halved from 1920 to 960 while sampleCount still claims 480 frames, so decode
// has to check the byte length against the declared count.
TEST(MicrophonePacket, RejectsABufferWhoseBytesFallShortOfItsCount) {
    auto good = makeBuffer({});
    auto data = good->data();
    data.resize(data.size() / 2);
    auto shortBuffer = SampleBuffer::makeAudio(good->formatDescription(), good->sampleCount(),
                                               good->presentationTimeStamp(), std::move(data));
    EXPECT_THROW(MicrophonePacket::decode(shortBuffer, hostClock()), CorvaneError);
}

// Decode keeps each buffer's own rate, channel count and frame count. hostTime is the presentation
// time in seconds, compared with DOUBLE_EQ because it went through integer nanoseconds.
TEST(MicrophonePacket, DecodesEachBufferInItsOwnFormat) {
    struct Case {
        BufferShape shape;
    };
    const std::vector<BufferShape> shapes = {
        {.rate = 44100, .channels = 1, .frames = 441, .seconds = 10.0},
        {.rate = 48000, .channels = 2, .frames = 480, .seconds = 10.01, .floatSamples = false},
        {.rate = 384000, .channels = 32, .frames = 768000, .seconds = 12.0},  // the limits themselves
    };
    for (const auto& s : shapes) {
        const auto packet = MicrophonePacket::decode(makeBuffer(s), hostClock());
        ASSERT_TRUE(packet.buffer);
        EXPECT_EQ(packet.buffer->frameLength(), static_cast<std::uint32_t>(s.frames));
        EXPECT_EQ(packet.buffer->format().channelCount(), s.channels);
        EXPECT_EQ(packet.buffer->format().sampleRate(), s.rate);
        EXPECT_DOUBLE_EQ(packet.hostTime, s.seconds);
    }
}

// ---- feed ----

struct FeedFixture {
    // The feed and the audio share one manual clock, starting at 500 s, so the feed's health times
    // and the audio's clock move together.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(500.0);
    MicrophoneFeed feed{clock};
    RollingAudio audio{true, clock};

    // Appends with epoch 90, so the session time is hostTime minus 90: a hostTime of 100 lands at
    // 10 s.
    void deliver(double hostTime, const BufferShape& shape = {}) {
        const auto packet = MicrophonePacket::decode(makeBuffer(shape), hostClock());
        feed.append(*packet.buffer, hostTime, /*epoch*/ 90.0, audio);
    }
    // Delivers a 10 ms buffer every 0.1 s for `seconds`.
    void deliverSteadily(double seconds) {
        // The 1e-9 keeps accumulated 0.1 steps from adding an extra round; for example 0.9 s gives
        // 9 buffers and advances the clock 0.9 s.
        for (double t = 0; t < seconds - 1e-9; t += 0.1) {
            deliver(100);
            clock->advance(0.1);
        }
    }
    MicrophoneStatus status() { return feed.status(clock->monotonicSeconds()); }
};

// Argument order is stalled, receiving, ready, stable.
MicrophoneStatus st(bool stalled, bool receiving, bool ready, bool stable) { return {stalled, receiving, ready, stable}; }

TEST(MicrophoneFeed, HealthOverTime) {
    FeedFixture f;
    f.feed.install();
    EXPECT_EQ(f.status(), st(false, false, false, false));
    f.clock->advance(3.0);
    EXPECT_EQ(f.status(), st(false, false, false, false));  // not yet more than 3 s
    f.clock->advance(0.01);
    EXPECT_EQ(f.status(), st(true, false, false, false));  // stalled 3 s after installation

    // A run starts with the first buffer: after 0.9 s of buffers the feed is receiving but not yet
    // ready.
    f.deliverSteadily(0.9);
    EXPECT_EQ(f.status(), st(false, true, false, false));
    f.deliverSteadily(0.2);
    EXPECT_EQ(f.status(), st(false, true, true, false));  // ready after 1 s
    // The run now spans 0.9 + 0.2 + 9.0 = 10.1 s.
    f.deliverSteadily(9.0);
    EXPECT_EQ(f.status(), st(false, true, true, true));   // stable after 10 s
    f.clock->advance(0.5);
    EXPECT_EQ(f.status(), st(false, true, false, false));  // nothing in the last 0.5 s
    // This is more than 3 s since the last buffer, which came 0.1 s before deliverSteadily
    // returned, then 0.5 s and 2.6 s.
    f.clock->advance(2.6);
    EXPECT_EQ(f.status(), st(true, true, false, false));   // stalled after more than 3 s

    // A gap of more than 3 s restarts the run.
    f.deliverSteadily(0.5);
    // Only 0.5 s of the new run counts, so the feed is not ready; after 1.1 s in total it is ready
    // again.
    EXPECT_EQ(f.status(), st(false, true, false, false));
    f.deliverSteadily(0.6);
    EXPECT_EQ(f.status(), st(false, true, true, false));
}

TEST(MicrophoneFeed, GapOfThreeSecondsOrLessKeepsTheRun) {
    FeedFixture f;
    f.deliverSteadily(1.0);
    f.clock->advance(2.9);  // 3.0 s since the last buffer
    f.deliver(100);
    EXPECT_TRUE(f.status().ready);
}

// Before install the feed is pending: stall time is measured from its creation at clock 500, and
// appends reach no audio.
TEST(MicrophoneFeed, PendingFeedTracksHealthButAddsNoAudio) {
    FeedFixture f;
    f.clock->advance(3.01);
    EXPECT_TRUE(f.status().stalled);  // counted from the feed's creation
    f.deliverSteadily(1.1);
    EXPECT_TRUE(f.status().ready);
    EXPECT_EQ(f.audio.buffered(), 0);

    f.feed.install();
    EXPECT_EQ(f.status(), st(false, false, false, false));  // health starts afresh
    f.deliver(80.0);  // 10 ms stamped before the epoch: appended at session time 0
    f.deliver(100.5); // 10 ms at session time 10.5 s (the gap is a new segment)
    // Two 10 ms buffers give 160 samples each, which implies 16000 samples per second in the
    // rolling audio.
    EXPECT_EQ(f.audio.buffered(), 320);
    // Only the first segment comes out: start 0 and 160 samples, because the 10.5 s gap opened a
    // second segment.
    auto window = f.audio.take(true);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start, 0);
    EXPECT_EQ(window->samples.size(), 160u);
}

TEST(MicrophoneFeed, FormatChangesBetweenBuffersAreConverted) {
    FeedFixture f;
    f.feed.install();
    // Session times are 1.0 s and 1.1 s. Each buffer is 0.1 s in a different format and should
    // become 1600 samples; the tolerance of 2 allows for rounding in the conversion.
    f.deliver(91.0, {.rate = 44100, .channels = 1, .frames = 4410});                         // 0.1 s at 1.0
    f.deliver(91.1, {.rate = 48000, .channels = 2, .frames = 4800, .floatSamples = false});  // 0.1 s at 1.1
    EXPECT_NEAR(static_cast<double>(f.audio.buffered()), 3200, 2);
    auto window = f.audio.take(true);
    ASSERT_TRUE(window);
    // A start of 16000 is 1.0 s at 16000 samples per second.
    EXPECT_EQ(window->start, 16000);
    EXPECT_FALSE(f.audio.failure());
}

TEST(MicrophoneFeed, ClosedFeedOrSealedAudioTakesNothingAndInvalidTimesThrow) {
    FeedFixture f;
    f.feed.install();
    const auto packet = MicrophonePacket::decode(makeBuffer({}), hostClock());
    // While the feed is open, a NaN host time throws, and the throw is not recorded as a callback.
    EXPECT_THROW(f.feed.append(*packet.buffer, std::nan(""), 90, f.audio), CorvaneError);
    EXPECT_FALSE(f.feed.health().lastCallback);

    f.feed.close();
    // Once the feed is closed, even a NaN time returns without throwing, and nothing is appended.
    f.feed.append(*packet.buffer, std::nan(""), 90, f.audio);  // dropped silently once closed
    f.feed.append(*packet.buffer, 100, 90, f.audio);
    EXPECT_FALSE(f.feed.health().lastCallback);
    EXPECT_EQ(f.audio.buffered(), 0);
}

// ---- input ----

class FakeBackend final : public MicrophoneBackend {
public:
    // stop empties the owner's callbacks under the mutex and clears running, so a later push or
    // runtimeError finds an empty function and does nothing.
    class FakeSession final : public Session {
    public:
        explicit FakeSession(FakeBackend& owner) : owner_(owner) {}
        void stop() override {
            std::lock_guard guard(owner_.mutex);
            owner_.callbacks = {};
            owner_.running = false;
        }
        bool running() const override { return owner_.running; }

    private:
        FakeBackend& owner_;
    };

    // The device uid is recorded before any refusal, so tests can tell whether open was reached at
    // all.
    std::unique_ptr<Session> open(const MicrophoneDevice& device, Callbacks c) override {
        opened.push_back(device.uid);
        if (refuse) throw CorvaneError::unavailable("gone");
        std::lock_guard guard(mutex);
        callbacks = std::move(c);
        running = startsRunning;
        return std::make_unique<FakeSession>(*this);
    }
    // With withClock false this returns nullptr, and SessionWithoutAClockRejectsItsBuffers expects
    // every buffer of that session to be rejected.
    std::shared_ptr<const SynchronisationClock> clock() const override {
        return withClock ? SynchronisationClock::host() : nullptr;
    }

    // The callback is copied under the lock and called outside it, so a callback that calls stop
    // does not lock the mutex it already holds.
    void push(std::shared_ptr<SampleBuffer> buffer) {
        std::function<void(std::shared_ptr<SampleBuffer>)> samples;
        {
            std::lock_guard guard(mutex);
            samples = callbacks.samples;
        }
        if (samples) samples(std::move(buffer));
    }
    void runtimeError() {
        std::function<void()> error;
        {
            std::lock_guard guard(mutex);
            error = callbacks.runtimeError;
        }
        if (error) error();
    }

    std::mutex mutex;
    Callbacks callbacks;
    // Atomic because running() reads it without taking the mutex.
    std::atomic<bool> running = false;
    // The value running gets on open; false gives a session that does not run after it starts.
    bool startsRunning = true;
    bool refuse = false;
    bool withClock = true;
    std::vector<std::string> opened;
};

struct InputFixture {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(500.0);
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<RollingAudio> audio = std::make_shared<RollingAudio>(true, clock);
    std::mutex eventsMutex;
    std::vector<nlohmann::json> events;
    std::shared_ptr<MicrophoneInput> input;

    InputFixture() { remake(); }
    // Builds a new input from the current backend and clock; SessionWithoutAClockRejectsItsBuffers
    // calls it after changing withClock.
    void remake() {
        MicrophoneInput::Options options;
        options.backend = backend;
        options.uptime = clock;
        options.emit = [this](const nlohmann::json& e) {
            std::lock_guard guard(eventsMutex);
            events.push_back(e);
        };
        // Uses epoch 90, as FeedFixture does, so a buffer stamped at host time 100 lands at
        // session time 10 s.
        input = MicrophoneInput::make({3, "usb", "USB"}, audio, 90.0, options);
    }
    std::vector<std::string> codes() {
        std::lock_guard guard(eventsMutex);
        std::vector<std::string> out;
        // at() throws if an event lacks "event" or "code".
        for (const auto& e : events) out.push_back(e.at("event").get<std::string>() + ":" + e.at("code").get<std::string>());
        return out;
    }
};

TEST(MicrophoneInput, BadBuffersSetTheFaultAndReportOncePerInput) {
    InputFixture f;
    f.input->start();
    f.input->install();
    // Each of the five buffers breaks a different rule, yet only one diagnostic comes out for the
    // input.
    for (const BufferShape& bad : std::vector<BufferShape>{{.channels = 33}, {.rate = 0}, {.frames = 0},
                                                       {.rate = 8000, .frames = 16001}, {.formatId = 1}})
        f.backend->push(makeBuffer(bad));
    f.input->drainSamples();
    EXPECT_TRUE(f.input->fault().value());
    EXPECT_EQ(f.codes(), (std::vector<std::string>{"capture-diagnostic:microphone-sample-invalid"}));

    f.backend->push(makeBuffer({.seconds = 100}));  // good buffers still arrive; the session is not stopped here
    f.input->drainSamples();
    // The later good 10 ms buffer still arrives, giving 160 samples.
    EXPECT_EQ(f.audio->buffered(), 160);
    f.backend->runtimeError();  // the fault is set already: nothing more is reported
    EXPECT_EQ(f.codes().size(), 1u);
}

TEST(MicrophoneInput, SessionWithoutAClockRejectsItsBuffers) {
    InputFixture f;
    f.backend->withClock = false;
    f.remake();
    f.input->start();
    f.backend->push(makeBuffer({}));
    f.input->drainSamples();
    EXPECT_EQ(f.codes(), (std::vector<std::string>{"capture-diagnostic:microphone-sample-invalid"}));
}

// The first runtime error sets the fault and reports a session error. The second error and the
// later bad buffer add nothing.
TEST(MicrophoneInput, RuntimeErrorIsReportedOnceAndBeatsLaterBadBuffers) {
    InputFixture f;
    f.input->start();
    f.backend->runtimeError();
    f.backend->runtimeError();
    f.backend->push(makeBuffer({.channels = 33}));
    f.input->drainSamples();
    EXPECT_TRUE(f.input->fault().value());
    EXPECT_EQ(f.codes(), (std::vector<std::string>{"capture-diagnostic:microphone-session-error"}));
}

TEST(MicrophoneInput, NothingArrivesAfterStop) {
    InputFixture f;
    f.input->start();
    f.input->install();
    f.backend->push(makeBuffer({.seconds = 100}));
    f.input->drainSamples();
    const auto health = f.input->feed().health();
    const auto buffered = f.audio->buffered();

    f.input->stop();
    EXPECT_FALSE(f.input->sessionRunning());
    // A buffer already queued when the session stopped is dropped too, good or bad.
    f.input->captureOutput(makeBuffer({.seconds = 100.1}));
    f.input->captureOutput(makeBuffer({.channels = 33}));
    f.input->drainSamples();
    EXPECT_EQ(f.input->feed().health().lastCallback, health.lastCallback);
    EXPECT_EQ(f.audio->buffered(), buffered);
    EXPECT_TRUE(f.codes().empty());
    f.input->stop();  // twice is harmless
}

TEST(MicrophoneInput, StartFailures) {
    {
        InputFixture f;  // a sealed buffer: nothing is opened
        // The audio is sealed, so start must throw before opening the device; the opened list
        // stays empty.
        f.audio->seal();
        EXPECT_THROW(f.input->start(), CorvaneError);
        EXPECT_TRUE(f.backend->opened.empty());
    }
    {
        InputFixture f;  // the device is gone
        f.backend->refuse = true;
        try {
            f.input->start();
            ADD_FAILURE() << "started";
        } catch (const CorvaneError& e) {
            EXPECT_EQ(e.kind(), CorvaneError::Kind::unavailable);
        }
    }
    {
        InputFixture f;  // the session does not run after its start
        f.backend->startsRunning = false;
        EXPECT_THROW(f.input->start(), CorvaneError);
        // stop after a failed start must not throw.
        f.input->stop();
    }
    {
        InputFixture f;  // never started: stop is still safe
        f.input->stop();
        // Even without a start, stop closes the feed.
        EXPECT_TRUE(f.input->feed().closed());
    }
}

}  // namespace
}  // namespace corvane
