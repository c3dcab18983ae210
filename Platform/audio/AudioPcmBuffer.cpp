/*
 * Allocates PCM buffers or wraps caller memory, exposes typed per-channel pointers, and converts
 * one channel to float. Owned storage is one zeroed byte vector split into 64-byte-aligned channel
 * buffers; channels_ holds the start of each buffer in both the owning and the referencing case,
 * and the typed accessors reinterpret that pointer array.
 */
#include "Platform/audio/AudioPcmBuffer.hpp"

#include <cstring>
#include <limits>
#include <new>

namespace platform::audio {

namespace {
constexpr std::size_t kAlignment = 64;
}

std::shared_ptr<AudioPcmBuffer> AudioPcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    const std::size_t perBuffer = static_cast<std::size_t>(frameCapacity) * format.bytesPerFrame();
    const std::size_t buffers = format.isInterleaved() ? 1 : format.channelCount();
    // Refuses totals above half the addressable range, leaving headroom for the alignment rounding
    // and padding the constructor adds; buffers is at least 1 since formats have at least one
    // channel.
    if (perBuffer > (std::numeric_limits<std::size_t>::max() / 2) / buffers) return nullptr;
    try {
        // The constructors are private, so new is used rather than make_shared; a failed storage
        // allocation turns into nullptr here.
        return std::shared_ptr<AudioPcmBuffer>(new AudioPcmBuffer(format, frameCapacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<AudioPcmBuffer> AudioPcmBuffer::makeReferencing(const AudioFormat& format,
                                                                std::uint32_t frameCapacity,
                                                                const std::vector<void*>& buffers) {
    const std::size_t expected = format.isInterleaved() ? 1 : format.channelCount();
    if (buffers.size() != expected) return nullptr;
    // A null pointer is accepted only when the capacity is zero.
    for (void* b : buffers)
        if (!b && frameCapacity > 0) return nullptr;
    return std::shared_ptr<AudioPcmBuffer>(new AudioPcmBuffer(format, frameCapacity, buffers));
}

// storage_ stays empty; channels_ only holds the caller's pointers, so the memory's lifetime is
// the caller's.
AudioPcmBuffer::AudioPcmBuffer(const AudioFormat& format, std::uint32_t capacity, const std::vector<void*>& buffers)
    : format_(format), frameCapacity_(capacity) {
    for (void* b : buffers) channels_.push_back(static_cast<std::byte*>(b));
}

AudioPcmBuffer::AudioPcmBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), frameCapacity_(capacity) {
    const std::size_t perBuffer = static_cast<std::size_t>(capacity) * format.bytesPerFrame();
    // Each buffer's size is rounded up to the alignment: 100 non-interleaved float32 frames take
    // 400 bytes, giving a 448-byte stride; with 2 channels storage is 896 bytes plus 64 spare,
    // enough to move the start up to the next 64-byte boundary.
    const std::size_t stridePerBuffer = (perBuffer + kAlignment - 1) / kAlignment * kAlignment;
    const std::size_t buffers = format.isInterleaved() ? 1 : format.channelCount();
    // Zero-filled, so frames never written read as silence.
    storage_.assign(stridePerBuffer * buffers + kAlignment, std::byte{0});
    auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
    base = (base + kAlignment - 1) / kAlignment * kAlignment;
    channels_.resize(buffers);
    for (std::size_t i = 0; i < buffers; ++i) channels_[i] = reinterpret_cast<std::byte*>(base + i * stridePerBuffer);
}

float* const* AudioPcmBuffer::floatChannelData() noexcept {
    // The pointer array is reinterpreted in place, with no copy per call; a sample-type mismatch
    // gives nullptr.
    return format_.commonFormat() == CommonFormat::pcmFloat32 ? reinterpret_cast<float* const*>(channels_.data())
                                                               : nullptr;
}
const float* const* AudioPcmBuffer::floatChannelData() const noexcept {
    return format_.commonFormat() == CommonFormat::pcmFloat32
               ? reinterpret_cast<const float* const*>(channels_.data())
               : nullptr;
}
double* const* AudioPcmBuffer::doubleChannelData() noexcept {
    return format_.commonFormat() == CommonFormat::pcmFloat64 ? reinterpret_cast<double* const*>(channels_.data())
                                                               : nullptr;
}
std::int16_t* const* AudioPcmBuffer::int16ChannelData() noexcept {
    return format_.commonFormat() == CommonFormat::pcmInt16
               ? reinterpret_cast<std::int16_t* const*>(channels_.data())
               : nullptr;
}
const std::int16_t* const* AudioPcmBuffer::int16ChannelData() const noexcept {
    return format_.commonFormat() == CommonFormat::pcmInt16
               ? reinterpret_cast<const std::int16_t* const*>(channels_.data())
               : nullptr;
}
std::int32_t* const* AudioPcmBuffer::int32ChannelData() noexcept {
    return format_.commonFormat() == CommonFormat::pcmInt32
               ? reinterpret_cast<std::int32_t* const*>(channels_.data())
               : nullptr;
}
const std::int32_t* const* AudioPcmBuffer::int32ChannelData() const noexcept {
    return format_.commonFormat() == CommonFormat::pcmInt32
               ? reinterpret_cast<const std::int32_t* const*>(channels_.data())
               : nullptr;
}

// Requires channel below the channel count and room for frameLength() floats at destination.
// Interleaved data starts at element channel of the single buffer and steps by stride(): channel 1
// of stereo reads elements 1, 3, 5 and so on.
void AudioPcmBuffer::copyChannelAsFloat(std::uint32_t channel, float* destination) const noexcept {
    const std::uint32_t frames = frameLength_;
    const bool interleaved = format_.isInterleaved();
    const std::size_t step = stride();
    const std::byte* base = interleaved ? channels_[0] : channels_[channel];
    const std::size_t first = interleaved ? channel : 0;
    switch (format_.commonFormat()) {
        case CommonFormat::pcmFloat32: {
            const auto* p = reinterpret_cast<const float*>(base) + first;
            // Non-interleaved float32 already has the destination layout, so it is copied as one
            // block.
            if (step == 1) {
                std::memcpy(destination, p, frames * sizeof(float));
            } else {
                for (std::uint32_t i = 0; i < frames; ++i) destination[i] = p[i * step];
            }
            break;
        }
        case CommonFormat::pcmFloat64: {
            const auto* p = reinterpret_cast<const double*>(base) + first;
            for (std::uint32_t i = 0; i < frames; ++i) destination[i] = static_cast<float>(p[i * step]);
            break;
        }
        case CommonFormat::pcmInt16: {
            const auto* p = reinterpret_cast<const std::int16_t*>(base) + first;
            // -32768 becomes -1.0 and 16384 becomes 0.5; 32767 stays just below 1.
            for (std::uint32_t i = 0; i < frames; ++i) destination[i] = static_cast<float>(p[i * step]) * (1.0f / 32768.0f);
            break;
        }
        case CommonFormat::pcmInt32: {
            const auto* p = reinterpret_cast<const std::int32_t*>(base) + first;
            for (std::uint32_t i = 0; i < frames; ++i)
                destination[i] = static_cast<float>(static_cast<double>(p[i * step]) * (1.0 / 2147483648.0));
            break;
        }
        // Nothing is written for otherFormat; destination keeps its contents.
        case CommonFormat::otherFormat: break;
    }
}

}  // namespace platform::audio
