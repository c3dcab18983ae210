#pragma once
// The consumer side of a PocketTTS frame stream: an unbounded channel of audio frames that ends normally or with an
// error. Copies share one stream; destroying the last copy cancels it ("the consumer dropped the stream"), which
// stops the generation behind it and waits for it to end.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Channel.hpp"
#include "Platform/system/ThreadPool.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"

namespace sonavex {

// One generation, run on a serial executor of its own under its own cancellation token (the body's current token, so
// a prediction in flight sees the stop too). Destroying the last owner cancels it and waits for it to end, unless that
// happens inside the generation itself (the wait then returns at once: the generation is already on its way out).
class PocketTtsWorker {
public:
    using Body = std::function<void(const platform::CancellationToken& stop)>;
    explicit PocketTtsWorker(Body body);
    ~PocketTtsWorker();
    PocketTtsWorker(const PocketTtsWorker&) = delete;
    PocketTtsWorker& operator=(const PocketTtsWorker&) = delete;

    void requestStop() const { stop_.cancel(); }
    const platform::CancellationToken& stopToken() const { return stop_; }
    // Stops and waits; a call from the generation itself only asks it to stop.
    void stopAndJoin();

private:
    const platform::CancellationToken stop_;
    platform::SerialExecutor executor_;
};

class PocketTtsFrameStream {
public:
    using Frame = PocketTtsSynthesizer::AudioFrame;
    using ChannelPtr = std::shared_ptr<platform::Channel<Frame>>;

    PocketTtsFrameStream(ChannelPtr channel, std::shared_ptr<PocketTtsWorker> worker);

    // The next frame; nothing at the normal end; the generation error at an error end.
    std::optional<Frame> next();
    // Every remaining frame (throws the generation error).
    std::vector<Frame> collect();

private:
    struct Handle {
        Handle(ChannelPtr c, std::shared_ptr<PocketTtsWorker> w) : channel(std::move(c)), worker(std::move(w)) {}
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle();
        ChannelPtr channel;
        std::shared_ptr<PocketTtsWorker> worker;
    };
    std::shared_ptr<Handle> handle_;
};

}  // namespace sonavex
