#pragma once
// PCM audio formats: sample type, rate, channel count and layout of a stream of linear PCM frames.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::audio {

// The sample types PCM buffers hold. `otherFormat` describes a stream no buffer can hold (e.g. 24-bit packed or
// big-endian samples, or non-PCM data).
enum class CommonFormat { otherFormat, pcmFloat32, pcmFloat64, pcmInt16, pcmInt32 };

// The low-level description of a linear PCM stream, as capture sources and containers report it.
struct StreamDescription {
    static constexpr std::uint32_t formatLinearPCM = 0x6C70636D;  // 'lpcm'
    static constexpr std::uint32_t flagIsFloat = 1u << 0;
    static constexpr std::uint32_t flagIsBigEndian = 1u << 1;
    static constexpr std::uint32_t flagIsSignedInteger = 1u << 2;
    static constexpr std::uint32_t flagIsPacked = 1u << 3;
    static constexpr std::uint32_t flagIsNonInterleaved = 1u << 5;

    double sampleRate = 0;
    std::uint32_t formatId = formatLinearPCM;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;  // per channel buffer: one channel's sample when non-interleaved
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    bool operator==(const StreamDescription&) const = default;
};

class AudioFormat {
public:
    static constexpr std::uint32_t maximumChannelCount = 64;

    // Refused (nullopt) for a rate that is not finite and positive, for 0 or more than `maximumChannelCount`
    // channels, and for `otherFormat`.
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                                           bool interleaved);
    // 32-bit float, non-interleaved: the standard processing format.
    static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channelCount);
    // Linear PCM descriptions of native-endian 16/32-bit integers and 32/64-bit floats; anything else is refused.
    static std::optional<AudioFormat> fromStreamDescription(const StreamDescription& description);

    CommonFormat commonFormat() const noexcept { return commonFormat_; }
    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channelCount() const noexcept { return channelCount_; }
    bool isInterleaved() const noexcept { return interleaved_; }
    // 32-bit float and non-interleaved.
    bool isStandard() const noexcept { return commonFormat_ == CommonFormat::pcmFloat32 && !interleaved_; }
    std::size_t bytesPerSample() const noexcept;
    // Bytes of one frame in one channel buffer: all channels when interleaved, one sample otherwise.
    std::size_t bytesPerFrame() const noexcept;
    StreamDescription streamDescription() const noexcept;

    // E.g. "2 ch, 48000 Hz, Float32, interleaved".
    std::string description() const;

    // Every property above equal (rates compared exactly).
    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved)
        : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount), interleaved_(interleaved) {}
    CommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace platform::audio
