/*
 * Builds validated PCM format values and converts them to and from the low-level
 * StreamDescription. Every format is created through make, so none has otherFormat, a rate that is
 * not finite and positive, or a channel count outside 1 to maximumChannelCount; the size and
 * description helpers below rely on that.
 */
#include "Platform/audio/AudioFormat.hpp"

#include <cmath>
#include <sstream>

namespace platform::audio {

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                                             bool interleaved) {
    if (commonFormat == CommonFormat::otherFormat) return std::nullopt;
    // NaN must be caught by isfinite, because NaN <= 0 is false and would otherwise pass the sign
    // test.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    if (channelCount == 0 || channelCount > maximumChannelCount) return std::nullopt;
    // A single channel has no interleaving to speak of; keep the flag as given so formats compare as created.
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channelCount) {
    return make(CommonFormat::pcmFloat32, sampleRate, channelCount, false);
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamDescription& d) {
    // Only linear PCM without the big-endian flag, one frame per packet and at least one channel
    // goes on; the packed flag is not checked.
    if (d.formatId != StreamDescription::formatLinearPCM) return std::nullopt;
    if (d.formatFlags & StreamDescription::flagIsBigEndian) return std::nullopt;
    if (d.framesPerPacket != 1 || d.channelsPerFrame == 0) return std::nullopt;
    const bool isFloat = (d.formatFlags & StreamDescription::flagIsFloat) != 0;
    const bool isSigned = (d.formatFlags & StreamDescription::flagIsSignedInteger) != 0;
    const bool nonInterleaved = (d.formatFlags & StreamDescription::flagIsNonInterleaved) != 0;
    CommonFormat common = CommonFormat::otherFormat;
    // Every other combination stays otherFormat and is refused below, e.g. 24-bit or unsigned
    // integers, or 16-bit floats.
    if (isFloat && d.bitsPerChannel == 32) common = CommonFormat::pcmFloat32;
    else if (isFloat && d.bitsPerChannel == 64) common = CommonFormat::pcmFloat64;
    else if (!isFloat && isSigned && d.bitsPerChannel == 16) common = CommonFormat::pcmInt16;
    else if (!isFloat && isSigned && d.bitsPerChannel == 32) common = CommonFormat::pcmInt32;
    if (common == CommonFormat::otherFormat) return std::nullopt;
    // The declared sizes must match the unpadded layout: 2-channel int16 needs 4 bytes per frame
    // and per packet when interleaved and 2 when non-interleaved, so padded or mis-sized
    // descriptions are refused.
    const std::uint32_t sampleBytes = d.bitsPerChannel / 8;
    const std::uint32_t frameBytes = nonInterleaved ? sampleBytes : sampleBytes * d.channelsPerFrame;
    if (d.bytesPerFrame != frameBytes || d.bytesPerPacket != frameBytes) return std::nullopt;
    // The description flags non-interleaving, so the flag is inverted for make.
    return make(common, d.sampleRate, d.channelsPerFrame, !nonInterleaved);
}

std::size_t AudioFormat::bytesPerSample() const noexcept {
    switch (commonFormat_) {
        case CommonFormat::pcmFloat32: return 4;
        case CommonFormat::pcmFloat64: return 8;
        case CommonFormat::pcmInt16: return 2;
        case CommonFormat::pcmInt32: return 4;
        case CommonFormat::otherFormat: break;
    }
    // Reached only for otherFormat, which make never produces.
    return 0;
}

std::size_t AudioFormat::bytesPerFrame() const noexcept {
    return interleaved_ ? bytesPerSample() * channelCount_ : bytesPerSample();
}

// Mirrors fromStreamDescription: for any format make accepts, passing this result back through it
// gives an equal format, since the packed flag set here is not read there.
StreamDescription AudioFormat::streamDescription() const noexcept {
    StreamDescription d;
    d.sampleRate = sampleRate_;
    d.formatId = StreamDescription::formatLinearPCM;
    switch (commonFormat_) {
        case CommonFormat::pcmFloat32:
        case CommonFormat::pcmFloat64: d.formatFlags = StreamDescription::flagIsFloat; break;
        default: d.formatFlags = StreamDescription::flagIsSignedInteger; break;
    }
    d.formatFlags |= StreamDescription::flagIsPacked;
    if (!interleaved_) d.formatFlags |= StreamDescription::flagIsNonInterleaved;
    d.bytesPerFrame = static_cast<std::uint32_t>(bytesPerFrame());
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channelCount_;
    d.bitsPerChannel = static_cast<std::uint32_t>(bytesPerSample() * 8);
    return d;
}

std::string AudioFormat::description() const {
    std::ostringstream out;
    // Seventeen significant digits print any double exactly enough that distinct rates, such as
    // 44100 and 44100.5, never print alike.
    out.precision(17);
    out << channelCount_ << " ch, " << sampleRate_ << " Hz, ";
    switch (commonFormat_) {
        case CommonFormat::pcmFloat32: out << "Float32"; break;
        case CommonFormat::pcmFloat64: out << "Float64"; break;
        case CommonFormat::pcmInt16: out << "Int16"; break;
        case CommonFormat::pcmInt32: out << "Int32"; break;
        case CommonFormat::otherFormat: out << "other"; break;
    }
    out << (interleaved_ ? ", interleaved" : ", non-interleaved");
    return out.str();
}

}  // namespace platform::audio
