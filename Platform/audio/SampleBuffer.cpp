#include "Platform/audio/SampleBuffer.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::audio {

double MediaTime::seconds() const noexcept {
    if (!valid || timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(value) / static_cast<double>(timescale);
}

std::shared_ptr<SampleBuffer> SampleBuffer::makeAudio(std::optional<FormatDescription> formatDescription,
                                                      std::int64_t sampleCount, MediaTime presentationTime,
                                                      std::vector<std::byte> data) {
    auto buffer = std::make_shared<SampleBuffer>();
    buffer->formatDescription_ = std::move(formatDescription);
    buffer->sampleCount_ = sampleCount < 0 ? 0 : sampleCount;
    buffer->presentationTime_ = presentationTime;
    buffer->data_ = std::move(data);
    return buffer;
}

MediaTime SampleBuffer::duration() const noexcept {
    if (!formatDescription_ || !formatDescription_->streamDescription) return MediaTime::invalid();
    const double rate = formatDescription_->streamDescription->sampleRate;
    if (!(rate > 0) || rate > std::numeric_limits<std::int32_t>::max() || rate != std::floor(rate))
        return MediaTime::invalid();
    return MediaTime::make(sampleCount_, static_cast<std::int32_t>(rate));
}

std::int32_t SampleBuffer::copyPcmData(std::int64_t frameOffset, std::int64_t frameCount,
                                       AudioPcmBuffer& destination) const {
    if (!formatDescription_ || !formatDescription_->streamDescription) return statusInvalidMediaFormat;
    const auto source = AudioFormat::fromStreamDescription(*formatDescription_->streamDescription);
    if (!source) return statusInvalidMediaFormat;
    const AudioFormat& target = destination.format();
    if (source->commonFormat() != target.commonFormat() || source->channelCount() != target.channelCount() ||
        source->isInterleaved() != target.isInterleaved())
        return statusInvalidMediaFormat;
    if (frameOffset < 0 || frameCount < 0 || frameOffset + frameCount > sampleCount_) return statusInvalidRange;
    if (frameCount > destination.frameCapacity()) return statusArrayTooSmall;
    const std::size_t frameBytes = source->bytesPerFrame();
    const std::size_t buffers = source->isInterleaved() ? 1 : source->channelCount();
    const std::size_t blockBytes = static_cast<std::size_t>(sampleCount_) * frameBytes;
    if (data_.size() < blockBytes * buffers) return statusArrayTooSmall;
    for (std::size_t b = 0; b < buffers; ++b) {
        if (frameCount > 0)
            std::memcpy(destination.bufferData(static_cast<std::uint32_t>(b)),
                        data_.data() + b * blockBytes + static_cast<std::size_t>(frameOffset) * frameBytes,
                        static_cast<std::size_t>(frameCount) * frameBytes);
    }
    destination.setFrameLength(static_cast<std::uint32_t>(frameCount));
    return statusOk;
}

}  // namespace platform::audio
