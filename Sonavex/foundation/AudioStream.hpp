#pragma once
// Turns audio that arrives in blocks of any size into fixed-length, possibly overlapping chunks with their stream
// times. A producer writes blocks; a consumer pulls chunks (`readChunkIfAvailable`) or binds a function that
// receives every chunk as soon as a write completes it.
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/Error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace sonavex {

// `useFixedSkip`: consecutive chunks start chunkSkip apart and none is skipped. `useMostRecent`: each chunk is the
// newest audio; older unread audio is dropped.
enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
// How the first chunks are formed: after a silent pre-roll, growing from skipSize up to chunkSize, or only once a
// full chunk has arrived.
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public Error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration, invalidTime };
    static constexpr const char* errorDomain = "Sonavex.AudioStreamError";
    explicit AudioStreamError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class AudioStream {
public:
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };
    using Callback = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;
    // Job priority of asynchronous delivery (recorded; chunks are delivered in order on the binding's own thread).
    enum class TaskPriority { background, utility, low, medium, high, userInitiated };

    // chunkSkip absent: equal to chunkDuration (no overlap). Buffer capacity absent: chunkDuration + chunkSkip.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt, double streamStartTime = 0,
                AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
                double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Samples at the stream's rate. `atTime` is the stream time of the end of the block (just after its last
    // sample): a gap before it is filled with zeros, an overlap overwrites the newest samples. A time that names no
    // sample (not finite, or beyond ±9e15 samples) throws AudioStreamError::invalidTime and writes nothing.
    void write(const float* samples, std::size_t count, std::optional<double> atTime = std::nullopt);
    void write(const std::vector<float>& samples, std::optional<double> atTime = std::nullopt) {
        write(samples.data(), samples.size(), atTime);
    }
    // Converted to the stream's format first; conversion failures are thrown before anything is written.
    void write(const platform::audio::AudioPcmBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    // Applies `f(chunk, startTime)` to the next chunk, if any.
    template <class F>
    auto withChunkIfAvailable(F&& f) -> std::optional<std::invoke_result_t<F, std::vector<float>&, double>> {
        auto next = readChunkIfAvailable();
        if (!next) return std::nullopt;
        return f(next->chunk, next->chunkStartTime);
    }

    // Binds the consumer (replacing any other); it runs on the writing thread and its exceptions end that write.
    void bind(Callback callback);
    // Binds an asynchronous consumer: chunks are handed to it one after another, in order, on a thread of the
    // binding's own (not the shared pool), without the writer's cancellation token. Its exceptions are dropped.
    // Chunks written before unbind() or a new bind are still delivered to it.
    void bind(TaskPriority priority, Callback callback);
    void unbind();

    double sampleRate() const noexcept { return sampleRate_; }
    double chunkDuration() const noexcept { return chunkDuration_; }
    double chunkSkip() const noexcept { return chunkSkip_; }
    std::int64_t chunkSize() const noexcept { return chunkSize_; }
    std::int64_t skipSize() const noexcept { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const noexcept { return chunkingStrategy_; }
    double chunkOverlap() const noexcept { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const noexcept { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;
    std::int64_t capacity() const noexcept { return static_cast<std::int64_t>(buffer_.size()); }
    double bufferStartTime() const;

private:
    struct AsyncDelivery;
    void writeContiguousSamples(const float* samples, std::size_t count, std::optional<double> atTime);
    std::optional<Chunk> readChunkLocked();
    void forgetOldest(std::int64_t n);
    std::int64_t prepareToAppend(std::int64_t count, std::int64_t cap, std::int64_t target);
    std::int64_t appendTarget() const;
    void append(const float* samples, std::int64_t count);
    void appendZeros(std::int64_t count, std::int64_t beforeAdding);
    Callback boundCallback() const;

    double sampleRate_;
    double chunkDuration_;
    double chunkSkip_;
    std::int64_t chunkSize_;
    std::int64_t skipSize_;
    AudioStreamChunkingStrategy chunkingStrategy_;
    std::int64_t writeIndex_ = 0;
    Callback callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    mutable std::shared_mutex queue_;  // reader-writer lock over every field above
    std::optional<AudioConverter> converter_;  // made once the parameters are valid
    std::shared_ptr<AsyncDelivery> async_;
};

}  // namespace sonavex
