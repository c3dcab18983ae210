// Asynchronous delivery of an audio stream runs on the binding's own thread: a slow consumer holds up no worker of
// the shared pool, does not inherit the writer's cancellation, and still gets its chunks in order.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/ThreadPool.hpp"
#include "Sonavex/foundation/AudioStream.hpp"

using sonavex::AudioStream;

namespace {

template <class Pred>
bool eventually(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(AudioStreamDelivery, ASlowConsumerHoldsNoPoolWorkerAndKeepsOrder) {
    auto makeStream = [] {
        return AudioStream(0.5, std::nullopt, 0, sonavex::AudioStreamChunkingStrategy::useFixedSkip,
                           sonavex::AudioStreamStartupStrategy::startSilent, 16000);
    };
    std::vector<float> samples(16000 * 3);
    std::iota(samples.begin(), samples.end(), 0.0f);
    // What a consumer on the writing thread receives.
    std::vector<double> expected;
    {
        AudioStream reference = makeStream();
        reference.bind([&](const std::vector<float>&, double start) { expected.push_back(start); });
        reference.write(samples);
    }
    ASSERT_GE(expected.size(), 2u);

    AudioStream stream = makeStream();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::mutex mutex;
    std::vector<double> starts;
    bool sawWriterToken = false;
    stream.bind(AudioStream::TaskPriority::userInitiated, [&](const std::vector<float>&, double start) {
        opened.wait();
        std::lock_guard l(mutex);
        sawWriterToken = sawWriterToken || platform::currentCancellationToken() != nullptr;
        starts.push_back(start);
    });
    platform::CancellationToken writer;
    writer.cancel();
    {
        platform::CancellationScope scope(writer);
        stream.write(samples);
    }
    // The consumer is blocked in its first chunk; every worker of the shared pool can still meet at one barrier.
    const unsigned workers = platform::ThreadPool::shared().size();
    auto arrived = std::make_shared<std::atomic<unsigned>>(0);
    std::vector<std::future<bool>> all;
    for (unsigned i = 0; i < workers; ++i) {
        all.push_back(platform::ThreadPool::shared().submit([arrived, workers] {
            ++*arrived;
            return eventually([&] { return arrived->load() == workers; });
        }));
    }
    for (auto& f : all) EXPECT_TRUE(f.get());
    gate.set_value();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mutex);
        return starts.size() == expected.size();
    }));
    std::lock_guard l(mutex);
    EXPECT_EQ(starts, expected);
    EXPECT_FALSE(sawWriterToken);
}
