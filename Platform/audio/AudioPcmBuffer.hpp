#pragma once
// A buffer of PCM frames in one format: a fixed frame capacity and a valid frame length.
//
// Non-interleaved formats keep one contiguous buffer per channel; interleaved formats keep one buffer holding all
// channels frame by frame, so their channel-data accessors expose a single pointer (stride = channel count).
// Buffers are shared, reference-like objects (`std::shared_ptr`), as the converter and file APIs pass them around.
#include "Platform/audio/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::audio {

class AudioPcmBuffer {
public:
    // nullptr when the buffer cannot be made (capacity beyond addressable memory, or allocation failure).
    static std::shared_ptr<AudioPcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);
    // A buffer over caller memory, without copying: one pointer per channel buffer (`format`'s channel count when
    // non-interleaved, else one), each with room for `frameCapacity` frames. The caller keeps the memory alive
    // while the buffer is used. nullptr when the pointer count does not fit the format.
    static std::shared_ptr<AudioPcmBuffer> makeReferencing(const AudioFormat& format, std::uint32_t frameCapacity,
                                                           const std::vector<void*>& buffers);

    AudioPcmBuffer(const AudioPcmBuffer&) = delete;
    AudioPcmBuffer& operator=(const AudioPcmBuffer&) = delete;

    const AudioFormat& format() const noexcept { return format_; }
    std::uint32_t frameCapacity() const noexcept { return frameCapacity_; }
    std::uint32_t frameLength() const noexcept { return frameLength_; }
    // Values above the capacity are clamped to it.
    void setFrameLength(std::uint32_t frames) noexcept { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

    // Elements between consecutive frames of one channel: the channel count when interleaved, else 1.
    std::size_t stride() const noexcept { return format_.isInterleaved() ? format_.channelCount() : 1; }
    // Channel buffers: the channel count when non-interleaved, else 1.
    std::uint32_t bufferCount() const noexcept { return static_cast<std::uint32_t>(channels_.size()); }
    // Byte size of each channel buffer at full capacity.
    std::size_t bufferByteCapacity() const noexcept { return frameCapacity_ * format_.bytesPerFrame(); }

    // Typed channel pointers, or nullptr when the format holds another sample type.
    float* const* floatChannelData() noexcept;
    const float* const* floatChannelData() const noexcept;
    double* const* doubleChannelData() noexcept;
    std::int16_t* const* int16ChannelData() noexcept;
    const std::int16_t* const* int16ChannelData() const noexcept;
    std::int32_t* const* int32ChannelData() noexcept;
    const std::int32_t* const* int32ChannelData() const noexcept;
    // Raw bytes of channel buffer `index` (< bufferCount()).
    std::byte* bufferData(std::uint32_t index) noexcept { return channels_[index]; }
    const std::byte* bufferData(std::uint32_t index) const noexcept { return channels_[index]; }

    // Copies the valid frames of channel `channel` (any layout, any sample type) as float, scaled as the platform
    // reads integers (int16 / 32768, int32 / 2^31). Writes frameLength() values.
    void copyChannelAsFloat(std::uint32_t channel, float* destination) const noexcept;

private:
    AudioPcmBuffer(const AudioFormat& format, std::uint32_t capacity);
    AudioPcmBuffer(const AudioFormat& format, std::uint32_t capacity, const std::vector<void*>& buffers);
    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::byte> storage_;
    std::vector<std::byte*> channels_;
};

}  // namespace platform::audio
