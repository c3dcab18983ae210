#pragma once
// The single place where audio becomes the toolkit's mono 32-bit float samples at one rate: PCM buffers of any
// layout, capture sample buffers, audio files and float arrays at a known rate. `AudioWAV` encodes the other way,
// mono float to a 16-bit PCM WAV file image.
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/Error.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace sonavex {

class AudioConverterError : public Error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };
    static constexpr const char* errorDomain = "Sonavex.AudioConverterError";

    // "Audio conversion failed: " + the underlying error's description, or "Unknown error" without one.
    static AudioConverterError conversionFailed(std::exception_ptr underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const noexcept { return kind_; }
    // The platform status of `sampleBufferCopyFailed`, else 0.
    std::int32_t status() const noexcept { return status_; }

private:
    AudioConverterError(Kind kind, std::string description, std::exception_ptr underlying = nullptr,
                        std::int32_t status = 0);
    Kind kind_;
    std::int32_t status_;
};

class AudioConverter {
public:
    // Absent target: 32-bit float, 16000 Hz, 1 channel, non-interleaved.
    explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt,
                            bool debug = false);
    // Target 32-bit float, 1 channel, non-interleaved at `sampleRate`; a rate that is not finite and positive throws
    // `failedToCreateSourceFormat`.
    explicit AudioConverter(double sampleRate, bool debug = false);

    const platform::audio::AudioFormat& targetFormat() const noexcept { return targetFormat_; }
    bool debug() const noexcept { return debug_; }

    // A buffer already in the target format gives its first channel's valid samples; any other is converted.
    std::vector<float> resampleBuffer(const platform::audio::AudioPcmBuffer& buffer) const;
    // The whole file as mono samples at the target rate. Opening and reading errors are the file reader's.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // Mono samples at `sampleRate` to the target rate (empty and same-rate input come back unchanged).
    std::vector<float> resample(const std::vector<float>& samples, double sampleRate) const;
    std::vector<float> resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
    // The sample buffer's audio as a PCM buffer in the buffer's own format.
    std::shared_ptr<platform::audio::AudioPcmBuffer> extractAVAudioPCMBuffer(
        const platform::audio::SampleBuffer& sampleBuffer) const;

    // The core conversion of a buffer to `format` (mono float of the first output channel).
    std::vector<float> convertBuffer(const platform::audio::AudioPcmBuffer& buffer,
                                     const platform::audio::AudioFormat& format) const;
    bool isTargetFormat(const platform::audio::AudioFormat& format) const noexcept;

private:
    std::vector<float> linearResample(const platform::audio::AudioPcmBuffer& buffer,
                                      const platform::audio::AudioFormat& format) const;
    std::vector<float> resampleWithAVAudio(const std::vector<float>& samples, double sourceRate,
                                           double destinationRate) const;
    // Reused converter and output buffer of mono extraction across the chunks of one file.
    struct MonoExtraction;
    std::vector<float> extractMonoFloat32(const platform::audio::AudioPcmBuffer& buffer) const;
    // The same, appended to `destination`, reusing `reuse` between calls.
    void appendMonoFloat32(const platform::audio::AudioPcmBuffer& buffer, MonoExtraction& reuse,
                           std::vector<float>& destination) const;

    AppLogger logger_{"AudioConverter"};
    platform::audio::AudioFormat targetFormat_;
    bool debug_;
};

namespace AudioWAV {
// A 16-bit PCM mono WAV file image (44-byte header + samples). With `normalize`, samples are divided by the peak
// magnitude first. Samples ≥ 1 (and NaN) become 32767, samples ≤ −1 become −32767, the rest x × 32767 truncated.
// Throws for a sample rate that is not finite, negative or at least 2^31, or more samples than the format can hold.
std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize);
}  // namespace AudioWAV

}  // namespace sonavex
