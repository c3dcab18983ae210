#pragma once
// Timed media sample buffers, as capture sources deliver audio: a format description, a sample count, a
// presentation time and the PCM bytes. Audio data is laid out as the stream description says: interleaved frames
// in one block, or (non-interleaved) one block per channel, one after the other.
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::audio {

// A rational time (value / timescale seconds); `valid` false stands for an absent time.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;

    static MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale, timescale > 0}; }
    static MediaTime invalid() { return {}; }
    // NaN when invalid.
    double seconds() const noexcept;
};

enum class MediaType { audio, video, other };

struct FormatDescription {
    MediaType mediaType = MediaType::audio;
    // Absent for descriptions that are not linear audio streams.
    std::optional<StreamDescription> streamDescription;
};

class SampleBuffer {
public:
    // Status codes of `copyPcmData`.
    static constexpr std::int32_t statusOk = 0;
    static constexpr std::int32_t statusArrayTooSmall = -12737;
    static constexpr std::int32_t statusInvalidMediaFormat = -12743;
    static constexpr std::int32_t statusInvalidRange = -12744;

    // Status codes of building a buffer in steps (`createAudio`, `attachPcmData`, `makeDataReady`).
    static constexpr std::int32_t statusRequiredParameterMissing = -12731;
    static constexpr std::int32_t statusAlreadyHasData = -12732;
    static constexpr std::int32_t statusBufferNotReady = -12733;
    static constexpr std::int32_t statusInvalidSampleData = -12742;
    static constexpr std::int32_t statusInvalidated = -12745;

    // A complete buffer: valid, its data attached and ready.
    static std::shared_ptr<SampleBuffer> makeAudio(std::optional<FormatDescription> formatDescription,
                                                   std::int64_t sampleCount, MediaTime presentationTime,
                                                   std::vector<std::byte> data);
    // A buffer built in steps: no data yet and not ready. Refused (statusRequiredParameterMissing) without a linear
    // PCM stream description or with a negative sample count; `result` is set only on success.
    static std::int32_t createAudio(const FormatDescription& formatDescription, std::int64_t sampleCount,
                                    MediaTime presentationTime, std::shared_ptr<SampleBuffer>& result);

    // Copies the buffer list of `buffer` as this buffer's data: every channel buffer's first `sampleCount` frames,
    // one after the other. The PCM format must be the stream's and hold exactly `sampleCount` valid frames
    // (statusInvalidSampleData); a second attach is refused (statusAlreadyHasData), as is one after `invalidate`.
    std::int32_t attachPcmData(const AudioPcmBuffer& buffer);
    // Marks attached data ready for reading; statusBufferNotReady without data.
    std::int32_t makeDataReady();
    // The buffer can no longer be read; a later `copyPcmData` fails with statusInvalidated.
    void invalidate() noexcept { valid_ = false; }
    bool isValid() const noexcept { return valid_; }
    bool dataIsReady() const noexcept { return ready_; }

    const std::optional<FormatDescription>& formatDescription() const noexcept { return formatDescription_; }
    std::int64_t sampleCount() const noexcept { return sampleCount_; }
    MediaTime presentationTimeStamp() const noexcept { return presentationTime_; }
    // sampleCount / rate, in the stream's timescale (invalid without a stream description).
    MediaTime duration() const noexcept;
    const std::vector<std::byte>& data() const noexcept { return data_; }

    // Copies frames [frameOffset, frameOffset + frameCount) into `destination` (whose format must have the same
    // sample type, channel count and layout as the stream), starting at its frame 0; returns a status code
    // (statusInvalidated or statusBufferNotReady for a buffer that cannot be read).
    std::int32_t copyPcmData(std::int64_t frameOffset, std::int64_t frameCount, AudioPcmBuffer& destination) const;

private:
    std::optional<FormatDescription> formatDescription_;
    std::int64_t sampleCount_ = 0;
    MediaTime presentationTime_;
    std::vector<std::byte> data_;
    bool hasData_ = false;
    bool ready_ = false;
    bool valid_ = true;
};

}  // namespace platform::audio
