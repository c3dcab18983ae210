#include "Platform/desktop/PulseAudio.hpp"

#include <pulse/pulseaudio.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>

namespace platform::desktop {

PulseAudioError::PulseAudioError(std::string description, Code code)
    : platform::Error(std::move(description), "corvane.pulseaudio", code) {}

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point deadlineAfter(double seconds) {
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 3600.0) : 0.0;
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(bounded));
}

double monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The sample format a stream records in: the source's own rate and channels, and its own sample type when one of
// ours can hold it (else 32-bit float, which the server converts to).
pa_sample_spec recordSpec(const pa_sample_spec& source) {
    pa_sample_spec spec = source;
    if (spec.format != PA_SAMPLE_S16LE && spec.format != PA_SAMPLE_S32LE && spec.format != PA_SAMPLE_FLOAT32LE)
        spec.format = PA_SAMPLE_FLOAT32LE;
    return spec;
}

platform::audio::StreamDescription describe(const pa_sample_spec& spec) {
    using SD = platform::audio::StreamDescription;
    SD d;
    d.sampleRate = spec.rate;
    d.formatId = SD::formatLinearPCM;
    d.channelsPerFrame = spec.channels;
    d.framesPerPacket = 1;
    switch (spec.format) {
        case PA_SAMPLE_S16LE:
            d.formatFlags = SD::flagIsSignedInteger | SD::flagIsPacked;
            d.bitsPerChannel = 16;
            break;
        case PA_SAMPLE_S32LE:
            d.formatFlags = SD::flagIsSignedInteger | SD::flagIsPacked;
            d.bitsPerChannel = 32;
            break;
        default:
            d.formatFlags = SD::flagIsFloat | SD::flagIsPacked;
            d.bitsPerChannel = 32;
            break;
    }
    d.bytesPerFrame = d.bitsPerChannel / 8 * spec.channels;
    d.bytesPerPacket = d.bytesPerFrame;
    return d;
}

}  // namespace

class RecordStreamImpl;

struct PulseAudio::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;  // under the loop's lock
    std::atomic<int> contextState{PA_CONTEXT_UNCONNECTED};
    std::atomic<bool> wasReady{false};

    std::timed_mutex operations;  // one blocking call at a time

    // Callbacks signal waiting callers here. Never held while taking the loop's lock.
    std::mutex signalMutex;
    std::condition_variable signal;

    struct Subscriber {
        Event event;
        std::function<void()> changed;
    };
    std::mutex subscribersMutex;  // also guards `streams`
    std::list<std::shared_ptr<Subscriber>> subscribers;
    std::set<RecordStreamImpl*> streams;

    Impl() {
        loop = pa_threaded_mainloop_new();
        if (loop) {
            pa_threaded_mainloop_set_name(loop, "corvane.pulse");
            if (pa_threaded_mainloop_start(loop) < 0) {
                pa_threaded_mainloop_free(loop);
                loop = nullptr;
            }
        }
    }

    void notify() {
        { std::lock_guard guard(signalMutex); }
        signal.notify_all();
    }

    template <class Predicate>
    bool waitUntil(SteadyClock::time_point deadline, Predicate done) {
        std::unique_lock guard(signalMutex);
        return signal.wait_until(guard, deadline, done);
    }

    void dispatch(Event event) {
        std::vector<std::shared_ptr<Subscriber>> copy;
        {
            std::lock_guard guard(subscribersMutex);
            for (auto& s : subscribers)
                if (s->event == event) copy.push_back(s);
        }
        for (auto& s : copy) s->changed();
    }

    void sourceRemoved(std::uint32_t index);
    void sinkInputRemoved(std::uint32_t index);

    static void contextStateChanged(pa_context* c, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const pa_context_state_t state = pa_context_get_state(c);
        self->contextState = state;
        if (state == PA_CONTEXT_READY) self->wasReady = true;
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->wasReady.exchange(false))
            self->dispatch(Event::server);  // the server went away: the listeners read again and find nothing
        self->notify();
    }

    static void contextEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
            if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) self->sourceRemoved(index);
            self->dispatch(Event::sources);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            self->dispatch(Event::server);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
                   (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->sinkInputRemoved(index);
        }
    }

    // Under the loop's lock.
    void dropContextLocked() {
        if (!context) return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
        contextState = PA_CONTEXT_UNCONNECTED;
        wasReady = false;
    }

    // With `operations` held. True when the context is ready, connecting (again) when needed.
    bool ensureConnected(SteadyClock::time_point deadline) {
        if (!loop) return false;
        pa_threaded_mainloop_lock(loop);
        if (context) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                pa_threaded_mainloop_unlock(loop);
                return true;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) dropContextLocked();
        }
        if (!context) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
            context = pa_context_new(api, "Corvane");
            if (!context) {
                pa_threaded_mainloop_unlock(loop);
                return false;
            }
            contextState = PA_CONTEXT_UNCONNECTED;
            pa_context_set_state_callback(context, &Impl::contextStateChanged, this);
            pa_context_set_subscribe_callback(context, &Impl::contextEvent, this);
            // The server named by PULSE_SERVER or the session's; never start one of our own.
            if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                dropContextLocked();
                pa_threaded_mainloop_unlock(loop);
                return false;
            }
        }
        pa_threaded_mainloop_unlock(loop);

        waitUntil(deadline, [this] {
            const int s = contextState;
            return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
        });

        pa_threaded_mainloop_lock(loop);
        const bool ready = context && pa_context_get_state(context) == PA_CONTEXT_READY;
        if (ready) {
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
                                                                        PA_SUBSCRIPTION_MASK_SINK_INPUT);
            if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
        } else {
            dropContextLocked();
        }
        pa_threaded_mainloop_unlock(loop);
        return ready;
    }

    // Waits for `op` (made under the loop's lock by the caller) until `done` or the deadline; cancels it when it is
    // still running, so that its callback never runs after this returns.
    template <class Predicate>
    bool finish(pa_operation* op, SteadyClock::time_point deadline, Predicate done) {
        if (!op) return false;
        const bool completed = waitUntil(deadline, done);
        pa_threaded_mainloop_lock(loop);
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop);
        return completed;
    }
};

class RecordStreamImpl final : public PulseRecordStream {
public:
    // With `sinkInput`, a monitor stream of that one sink-input on the source (its sink's monitor).
    RecordStreamImpl(PulseAudio::Impl& owner, std::uint32_t sourceIndex, pa_sample_spec spec,
                     PulseAudio::RecordCallbacks callbacks, std::optional<std::uint32_t> sinkInput = std::nullopt)
        : owner_(owner), sourceIndex_(sourceIndex), sinkInput_(sinkInput), spec_(spec), description_(describe(spec)),
          callbacks_(std::move(callbacks)) {}

    ~RecordStreamImpl() override { stop(); }

    // Under the loop's lock and with `operations` held.
    bool connect(const std::string& sourceName) {
        stream_ = pa_stream_new(owner_.context, sinkInput_ ? "Corvane application audio" : "Corvane microphone", &spec_,
                                nullptr);
        if (!stream_) return false;
        if (sinkInput_ && pa_stream_set_monitor_stream(stream_, *sinkInput_) < 0) return false;
        pa_stream_set_state_callback(stream_, &RecordStreamImpl::stateChanged, this);
        pa_stream_set_read_callback(stream_, &RecordStreamImpl::readable, this);
        pa_buffer_attr attributes;
        std::memset(&attributes, 0xff, sizeof attributes);  // server defaults, except:
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec_));  // ~20 ms chunks
        // A removed source fails the stream instead of moving it to another device.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        return pa_stream_connect_record(stream_, sourceName.c_str(), &attributes, flags) == 0;
    }

    int state() const { return state_; }

    void stop() override {
        if (!owner_.loop) return;
        pa_threaded_mainloop_lock(owner_.loop);
        stopped_ = true;
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        pa_threaded_mainloop_unlock(owner_.loop);
        std::lock_guard guard(owner_.subscribersMutex);
        owner_.streams.erase(this);
    }

    bool running() const override { return !stopped_ && !failed_ && state_ == PA_STREAM_READY; }

    // On the server thread, under the loop's lock.
    void fail() {
        if (stopped_ || failed_.exchange(true)) return;
        if (callbacks_.failed) callbacks_.failed();
    }

    std::uint32_t sourceIndex() const { return sourceIndex_; }
    std::optional<std::uint32_t> sinkInput() const { return sinkInput_; }

private:
    static void stateChanged(pa_stream* s, void* userdata) {
        auto* self = static_cast<RecordStreamImpl*>(userdata);
        self->state_ = pa_stream_get_state(s);
        if (self->state_ == PA_STREAM_FAILED || self->state_ == PA_STREAM_TERMINATED) self->fail();
        self->owner_.notify();
    }

    static void readable(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<RecordStreamImpl*>(userdata);
        const std::size_t frameBytes = pa_frame_size(&self->spec_);
        while (!self->stopped_ && pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            const auto frames = static_cast<std::int64_t>(bytes / frameBytes);
            if (data) {
                self->collect(s, data, static_cast<std::size_t>(frames) * frameBytes, frames);
            } else {
                self->flush();
                self->framesSinceAnchor_ += frames;  // a hole: audio the server dropped
            }
            pa_stream_drop(s);
        }
    }

    // The host time of the first frame of the chunk about to be read. The first chunk is stamped with its arrival
    // minus its own length; later chunks follow on by their frame counts (holes the server reports are counted
    // too), so times neither jitter nor overlap. The server's latency report is not used: for monitor and remapped
    // sources it swings by half a second, and stamps that move back make the buffer drop audio as overlap.
    // A chunk never arrives before its last frame was captured, only late. One that arrives more than 0.5 s before
    // its count says it ends shows the count ran ahead, and the count starts again from that arrival. A late
    // arrival alone shows nothing: a reader held up on a loaded machine gets the chunks of that time one by one
    // afterwards, each as if just captured. So the count moves forward only when every chunk over a whole second,
    // of wall time and of audio, came more than 0.5 s after its count (the server dropped audio unannounced, or the
    // device clock drifted), and by the least of those delays.
    double presentationTime(pa_stream*, std::int64_t frames) {
        const double rate = spec_.rate;
        const double now = monotonicNow();
        const double measured = now - static_cast<double>(frames) / rate;
        const double expected = anchor_ + static_cast<double>(framesSinceAnchor_) / rate;
        const double late = measured - expected;
        if (!anchored_ || late < -0.5) {
            anchored_ = true;
            anchor_ = measured;
            framesSinceAnchor_ = 0;
            lateFrames_ = 0;
            return measured;
        }
        if (lateFrames_ == 0) {
            lateSince_ = now;
            leastLate_ = late;
        }
        leastLate_ = std::min(leastLate_, late);
        lateFrames_ += frames;
        if (now - lateSince_ < 1.0 || static_cast<double>(lateFrames_) < rate) return expected;
        const double shift = leastLate_ > 0.5 ? leastLate_ : 0.0;
        lateFrames_ = 0;
        anchor_ += shift;
        return expected + shift;
    }

    // A server that renders in small steps hands over a few frames at a time (a remapped or monitor source behind
    // a low-latency player: hundreds of pieces a second). Pieces are gathered into buffers of at least 20 ms, so
    // the receivers' per-buffer work (a queue hop, a conversion) never falls behind real time.
    void collect(pa_stream* s, const void* data, std::size_t bytes, std::int64_t frames) {
        if (frames <= 0) return;
        const double seconds = presentationTime(s, frames);
        framesSinceAnchor_ += frames;
        if (pendingFrames_ == 0) pendingTime_ = seconds;
        const auto* begin = static_cast<const std::byte*>(data);
        pending_.insert(pending_.end(), begin, begin + bytes);
        pendingFrames_ += frames;
        if (static_cast<double>(pendingFrames_) >= static_cast<double>(spec_.rate) / 50) flush();
    }

    void flush() {
        if (pendingFrames_ == 0) return;
        platform::audio::FormatDescription format;
        format.mediaType = platform::audio::MediaType::audio;
        format.streamDescription = description_;
        const auto nanos = static_cast<std::int64_t>(std::llround(std::max(pendingTime_, 0.0) * 1e9));
        auto buffer = platform::audio::SampleBuffer::makeAudio(format, pendingFrames_,
                                                               platform::audio::MediaTime::make(nanos, 1000000000),
                                                               std::move(pending_));
        pending_ = {};
        pendingFrames_ = 0;
        if (callbacks_.samples) callbacks_.samples(std::move(buffer));
    }

    PulseAudio::Impl& owner_;
    const std::uint32_t sourceIndex_;
    const std::optional<std::uint32_t> sinkInput_;
    const pa_sample_spec spec_;
    const platform::audio::StreamDescription description_;
    const PulseAudio::RecordCallbacks callbacks_;
    pa_stream* stream_ = nullptr;
    std::atomic<int> state_{PA_STREAM_UNCONNECTED};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    bool anchored_ = false;
    double anchor_ = 0;
    std::int64_t framesSinceAnchor_ = 0;
    // The chunks gathered for a forward move: since the arrival of the first (none when lateFrames_ is 0), their
    // frames and the least lateness of one against the count.
    double lateSince_ = 0;
    std::int64_t lateFrames_ = 0;
    double leastLate_ = 0;
    std::vector<std::byte> pending_;
    std::int64_t pendingFrames_ = 0;
    double pendingTime_ = 0;
};

void PulseAudio::Impl::sourceRemoved(std::uint32_t index) {
    // Under the set's lock: a stream leaves the set (at the end of `stop`) before it can be destroyed. Its failure
    // callback only hands work on, so holding the lock through it is safe.
    std::lock_guard guard(subscribersMutex);
    for (RecordStreamImpl* s : streams)
        if (s->sourceIndex() == index) s->fail();
}

void PulseAudio::Impl::sinkInputRemoved(std::uint32_t index) {
    // The server also ends a monitor stream whose sink-input goes; this covers a server that only moves it.
    std::lock_guard guard(subscribersMutex);
    for (RecordStreamImpl* s : streams)
        if (s->sinkInput() == index) s->fail();
}

PulseAudio::PulseAudio() : impl_(std::make_unique<Impl>()) {}

PulseAudio::~PulseAudio() {
    if (impl_->loop) {
        pa_threaded_mainloop_lock(impl_->loop);
        impl_->dropContextLocked();
        pa_threaded_mainloop_unlock(impl_->loop);
        pa_threaded_mainloop_stop(impl_->loop);
        pa_threaded_mainloop_free(impl_->loop);
    }
}

PulseAudio& PulseAudio::shared() {
    // Never destroyed: streams and subscriptions may still be held by objects that outlive static destruction.
    static PulseAudio* const instance = new PulseAudio();
    return *instance;
}

namespace {

struct SourceQuery {
    PulseAudio::Impl* impl = nullptr;
    std::vector<PulseSource> sources;
    std::vector<pa_sample_spec> specs;
    std::optional<std::string> defaultSource;
    bool listDone = false, listOk = true, infoDone = false;
};

void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<SourceQuery*>(userdata);
    if (eol != 0 || !info) {
        if (eol < 0) q->listOk = false;
        {
            std::lock_guard guard(q->impl->signalMutex);
            q->listDone = true;
        }
        q->impl->signal.notify_all();
        return;
    }
    PulseSource s;
    s.index = info->index;
    s.name = info->name ? info->name : "";
    s.description = info->description ? info->description : "";
    s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    s.available = !(info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO);
    s.format = describe(recordSpec(info->sample_spec));
    q->sources.push_back(std::move(s));
    q->specs.push_back(info->sample_spec);
}

void serverInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<SourceQuery*>(userdata);
    if (info && info->default_source_name) q->defaultSource = info->default_source_name;
    {
        std::lock_guard guard(q->impl->signalMutex);
        q->infoDone = true;
    }
    q->impl->signal.notify_all();
}

}  // namespace

std::optional<PulseSourceListing> PulseAudio::listSources(double timeout) {
    const auto deadline = deadlineAfter(timeout);
    std::unique_lock operations(impl_->operations, std::defer_lock);
    if (!operations.try_lock_until(deadline)) return std::nullopt;
    if (!impl_->ensureConnected(deadline)) return std::nullopt;
    SourceQuery q;
    q.impl = impl_.get();
    pa_threaded_mainloop_lock(impl_->loop);
    pa_operation* list = pa_context_get_source_info_list(impl_->context, &sourceInfo, &q);
    pa_operation* info = pa_context_get_server_info(impl_->context, &serverInfo, &q);
    pa_threaded_mainloop_unlock(impl_->loop);
    const bool listed = impl_->finish(list, deadline, [&] { return q.listDone; });
    const bool informed = impl_->finish(info, deadline, [&] { return q.infoDone; });
    if (!listed || !informed || !q.listOk) return std::nullopt;
    PulseSourceListing listing;
    listing.sources = std::move(q.sources);
    listing.defaultSource = std::move(q.defaultSource);
    return listing;
}

std::shared_ptr<void> PulseAudio::subscribe(Event event, std::function<void()> changed) {
    auto subscriber = std::make_shared<Impl::Subscriber>(Impl::Subscriber{event, std::move(changed)});
    {
        std::lock_guard guard(impl_->subscribersMutex);
        impl_->subscribers.push_back(subscriber);
    }
    Impl* impl = impl_.get();
    return std::shared_ptr<void>(subscriber.get(), [impl, subscriber](void*) {
        std::lock_guard guard(impl->subscribersMutex);
        impl->subscribers.remove(subscriber);
    });
}

std::unique_ptr<PulseRecordStream> PulseAudio::record(const std::string& sourceName, RecordCallbacks callbacks,
                                                      double timeout) {
    const auto deadline = deadlineAfter(timeout);
    std::unique_lock operations(impl_->operations, std::defer_lock);
    if (!operations.try_lock_until(deadline)) throw PulseAudioError("The sound server is busy.");
    if (!impl_->ensureConnected(deadline)) throw PulseAudioError("The sound server cannot be reached.");

    SourceQuery q;
    q.impl = impl_.get();
    q.infoDone = true;
    pa_threaded_mainloop_lock(impl_->loop);
    pa_operation* op = pa_context_get_source_info_by_name(impl_->context, sourceName.c_str(), &sourceInfo, &q);
    pa_threaded_mainloop_unlock(impl_->loop);
    if (!impl_->finish(op, deadline, [&] { return q.listDone; }))
        throw PulseAudioError("The sound server did not answer in time.");
    if (!q.listOk || q.sources.empty() || !q.sources.front().available)
        throw PulseAudioError("The microphone is not connected.", PulseAudioError::noSuchSource);

    auto stream = std::make_unique<RecordStreamImpl>(*impl_, q.sources.front().index, recordSpec(q.specs.front()),
                                                     std::move(callbacks));
    {
        std::lock_guard guard(impl_->subscribersMutex);
        impl_->streams.insert(stream.get());
    }
    pa_threaded_mainloop_lock(impl_->loop);
    const bool connected = stream->connect(sourceName);
    pa_threaded_mainloop_unlock(impl_->loop);
    if (!connected) throw PulseAudioError("The microphone stream could not be made.");
    impl_->waitUntil(deadline, [&] {
        const int s = stream->state();
        return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
    });
    if (stream->state() != PA_STREAM_READY) {
        stream->stop();
        throw PulseAudioError("The microphone stream did not start.");
    }
    return stream;
}

namespace {

// The properties that name a stream's application.
constexpr const char* applicationKeys[] = {"application.process.id", "application.id", "application.name",
                                           "application.process.binary"};

void copyApplicationProperties(const pa_proplist* from, std::map<std::string, std::string>& into) {
    if (!from) return;
    for (const char* key : applicationKeys) {
        if (into.count(key)) continue;
        if (const char* value = pa_proplist_gets(from, key)) into[key] = value;
    }
}

struct SinkInputQuery {
    PulseAudio::Impl* impl = nullptr;
    std::vector<PulseSinkInput> inputs;
    std::map<std::uint32_t, std::map<std::string, std::string>> clients;
    std::optional<std::uint32_t> sink;  // of the one sink-input asked for by index
    bool inputsDone = false, inputsOk = true, clientsDone = false, clientsOk = true;

    void done(bool& flag) {
        {
            std::lock_guard guard(impl->signalMutex);
            flag = true;
        }
        impl->signal.notify_all();
    }
};

void sinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* q = static_cast<SinkInputQuery*>(userdata);
    if (eol != 0 || !info) {
        if (eol < 0) q->inputsOk = false;
        q->done(q->inputsDone);
        return;
    }
    PulseSinkInput input;
    input.index = info->index;
    if (info->client != PA_INVALID_INDEX) input.client = info->client;
    input.corked = info->corked != 0;
    copyApplicationProperties(info->proplist, input.properties);
    q->inputs.push_back(std::move(input));
    q->sink = info->sink;
}

void clientInfo(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* q = static_cast<SinkInputQuery*>(userdata);
    if (eol != 0 || !info) {
        if (eol < 0) q->clientsOk = false;
        q->done(q->clientsDone);
        return;
    }
    copyApplicationProperties(info->proplist, q->clients[info->index]);
}

struct MonitorQuery {
    PulseAudio::Impl* impl = nullptr;
    std::optional<std::uint32_t> monitorIndex;
    std::string monitorName;
    bool done = false;
};

void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<MonitorQuery*>(userdata);
    if (eol != 0 || !info) {
        {
            std::lock_guard guard(q->impl->signalMutex);
            q->done = true;
        }
        q->impl->signal.notify_all();
        return;
    }
    if (info->monitor_source != PA_INVALID_INDEX && info->monitor_source_name) {
        q->monitorIndex = info->monitor_source;
        q->monitorName = info->monitor_source_name;
    }
}

}  // namespace

std::optional<std::vector<PulseSinkInput>> PulseAudio::listSinkInputs(double timeout) {
    const auto deadline = deadlineAfter(timeout);
    std::unique_lock operations(impl_->operations, std::defer_lock);
    if (!operations.try_lock_until(deadline)) return std::nullopt;
    if (!impl_->ensureConnected(deadline)) return std::nullopt;
    SinkInputQuery q;
    q.impl = impl_.get();
    pa_threaded_mainloop_lock(impl_->loop);
    pa_operation* inputs = pa_context_get_sink_input_info_list(impl_->context, &sinkInputInfo, &q);
    pa_operation* clients = pa_context_get_client_info_list(impl_->context, &clientInfo, &q);
    pa_threaded_mainloop_unlock(impl_->loop);
    const bool listed = impl_->finish(inputs, deadline, [&] { return q.inputsDone; });
    const bool clientsListed = impl_->finish(clients, deadline, [&] { return q.clientsDone; });
    if (!listed || !clientsListed || !q.inputsOk || !q.clientsOk) return std::nullopt;
    for (PulseSinkInput& input : q.inputs)
        if (input.client)
            if (auto c = q.clients.find(*input.client); c != q.clients.end())
                for (const auto& [key, value] : c->second) input.properties.emplace(key, value);
    return std::move(q.inputs);
}

std::unique_ptr<PulseRecordStream> PulseAudio::recordSinkInput(std::uint32_t sinkInput, std::uint32_t sampleRate,
                                                               std::uint8_t channels, RecordCallbacks callbacks,
                                                               double timeout) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
    if (!pa_sample_spec_valid(&spec)) throw PulseAudioError("The sample format is not supported.");
    const auto deadline = deadlineAfter(timeout);
    std::unique_lock operations(impl_->operations, std::defer_lock);
    if (!operations.try_lock_until(deadline)) throw PulseAudioError("The sound server is busy.");
    if (!impl_->ensureConnected(deadline)) throw PulseAudioError("The sound server cannot be reached.");

    // The sink-input's sink, then that sink's monitor source: a monitor stream records from there.
    SinkInputQuery inputQuery;
    inputQuery.impl = impl_.get();
    pa_threaded_mainloop_lock(impl_->loop);
    pa_operation* op = pa_context_get_sink_input_info(impl_->context, sinkInput, &sinkInputInfo, &inputQuery);
    pa_threaded_mainloop_unlock(impl_->loop);
    if (!impl_->finish(op, deadline, [&] { return inputQuery.inputsDone; }))
        throw PulseAudioError("The sound server did not answer in time.");
    if (!inputQuery.inputsOk || inputQuery.inputs.empty() || !inputQuery.sink)
        throw PulseAudioError("The application's playback stream is gone.", PulseAudioError::noSuchSource);
    MonitorQuery monitor;
    monitor.impl = impl_.get();
    pa_threaded_mainloop_lock(impl_->loop);
    op = pa_context_get_sink_info_by_index(impl_->context, *inputQuery.sink, &sinkInfo, &monitor);
    pa_threaded_mainloop_unlock(impl_->loop);
    if (!impl_->finish(op, deadline, [&] { return monitor.done; }))
        throw PulseAudioError("The sound server did not answer in time.");
    if (!monitor.monitorIndex)
        throw PulseAudioError("The application's output has no monitor.", PulseAudioError::noSuchSource);

    auto stream = std::make_unique<RecordStreamImpl>(*impl_, *monitor.monitorIndex, spec, std::move(callbacks),
                                                     sinkInput);
    {
        std::lock_guard guard(impl_->subscribersMutex);
        impl_->streams.insert(stream.get());
    }
    pa_threaded_mainloop_lock(impl_->loop);
    const bool connected = stream->connect(monitor.monitorName);
    pa_threaded_mainloop_unlock(impl_->loop);
    if (!connected) {
        stream->stop();
        throw PulseAudioError("The application audio stream could not be made.");
    }
    impl_->waitUntil(deadline, [&] {
        const int s = stream->state();
        return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
    });
    if (stream->state() != PA_STREAM_READY) {
        stream->stop();
        throw PulseAudioError("The application audio stream did not start.");
    }
    return stream;
}

}  // namespace platform::desktop
