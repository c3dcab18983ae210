// AudioStream: construction checks, the three start-ups, both chunking strategies, timed writes and delivery.
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Sonavex/foundation/AudioStream.hpp"
#include "tests/support/ExpectError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>

using sonavex::AudioStream;
using sonavex::AudioStreamError;
using Chunking = sonavex::AudioStreamChunkingStrategy;
using Startup = sonavex::AudioStreamStartupStrategy;
using sonavex::testing::expectError;

namespace {

// Returns n consecutive values starting at start, so each value identifies its sample: index k
// holds start + k.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
    std::vector<float> out(n);
    std::iota(out.begin(), out.end(), start);
    return out;
}

// Builds a stream of 1 s chunks (16000 samples) that advances by 0.5 s (8000 samples) at 16 kHz,
// with timestamps starting at 10 s.
AudioStream makeStream(Startup startup, Chunking chunking = Chunking::useFixedSkip, double start = 10.0) {
    return AudioStream(1.0, 0.5, start, chunking, startup, 16000);
}

}  // namespace

TEST(AudioStream, ConstructionChecks) {
    AudioStream noSkip(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // Without a skip, the skip equals the chunk and there is no overlap.
    EXPECT_EQ(noSkip.chunkSize(), 16000);
    EXPECT_EQ(noSkip.skipSize(), 16000);
    EXPECT_EQ(noSkip.overlapSize(), 0);
    EXPECT_EQ(noSkip.capacity(), 32000);
    auto overlapping = makeStream(Startup::waitForFullChunk);
    // In both streams the capacity equals the chunk plus the skip: 16000 + 16000 = 32000 here, and
    // 16000 + 8000 = 24000 for the overlapping stream.
    EXPECT_EQ(overlapping.capacity(), 24000);
    EXPECT_DOUBLE_EQ(overlapping.chunkOverlap(), 0.5);

    struct Case {
        double duration;
        std::optional<double> skip;
        std::optional<double> capacity;
        AudioStreamError::Kind kind;
    };
    // The cases are a skip longer than the chunk, a skip under one sample (0.16), a chunk under
    // one sample, and a capacity of 0.5 s, smaller than a 1 s chunk.
    for (const Case& c : {Case{1.0, 2.0, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
                          Case{1.0, 0.00001, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
                          Case{0.00001, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
                          Case{1.0, 0.5, 0.5, AudioStreamError::Kind::bufferTooSmall}}) {
        SCOPED_TRACE(c.duration);
        expectError<AudioStreamError>(
            [&] {
                AudioStream stream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000,
                                   c.capacity);
            },
            c.kind);
    }
}

TEST(AudioStream, WaitForFullChunkWithFixedSkip) {
    auto stream = makeStream(Startup::waitForFullChunk);
    const auto audio = ramp(24000);
    // This write stops one sample short of a full chunk, so no chunk is ready yet.
    stream.write(audio.data(), 15999);
    EXPECT_FALSE(stream.readChunkIfAvailable());
    stream.write(audio.data() + 15999, 1);
    auto first = stream.readChunkIfAvailable();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkStartTime, 10.0);
    EXPECT_EQ(first->chunk, std::vector<float>(audio.begin(), audio.begin() + 16000));
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(audio.data() + 16000, 8000);
    auto second = stream.readChunkIfAvailable();
    ASSERT_TRUE(second);
    // The second chunk starts 8000 samples, that is 0.5 s, after the first.
    EXPECT_EQ(second->chunkStartTime, 10.5);
    EXPECT_EQ(second->chunk, std::vector<float>(audio.begin() + 8000, audio.end()));
}

TEST(AudioStream, StartSilentAndRampUp) {
    auto silent = makeStream(Startup::startSilent);
    silent.write(ramp(8000));
    auto chunk = silent.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // startSilent places half a chunk of zeros before the audio, so the first chunk starts at 10 −
    // 0.5 = 9.5 and its first 8000 samples are silent.
    EXPECT_EQ(chunk->chunkStartTime, 9.5);
    ASSERT_EQ(chunk->chunk.size(), 16000u);
    EXPECT_EQ(std::vector<float>(chunk->chunk.begin(), chunk->chunk.begin() + 8000), std::vector<float>(8000, 0.0f));
    EXPECT_EQ(chunk->chunk[8000], 1.0f);

    // rampUpChunkSize first delivers a short 8000-sample chunk, then grows to a full chunk still
    // anchored at 10.0, and only then begins to slide by the skip.
    auto rampUp = makeStream(Startup::rampUpChunkSize);
    rampUp.write(ramp(8000));
    auto a = rampUp.readChunkIfAvailable();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->chunk.size(), 8000u);
    EXPECT_EQ(a->chunkStartTime, 10.0);
    rampUp.write(ramp(8000, 8001));
    auto b = rampUp.readChunkIfAvailable();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->chunk.size(), 16000u);
    EXPECT_EQ(b->chunkStartTime, 10.0);
    rampUp.write(ramp(8000, 16001));
    auto c = rampUp.readChunkIfAvailable();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunkStartTime, 10.5);
    EXPECT_EQ(c->chunk.front(), 8001.0f);
}

TEST(AudioStream, OverflowKeepsTheNewestAudio) {
    auto fixed = makeStream(Startup::waitForFullChunk);
    // 30000 samples overflow the 24000 capacity, so the oldest 6000 are dropped and the buffer
    // starts at 10 + 6000/16000 = 10.375.
    fixed.write(ramp(30000));
    EXPECT_DOUBLE_EQ(fixed.bufferStartTime(), 10.375);
    auto chunk = fixed.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 6001.0f);  // the newest 24000 start at sample 6000
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.375);

    auto recent = makeStream(Startup::waitForFullChunk, Chunking::useMostRecent);
    // useMostRecent returns only the newest 16000 samples (values 14001 to 30000), starting at 10
    // + 14000/16000 = 10.875.
    recent.write(ramp(30000));
    auto only = recent.readChunkIfAvailable();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->chunk, ramp(16000, 14001));
    EXPECT_DOUBLE_EQ(only->chunkStartTime, 10.875);
    EXPECT_FALSE(recent.readChunkIfAvailable());
    // The overlap stays: 8000 more samples complete the next chunk, which starts half a chunk later.
    recent.write(ramp(8000, 30001));
    auto next = recent.readChunkIfAvailable();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->chunk.front(), 22001.0f);
    EXPECT_DOUBLE_EQ(next->chunkStartTime, 11.375);
}

TEST(AudioStream, TimedWritesFillGapsAndOverwriteOverlaps) {
    // 2 s chunks that skip 2 s, starting at time 0; a timed write's timestamp marks where its
    // block ends.
    AudioStream stream(2.0, 2.0, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    stream.write(ramp(16000));
    // Ending at 1.2 s = sample 19200, the block occupies samples 17600 to 19199, so samples 16000
    // to 17599 are filled with zeros.
    stream.write(std::vector<float>(1600, -1.0f), 1.2);
    // 12800 more samples bring the total to 32000, one full 2 s chunk.
    stream.write(std::vector<float>(16000 - 3200, 7.0f));
    auto gap = stream.readChunkIfAvailable();
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->chunk[15999], 16000.0f);
    EXPECT_EQ(gap->chunk[16000], 0.0f);
    EXPECT_EQ(gap->chunk[17599], 0.0f);
    EXPECT_EQ(gap->chunk[17600], -1.0f);

    AudioStream overlap(2.0, 2.0, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    overlap.write(ramp(16000));
    overlap.write(std::vector<float>(1600, -1.0f), 1.05);  // ends at 16800: overwrites the last 800 written
    overlap.write(std::vector<float>(32000 - 16800, 7.0f));
    auto chunk = overlap.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[15199], 15200.0f);
    EXPECT_EQ(chunk->chunk[15200], -1.0f);
    EXPECT_EQ(chunk->chunk[16799], -1.0f);
    EXPECT_EQ(chunk->chunk[16800], 7.0f);
}

TEST(AudioStream, BoundConsumersReceiveEveryChunk) {
    auto stream = makeStream(Startup::waitForFullChunk);
    std::vector<double> starts;
    stream.bind([&](const std::vector<float>& chunk, double start) {
        EXPECT_EQ(chunk.size(), 16000u);
        starts.push_back(start);
    });
    stream.write(std::vector<float>{});  // an empty write delivers nothing
    EXPECT_TRUE(starts.empty());
    stream.write(ramp(16000));
    stream.write(ramp(16000));
    // Two writes of 16000 samples each complete three chunks with the 8000-sample skip, starting
    // at 10, 10.5 and 11.
    EXPECT_EQ(starts, (std::vector<double>{10.0, 10.5, 11.0}));

    // A failing consumer ends the write; the block is stored and the chunk it took is consumed.
    stream.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer failed"); });
    // The 8000 samples complete the chunk at 11.5, which the failing consumer takes. The next 8000
    // then complete the chunk at 12.0, read after unbind.
    EXPECT_THROW(stream.write(ramp(8000)), std::runtime_error);
    stream.unbind();
    stream.write(ramp(8000));
    auto next = stream.readChunkIfAvailable();
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->chunkStartTime, 12.0);

    std::vector<double> asyncStarts;
    std::mutex mutex;
    std::condition_variable deliveredOne;
    stream.bind(AudioStream::TaskPriority::userInitiated, [&](const std::vector<float>&, double start) {
        {
            std::lock_guard lock(mutex);
            asyncStarts.push_back(start);
        }
        deliveredOne.notify_all();
    });
    // 16000 more samples complete the chunks at 12.5 and 13.0, which are delivered asynchronously.
    stream.write(ramp(16000));
    std::unique_lock lock(mutex);
    // A generous bound: the pool may be slow to run the deliveries on a loaded machine.
    deliveredOne.wait_for(lock, std::chrono::minutes(1), [&] { return asyncStarts.size() >= 2; });
    EXPECT_EQ(asyncStarts, (std::vector<double>{12.5, 13.0}));  // in order
}

TEST(AudioStream, PlatformBuffersAreConverted) {
    // 0.1 s chunks are 1600 samples. 4800 frames of 48 kHz stereo convert to about 1600 mono
    // samples, enough for one chunk.
    AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    auto buffer = platform::audio::AudioPcmBuffer::make(*platform::audio::AudioFormat::standard(48000, 2), 4800);
    buffer->setFrameLength(4800);
    stream.write(*buffer);
    EXPECT_TRUE(stream.hasNewChunk());
    auto wrong = platform::audio::AudioPcmBuffer::make(
        *platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmInt16, 16000, 3, false), 10);
    wrong->setFrameLength(10);
    // A buffer format the converter refuses surfaces from write as AudioConverterError.
    EXPECT_THROW(stream.write(*wrong), sonavex::AudioConverterError);
}
