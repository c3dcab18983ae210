#pragma once
// The consumer side of a PocketTTS frame stream: an unbounded channel of audio frames that ends normally or with an
// error. Copies share one stream; destroying the last copy cancels it ("the consumer dropped the stream"), which
// stops the generation behind it and waits for its thread to end.
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/system/Channel.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"

namespace sonavex {

// A generation thread. Destroying the last owner asks it to stop and joins it, unless that happens on the thread
// itself (then it is detached: the thread is already on its way out).
class PocketTtsWorker {
public:
    template <class F>
    explicit PocketTtsWorker(F&& body) : thread_(std::forward<F>(body)) {}
    ~PocketTtsWorker();
    PocketTtsWorker(const PocketTtsWorker&) = delete;
    PocketTtsWorker& operator=(const PocketTtsWorker&) = delete;

    void requestStop() { thread_.request_stop(); }
    std::stop_source stopSource() { return thread_.get_stop_source(); }
    // Stops and waits; a call from the thread itself only asks it to stop.
    void stopAndJoin();

private:
    std::jthread thread_;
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
