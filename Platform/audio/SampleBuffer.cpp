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
    buffer->hasData_ = true;
    buffer->ready_ = true;
    return buffer;
}

std::int32_t SampleBuffer::createAudio(const FormatDescription& formatDescription, std::int64_t sampleCount,
                                       MediaTime presentationTime, std::shared_ptr<SampleBuffer>& result) {
    if (formatDescription.mediaType != MediaType::audio || !formatDescription.streamDescription ||
        formatDescription.streamDescription->formatId != StreamDescription::formatLinearPCM || sampleCount < 0)
        return statusRequiredParameterMissing;
    auto buffer = std::make_shared<SampleBuffer>();
    buffer->formatDescription_ = formatDescription;
    buffer->sampleCount_ = sampleCount;
    buffer->presentationTime_ = presentationTime;
    result = std::move(buffer);
    return statusOk;
}

std::int32_t SampleBuffer::attachPcmData(const AudioPcmBuffer& buffer) {
    if (!valid_) return statusInvalidated;
    if (hasData_) return statusAlreadyHasData;
    if (!formatDescription_ || !formatDescription_->streamDescription) return statusInvalidMediaFormat;
    const auto format = AudioFormat::fromStreamDescription(*formatDescription_->streamDescription);
    if (!format || !(*format == buffer.format())) return statusInvalidMediaFormat;
    if (static_cast<std::int64_t>(buffer.frameLength()) != sampleCount_) return statusInvalidSampleData;
    const std::size_t blockBytes = static_cast<std::size_t>(sampleCount_) * format->bytesPerFrame();
    std::vector<std::byte> bytes(blockBytes * buffer.bufferCount());
    for (std::uint32_t b = 0; b < buffer.bufferCount(); ++b)
        if (blockBytes > 0) std::memcpy(bytes.data() + b * blockBytes, buffer.bufferData(b), blockBytes);
    data_ = std::move(bytes);
    hasData_ = true;
    return statusOk;
}

std::int32_t SampleBuffer::makeDataReady() {
    if (!valid_) return statusInvalidated;
    if (!hasData_) return statusBufferNotReady;
    ready_ = true;
    return statusOk;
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
    if (!valid_) return statusInvalidated;
    if (!ready_) return statusBufferNotReady;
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
