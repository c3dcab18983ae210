/*
 * Cuts incoming audio into chunks held in one linear buffer whose first sample lies at
 * bufferStartTime_. Each write converts its input to floats at the stream's rate, aligns it to the
 * given end time with zero fill or overwrite, appends it, and then hands every chunk it completed
 * to the bound consumer. Reads cut chunks from the buffer's front (fixed skip) or its end (most
 * recent) and forget what no later chunk needs. queue_ guards the buffer state; it is held
 * exclusively to place samples and to cut each chunk, but never while a consumer runs.
 */
#include "Sonavex/foundation/AudioStream.hpp"

#include "Platform/system/ThreadPool.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace sonavex {

namespace {
// The numeral equals the enum value passed as the error code below, so invalidChunkDuration reads
// "... error 2.".
const char* kindText(AudioStreamError::Kind kind) {
    switch (kind) {
        case AudioStreamError::Kind::bufferTooSmall: return "0";
        case AudioStreamError::Kind::invalidChunkSkip: return "1";
        case AudioStreamError::Kind::invalidChunkDuration: return "2";
        case AudioStreamError::Kind::invalidTime: return "3";
    }
    return "0";
}

// Rounds half away from zero; non-finite values give 0 so the checks below reject them.
std::int64_t roundToSamples(double value) {
    const double rounded = std::round(value);
    // The bound keeps the value in int64 range and below 2^53, where doubles still hold every
    // whole number. writeContiguousSamples checks times against the same bound.
    if (!std::isfinite(rounded) || std::fabs(rounded) > 9.0e15) return 0;
    return static_cast<std::int64_t>(rounded);
}
}  // namespace

// The error has no text of its own: its description is the platform's generic sentence for an error case.
AudioStreamError::AudioStreamError(Kind kind)
    : Error(std::string("The operation couldn’t be completed. (") + errorDomain + " error " + kindText(kind) + ".)",
            errorDomain, static_cast<long>(kind)),
      kind_(kind) {}

// Chunks go to the consumer in order on a thread of the binding's own: a slow consumer holds up only its own
// chunks, never a worker of the shared pool, and it runs without the writer's cancellation token.
struct AudioStream::AsyncDelivery {
    platform::SerialExecutor executor;
    std::shared_ptr<const Callback> callback;

    void enqueue(Chunk chunk) {
        executor.post(
            [callback = callback, chunk = std::move(chunk)] { (*callback)(chunk.chunk, chunk.chunkStartTime); });
    }
};

// Sizes are seconds rounded to samples: 1.0 s chunks with a 0.5 s skip at 16000 Hz give chunkSize
// 16000, skipSize 8000 and a default capacity of 24000. A skip longer than the chunk, or a
// capacity below one chunk, is refused.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip ? *chunkSkip : chunkDuration),
      chunkSize_(roundToSamples(chunkDuration * sampleRate)),
      skipSize_(roundToSamples(chunkSkip_ * sampleRate)),
      chunkingStrategy_(chunkingStrategy) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    const std::int64_t capacity =
        roundToSamples(sampleRate * (bufferCapacitySeconds ? *bufferCapacitySeconds : chunkDuration_ + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
    converter_.emplace(sampleRate, false);
    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The buffer already holds zeros, so starting at the overlap makes them the older part
            // of the first chunk. With the numbers above, that chunk is ready after 8000 samples
            // and starts 0.5 s before streamStartTime.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

AudioStream::~AudioStream() = default;

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

double AudioStream::bufferStartTime() const {
    std::shared_lock lock(queue_);
    return bufferStartTime_;
}

// n may exceed writeIndex_, leaving it negative; prepareToAppend reads that as the number of
// incoming samples that fall before the new buffer start.
void AudioStream::forgetOldest(std::int64_t n) {
    if (n < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + n, static_cast<std::size_t>(writeIndex_ - n) * sizeof(float));
    }
    writeIndex_ -= n;
    bufferStartTime_ += static_cast<double>(n) / sampleRate_;
}

// On overflow, this forgets just enough that the write ends exactly at target, and returns how
// many trailing samples to copy. With cap = target = 24000: writeIndex_ 20000 and 10000 samples
// forget 6000 and keep all of them; writeIndex_ 1000 and 30000 samples forget 7000, leaving -6000,
// so only the last 24000 are kept. A target below 1 keeps nothing.
std::int64_t AudioStream::prepareToAppend(std::int64_t count, std::int64_t cap, std::int64_t target) {
    std::int64_t end = writeIndex_ + count;
    if (end > cap) {
        forgetOldest(end - target);
        end = target;
    }
    if (end < 1) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    // The forgotten span reached into the new samples: drop their first part.
    const std::int64_t dropped = -writeIndex_;
    writeIndex_ = 0;
    return count - dropped;
}

std::int64_t AudioStream::appendTarget() const {
    // Fixed skip lets the buffer fill to capacity so no chunk is lost; most-recent cuts it to one
    // pending chunk, dropping older unread audio.
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? capacity() : temporaryChunkSize_;
}

void AudioStream::append(const float* samples, std::int64_t count) {
    const std::int64_t kept = prepareToAppend(count, capacity(), appendTarget());
    if (kept <= 0) return;
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - kept), static_cast<std::size_t>(kept) * sizeof(float));
    writeIndex_ += kept;
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
    // Cap and target are lowered by beforeAdding, the block written after the zeros, so trimming
    // for the zeros already leaves room for that block.
    const std::int64_t kept = prepareToAppend(count, capacity() - beforeAdding, appendTarget() - beforeAdding);
    if (kept <= 0) return;
    std::fill_n(buffer_.data() + writeIndex_, kept, 0.0f);
    writeIndex_ += kept;
}

void AudioStream::write(const float* samples, std::size_t count, std::optional<double> atTime) {
    writeContiguousSamples(samples, count, atTime);
}

void AudioStream::write(const platform::audio::AudioPcmBuffer& buffer, std::optional<double> atTime) {
    // Conversion happens before any lock or state change, so a conversion failure leaves the
    // stream untouched.
    const std::vector<float> samples = converter_->resampleBuffer(buffer);
    writeContiguousSamples(samples.data(), samples.size(), atTime);
}

void AudioStream::write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    const auto buffer = converter_->extractAVAudioPCMBuffer(sampleBuffer);
    const std::vector<float> samples = converter_->convertBuffer(*buffer, converter_->targetFormat());
    writeContiguousSamples(samples.data(), samples.size(), atTime);
}

void AudioStream::writeContiguousSamples(const float* samples, std::size_t count, std::optional<double> atTime) {
    // A time that names no sample (not a number, infinite, or beyond any index) would count as time 0 and drop the
    // buffered audio: refuse it before anything changes.
    if (atTime) {
        const double position = std::round(*atTime * sampleRate_);
        if (!std::isfinite(position) || std::fabs(position) > 9.0e15)
            throw AudioStreamError(AudioStreamError::Kind::invalidTime);
    }
    if (count == 0) return;
    const auto m = static_cast<std::int64_t>(count);
    {
        std::unique_lock lock(queue_);
        if (atTime) {
            // This is the wanted end sample minus where the block would end. Start 0 s,
            // writeIndex_ 100 and 50 samples at 1000 Hz with atTime 0.2 give 200 - 150 = 50 zeros
            // before the block; atTime 0.12 gives -30, so the block overwrites the newest 30
            // samples.
            const std::int64_t gap = roundToSamples(*atTime * sampleRate_) -
                                     (roundToSamples(bufferStartTime_ * sampleRate_) + writeIndex_ + m);
            if (gap > 0) {
                appendZeros(gap, m);
            } else if (gap < 0) {
                writeIndex_ -= -gap;
                // Rewinding past the buffer start moves the start time back instead, so the block
                // still ends at atTime.
                if (writeIndex_ < 0) {
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples, m);
    }
    // Each chunk is cut under the lock but handed over with the lock released, so the consumer may
    // read or rebind. The binding is re-read per chunk, so an unbind stops delivery. With no
    // binding, chunks wait for readChunkIfAvailable.
    for (Callback callback = boundCallback(); callback; callback = boundCallback()) {
        std::optional<Chunk> chunk;
        {
            std::unique_lock lock(queue_);
            chunk = readChunkLocked();
        }
        if (!chunk) break;
        callback(chunk->chunk, chunk->chunkStartTime);
    }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock lock(queue_);
    return readChunkLocked();
}

std::optional<AudioStream::Chunk> AudioStream::readChunkLocked() {
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk result;
    const std::int64_t size = temporaryChunkSize_;
    // Fixed skip takes the buffer front. A full chunk then forgets skipSize, so the next one
    // starts chunkSkip later; a ramp-up chunk only enlarges the next one, so all ramp-up chunks
    // share one start time.
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        result.chunk.assign(buffer_.begin(), buffer_.begin() + size);
        result.chunkStartTime = bufferStartTime_;
        if (size == chunkSize_) forgetOldest(skipSize_);
        else temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    } else {
        result.chunk.assign(buffer_.begin() + (writeIndex_ - size), buffer_.begin() + writeIndex_);
        result.chunkStartTime = bufferStartTime_ + static_cast<double>(writeIndex_ - size) / sampleRate_;
        // Only overlapSize samples stay: the part the next most-recent chunk shares with this one.
        if (size == chunkSize_) forgetOldest(writeIndex_ - overlapSize());
        else temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return result;
}

AudioStream::Callback AudioStream::boundCallback() const {
    std::shared_lock lock(queue_);
    return callback_;
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(queue_);
    callback_ = std::move(callback);
    async_.reset();
}

void AudioStream::bind(TaskPriority, Callback callback) {
    auto delivery = std::make_shared<AsyncDelivery>();
    delivery->callback = std::make_shared<const Callback>(std::move(callback));
    std::unique_lock lock(queue_);
    async_ = delivery;
    // The wrapper owns the delivery, keeping its thread alive while any copy of callback_ exists;
    // each chunk is copied into the posted job.
    callback_ = [delivery](const std::vector<float>& chunk, double start) { delivery->enqueue(Chunk{chunk, start}); };
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_ = nullptr;
    async_.reset();
}

}  // namespace sonavex
