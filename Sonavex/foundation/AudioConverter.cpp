/*
 * Converts PCM buffers, float arrays, sample buffers and audio files into mono float samples in
 * one target format, which defaults to 16 kHz mono, and writes samples as 16-bit WAV bytes. Buffer
 * conversions feed a platform PcmConverter the whole source once through OneShotInput, then drain
 * the resampler's held tail. Sources with three or more channels are instead averaged and linearly
 * interpolated by hand. Files are read in chunks through one reused buffer. Sources above the
 * target rate stream every chunk through a single converter; other sources are mixed down chunk by
 * chunk and resampled once at the end.
 */
#include "Sonavex/foundation/AudioConverter.hpp"

#include "Platform/audio/AudioFile.hpp"
#include "Platform/audio/PcmConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace sonavex {

using platform::audio::AudioFile;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using platform::audio::CommonFormat;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::PcmConverter;
using platform::audio::SampleBuffer;

// Keeps the kind as the numeric code, plus an optional underlying exception and a platform status.
AudioConverterError::AudioConverterError(Kind kind, std::string description, std::exception_ptr underlying,
                                         std::int32_t status)
    : Error(std::move(description), errorDomain, static_cast<long>(kind), underlying), kind_(kind), status_(status) {}

AudioConverterError AudioConverterError::conversionFailed(std::exception_ptr underlying) {
    std::string text = "Audio conversion failed: ";
    // A null underlying exception yields the text "Unknown error" instead of a description.
    text += underlying ? describe(underlying) : std::string("Unknown error");
    return AudioConverterError(Kind::conversionFailed, text, underlying);
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Kind::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
                               nullptr, status);
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
    return AudioConverterError(Kind::failedToCreateConverter, "Failed to create audio converter");
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return AudioConverterError(Kind::failedToCreateBuffer, "Failed to create conversion buffer");
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return AudioConverterError(Kind::sampleBufferFormatMissing,
                               "Sample buffer is missing a valid audio format description.");
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return AudioConverterError(Kind::failedToCreateSourceFormat,
                               "Failed to create a source audio format description for CMSampleBuffer.");
}

namespace {

AudioFormat defaultTargetFormat() { return *AudioFormat::standard(16000, 1); }

// Also backs the constructor that takes only a rate, so an unusable rate throws while the object
// is being built.
AudioFormat monoFloatFormat(double rate) {
    auto format = AudioFormat::standard(rate, 1);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    return *format;
}

// Supplies the source buffer exactly once, then reports the end of the stream.
class OneShotInput {
public:
    explicit OneShotInput(std::shared_ptr<const AudioPcmBuffer> source) : source_(std::move(source)) {}
    // The first call hands out the source with haveData. Every later call returns null with
    // endOfStream, which tells the converter to flush. The flag is read and set under the mutex.
    platform::audio::ConverterInputBlock block() {
        return [this](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const AudioPcmBuffer> {
            std::lock_guard lock(mutex_);
            if (consumed_) {
                status = ConverterInputStatus::endOfStream;
                return nullptr;
            }
            consumed_ = true;
            status = ConverterInputStatus::haveData;
            return source_;
        };
    }

private:
    std::mutex mutex_;
    bool consumed_ = false;
    std::shared_ptr<const AudioPcmBuffer> source_;
};

// Wraps a caller-owned buffer without copying (the converter only reads it during the call).
std::shared_ptr<const AudioPcmBuffer> borrow(const AudioPcmBuffer& buffer) {
    // Uses the aliasing constructor with an empty owner: the pointer is non-null but frees
    // nothing. The buffer must therefore outlive every call that uses the pointer, and every
    // caller here converts within the same function.
    return std::shared_ptr<const AudioPcmBuffer>(std::shared_ptr<const AudioPcmBuffer>(), &buffer);
}

// Copies channel 0 only. A stride above 1 steps over the interleaved channels; for example, stride
// 2 takes samples 0, 2, 4 and so on. No frames or no float data leaves the result untouched.
void appendFirstChannel(const AudioPcmBuffer& output, std::vector<float>& result) {
    const std::uint32_t frames = output.frameLength();
    if (frames == 0 || !output.floatChannelData()) return;
    const float* channel = output.floatChannelData()[0];
    const std::size_t step = output.stride();
    if (step == 1) {
        result.insert(result.end(), channel, channel + frames);
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) result.push_back(channel[i * step]);
    }
}

// Whether a conversion may produce `frames` output frames from `inputFrames`: at most 2^30 (4 GiB of samples,
// over 18 hours at 16 kHz), or as many as the input holds when it is longer. A source declaring an absurdly low
// rate (1 Hz) would otherwise ask for thousands of output samples per input sample, more memory than any machine
// has, before anything could report the failure.
bool outputFits(double frames, double inputFrames) { return frames <= std::max(1073741824.0, inputFrames); }

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? *targetFormat : defaultTargetFormat()), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_(monoFloatFormat(sampleRate)), debug_(debug) {}

// All four properties must match. For example, 16 kHz stereo or 16 kHz interleaved data still goes
// through the converter.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const noexcept {
    return format.sampleRate() == targetFormat_.sampleRate() &&
           format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() &&
           format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPcmBuffer& buffer) const {
    // Already in the target format: channel 0 is copied without building a converter.
    if (isTargetFormat(buffer.format())) {
        const std::uint32_t frames = buffer.frameLength();
        if (!buffer.floatChannelData() || frames == 0) return {};
        const float* channel = buffer.floatChannelData()[0];
        return std::vector<float>(channel, channel + frames);
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::convertBuffer(const AudioPcmBuffer& buffer, const AudioFormat& format) const {
    // Three or more channels bypass PcmConverter and use the manual average-and-interpolate path.
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

    auto converter = PcmConverter::make(buffer.format(), format);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    converter->setSampleRateConverterAlgorithm(platform::audio::SampleRateConverterAlgorithm::mastering);
    converter->setSampleRateConverterQuality(platform::audio::SampleRateConverterQuality::max);

    // The output frame count is the input frames times the rate ratio, rounded up. For example,
    // 44100 frames at 44.1 kHz going to 16 kHz give 16000.
    const double estimate = std::ceil(format.sampleRate() / buffer.format().sampleRate() *
                                      static_cast<double>(buffer.frameLength()));
    // A NaN estimate fails the <= test and is rejected too; for example, a zero source rate with
    // zero frames gives inf × 0. The output capacity is a 32-bit frame count, and outputFits caps
    // runaway upsampling: 100000 frames at 1 Hz going to 16 kHz would need 1.6e9 frames, above
    // 2^30.
    if (!(estimate <= 4294967295.0) || !outputFits(estimate, buffer.frameLength()))
        throw AudioConverterError::failedToCreateBuffer();
    const auto capacity = static_cast<std::uint32_t>(estimate);
    std::vector<float> result;
    std::shared_ptr<AudioPcmBuffer> output;
    // A mono float destination converts straight into the result's storage.
    const bool direct = format.isStandard() && format.channelCount() == 1 && capacity > 0;
    if (direct) {
        // Sized first, so the converter writes straight into result's storage. result must not
        // grow while output refers to it.
        result.resize(capacity);
        output = AudioPcmBuffer::makeReferencing(format, capacity, {result.data()});
    } else {
        result.reserve(capacity);
        output = AudioPcmBuffer::make(format, capacity);
    }
    if (!output) throw AudioConverterError::failedToCreateBuffer();

    OneShotInput input(borrow(buffer));
    const auto block = input.block();
    std::exception_ptr error;
    // This single call converts the borrowed source. The drain loop below collects whatever the
    // resampler still holds.
    ConverterOutputStatus status = converter->convert(*output, error, block);
    if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    if (direct) {
        // Trims the vector to the frames actually written. Appending happens only after this, when
        // output is no longer written.
        result.resize(output->frameLength());
    } else {
        appendFirstChannel(*output, result);
    }
    if (debug_) {
        logger_.debug("Converted " + std::to_string(buffer.frameLength()) + " frames to " +
                      std::to_string(output->frameLength()) + " (ratio " +
                      std::to_string(format.sampleRate() / buffer.format().sampleRate()) + ")");
    }
    // Drain the resampler's tail.
    for (;;) {
        // Each pass gets a fresh 4096-frame buffer. The block keeps answering endOfStream, so the
        // converter flushes its tail, and the loop stops when the converter itself reports
        // endOfStream.
        auto drain = AudioPcmBuffer::make(format, 4096);
        if (!drain) throw AudioConverterError::failedToCreateBuffer();
        status = converter->convert(*drain, error, block);
        if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
        appendFirstChannel(*drain, result);
        if (status == ConverterOutputStatus::endOfStream) break;
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const AudioPcmBuffer& buffer, const AudioFormat& format) const {
    // Needs float channel data; copyChannelAsFloat reads each channel into one contiguous array.
    if (!buffer.floatChannelData()) throw AudioConverterError::failedToCreateBuffer();
    const std::uint32_t channels = buffer.format().channelCount();
    const std::size_t frames = buffer.frameLength();
    std::vector<float> mono(frames, 0.0f);
    if (frames > 0) {
        std::vector<float> channel(frames);
        for (std::uint32_t c = 0; c < channels; ++c) {
            buffer.copyChannelAsFloat(c, channel.data());
            for (std::size_t i = 0; i < frames; ++i) mono[i] += channel[i];
        }
        // Averages the channels. For example, three channels holding 0.3, 0.6 and 0.0 give 0.3.
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t i = 0; i < frames; ++i) mono[i] = scale * mono[i];
    }
    if (debug_) {
        logger_.debug("Manual downmix of " + std::to_string(channels) + " channels from " +
                      std::to_string(buffer.format().sampleRate()) + " Hz to " + std::to_string(format.sampleRate()) +
                      " Hz");
    }
    // At equal rates only the downmix is applied.
    if (buffer.format().sampleRate() == format.sampleRate()) return mono;
    const double ratio = buffer.format().sampleRate() / format.sampleRate();
    // For example, 44100 frames at 44.1 kHz going to 16 kHz give ratio 2.75625 and length
    // floor(16000.0) = 16000.
    const double length = std::floor(static_cast<double>(frames) / ratio);
    if (!outputFits(length, static_cast<double>(frames))) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> out(static_cast<std::size_t>(length), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Output i reads input position ratio × i. With ratio 2.75625 and i = 1, position 2.75625
        // gives k = 2 and frac 0.75625, so the output is 0.24375 × mono[2] + 0.75625 × mono[3].
        // With ratio 3 the fraction is always 0 and every third input sample is kept.
        const double position = ratio * static_cast<double>(i);
        const auto k = static_cast<std::size_t>(position);
        if (k + 1 < frames) {
            const float frac = static_cast<float>(position - static_cast<double>(k));
            const float left = (1.0f - frac) * mono[k];
            const float right = mono[k + 1] * frac;
            out[i] = left + right;
        } else if (k + 1 == frames) {
            out[i] = mono[k];
        }
    }
    return out;
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sampleRate) const {
    // Empty input, or input already at the target rate, is returned as a copy without conversion.
    if (samples.empty()) return samples;
    if (sampleRate == targetFormat_.sampleRate()) return samples;
    return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples, double sourceRate,
                                                       double destinationRate) const {
    const auto source = AudioFormat::standard(sourceRate, 1);
    if (!source) throw AudioConverterError::failedToCreateSourceFormat();
    // The frame count must fit the buffer's 32-bit frame length.
    if (samples.size() > 4294967295u) throw AudioConverterError::failedToCreateBuffer();
    // The samples are only read: wrap them instead of copying.
    auto buffer = AudioPcmBuffer::makeReferencing(*source, static_cast<std::uint32_t>(samples.size()),
                                                  {const_cast<float*>(samples.data())});
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    // Sets the frame length to the full sample count, so the converter reads every wrapped sample.
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    const auto destination = AudioFormat::standard(destinationRate, 1);
    if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
    return convertBuffer(*buffer, *destination);
}

// Carries a converter and an output buffer across appendMonoFloat32 calls, so a stream of buffers
// in one format reuses them.
struct AudioConverter::MonoExtraction {
    std::unique_ptr<PcmConverter> converter;
    std::shared_ptr<AudioPcmBuffer> output;
};

std::vector<float> AudioConverter::extractMonoFloat32(const AudioPcmBuffer& buffer) const {
    // A one-off call with fresh state; nothing is reused between calls.
    MonoExtraction state;
    std::vector<float> result;
    appendMonoFloat32(buffer, state, result);
    return result;
}

void AudioConverter::appendMonoFloat32(const AudioPcmBuffer& buffer, MonoExtraction& state,
                                       std::vector<float>& destination) const {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return;
    const AudioFormat& format = buffer.format();
    // Mono float input is appended directly, without a converter.
    if (format.channelCount() == 1 && format.isStandard()) {
        if (!buffer.floatChannelData()) return;
        const float* channel = buffer.floatChannelData()[0];
        destination.insert(destination.end(), channel, channel + frames);
        return;
    }
    // The destination keeps the source rate: only channels are mixed, nothing is resampled.
    const auto mono = AudioFormat::standard(format.sampleRate(), 1);
    if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
    // Same input format: the converter is reused, and reset clears what it kept from the previous
    // buffer, so each buffer converts on its own.
    if (state.converter && state.converter->inputFormat() == format) {
        state.converter->reset();
    } else {
        state.converter = PcmConverter::make(format, *mono);
        if (!state.converter) throw AudioConverterError::failedToCreateConverter();
    }
    // Grows only when a larger input buffer arrives. At the same rate, the input's capacity is
    // enough output frames.
    if (!state.output || state.output->frameCapacity() < buffer.frameCapacity()) {
        state.output = AudioPcmBuffer::make(*mono, buffer.frameCapacity());
        if (!state.output) throw AudioConverterError::failedToCreateBuffer();
    }
    OneShotInput input(borrow(buffer));
    std::exception_ptr error;
    // One convert call suffices here, since source and destination share a rate and there is no
    // resampler tail to drain.
    if (state.converter->convert(*state.output, error, input.block()) == ConverterOutputStatus::error)
        throw AudioConverterError::conversionFailed(error);
    appendFirstChannel(*state.output, destination);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    auto file = AudioFile::openForReading(path);
    const AudioFormat& format = file->processingFormat();
    // A chunk is one second of frames, but never fewer than 4096. For example, 48 kHz gives 48000
    // frames and 2 kHz gives 4096.
    const std::int64_t chunk = std::max<std::int64_t>(static_cast<std::int64_t>(format.sampleRate()), 4096);
    // A file whose length is unknown is read until a read delivers nothing.
    const std::optional<std::int64_t> length = file->length();
    // One chunk buffer and one converter serve every chunk (fresh large buffers per chunk cost page faults).
    std::shared_ptr<AudioPcmBuffer> buffer;
    // Reads the next chunk into `buffer`; false at the end of the file. A read error ends the conversion with that
    // error, also after earlier chunks were read: returning the audio read so far would pass a truncated recording
    // off as the whole file.
    const auto readChunk = [&]() -> bool {
        // With a known length, reading stops once the position reaches the end. Without one,
        // reading continues until a read returns no frames.
        if (length && file->framePosition() >= *length) return false;
        // The last chunk holds only what remains. For example, length 100000 with chunk 48000
        // reads 48000, 48000 and 4000.
        const std::int64_t frames = length ? std::min(*length - file->framePosition(), chunk) : chunk;
        // Allocated once at the first chunk's size. Later requests are never larger, because they
        // are capped by the same chunk and by a shrinking remainder.
        if (!buffer) {
            buffer = AudioPcmBuffer::make(format, static_cast<std::uint32_t>(frames));
            if (!buffer) throw AudioConverterError::failedToCreateBuffer();
        }
        file->read(*buffer, static_cast<std::uint32_t>(frames));
        // A read that delivers no frames ends the loop.
        return buffer->frameLength() != 0;
    };
    if (format.sampleRate() > targetFormat_.sampleRate()) {
        // Fewer samples out than in: mix down and resample each chunk as it is read, in one converter, rather
        // than holding the whole recording at its own rate first. The arithmetic is the same as mixing down
        // everything and then resampling the result (the mix is per frame, and the resampler is a stream, so
        // where its input is cut changes nothing), and the chunks stay in the cache.
        const AudioFormat destination = monoFloatFormat(targetFormat_.sampleRate());
        auto converter = PcmConverter::make(format, destination);
        if (!converter) throw AudioConverterError::failedToCreateConverter();
        converter->setSampleRateConverterAlgorithm(platform::audio::SampleRateConverterAlgorithm::mastering);
        converter->setSampleRateConverterQuality(platform::audio::SampleRateConverterQuality::max);
        // For example, 48 kHz going to 16 kHz gives ratio 1/3.
        const double ratio = destination.sampleRate() / format.sampleRate();
        std::vector<float> result;
        if (length) result.reserve(static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(std::max<std::int64_t>(*length, 0)))) + 1024);
        // Room for one chunk's output plus slack for the resampler's delay. For example, chunk
        // 48000 at ratio 1/3 gives 16000 + 4096 = 20096 frames.
        const auto room = static_cast<std::uint32_t>(std::ceil(ratio * static_cast<double>(chunk))) + 4096;
        std::vector<float> scratch(room);
        // The converter writes into scratch; each pass then copies channel 0 into result.
        const auto output = AudioPcmBuffer::makeReferencing(destination, room, {scratch.data()});
        if (!output) throw AudioConverterError::failedToCreateBuffer();
        // Converts until the converter has used up its input (the current chunk, or at the end its own tail).
        const auto drain = [&](const platform::audio::ConverterInputBlock& block) {
            for (;;) {
                std::exception_ptr error;
                const ConverterOutputStatus status = converter->convert(*output, error, block);
                if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
                appendFirstChannel(*output, result);
                // inputRanDry means the current chunk is used up and the converter keeps its state
                // for the next one. endOfStream means the tail has been flushed.
                if (status == ConverterOutputStatus::inputRanDry || status == ConverterOutputStatus::endOfStream) return;
            }
        };
        std::uint64_t framesRead = 0;
        while (readChunk()) {
            framesRead += buffer->frameLength();
            // Past 2^32 - 1 frames the recording cannot be converted as one buffer either; keep reading so that a
            // read error still wins, as it would there.
            if (framesRead > 4294967295u) continue;
            // Each chunk gets a fresh flag, so the block below hands that chunk out exactly once.
            bool given = false;
            drain([&](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const AudioPcmBuffer> {
                // Later calls answer noDataNow rather than endOfStream, so the converter pauses
                // instead of finishing the stream between chunks.
                status = given ? ConverterInputStatus::noDataNow : ConverterInputStatus::haveData;
                if (given) return nullptr;
                given = true;
                return borrow(*buffer);
            });
        }
        // A file that yields no frames returns empty without flushing the converter.
        if (framesRead == 0) return {};
        // Thrown only after the whole file has been read, so a read error raised earlier takes
        // precedence.
        if (framesRead > 4294967295u) throw AudioConverterError::failedToCreateBuffer();
        // Only now is end of stream reported, which releases the samples the resampler still
        // holds.
        drain([](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const AudioPcmBuffer> {
            status = ConverterInputStatus::endOfStream;
            return nullptr;
        });
        if (debug_) {
            logger_.debug("Converted " + std::to_string(framesRead) + " frames to " + std::to_string(result.size()) +
                          " (ratio " + std::to_string(ratio) + ")");
        }
        return result;
    }
    std::vector<float> samples;
    if (length) samples.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*length, 0)));
    MonoExtraction extraction;
    while (readChunk()) appendMonoFloat32(*buffer, extraction, samples);
    if (samples.empty()) return {};
    // The mono samples are then resampled in one pass. The source rate cannot exceed the target on
    // this path.
    if (format.sampleRate() != targetFormat_.sampleRate())
        return resampleWithAVAudio(samples, format.sampleRate(), targetFormat_.sampleRate());
    return samples;
}

std::shared_ptr<AudioPcmBuffer> AudioConverter::extractAVAudioPCMBuffer(const SampleBuffer& sampleBuffer) const {
    const auto& description = sampleBuffer.formatDescription();
    if (!description || !description->streamDescription) throw AudioConverterError::sampleBufferFormatMissing();
    const auto format = AudioFormat::fromStreamDescription(*description->streamDescription);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const std::int64_t count = sampleBuffer.sampleCount();
    // The count must fit the buffer's 32-bit frame length.
    if (count > 4294967295LL) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = AudioPcmBuffer::make(*format, static_cast<std::uint32_t>(count));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    // The length is set before copying, so copyPcmData sees room for count frames.
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    if (count > 0) {
        const std::int32_t status = sampleBuffer.copyPcmData(0, count, *buffer);
        // The platform status is kept on the error as well as in its text.
        if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const SampleBuffer& sampleBuffer) const {
    const auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
    // Always runs the converter, even for data already in the target format, unlike
    // resampleBuffer.
    return convertBuffer(*buffer, targetFormat_);
}

namespace AudioWAV {

namespace {
void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    // Little-endian, lowest byte first. For example, 16 is written as 10 00 00 00.
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void putTag(std::vector<std::uint8_t>& out, std::size_t at, const char* tag) { std::memcpy(out.data() + at, tag, 4); }
}  // namespace

std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize) {
    // The rate is written as a 32-bit field, and twice the rate stays below 2^32, so the byte-rate
    // field fits as well.
    if (!std::isfinite(sampleRate) || sampleRate < 0 || sampleRate >= 2147483648.0)
        throw Error("The WAV sample rate must be finite, at least 0 and below 2147483648.", "Sonavex.AudioWAV", 1);
    const std::uint64_t dataSize = 2ull * samples.size();
    // Every sample takes two bytes, and the RIFF size field, 36 + dataSize, must fit 32 bits.
    if (dataSize > 0xFFFFFFFFull - 36) throw Error("Too many samples for a WAV file.", "Sonavex.AudioWAV", 2);

    float peak = samples.empty() ? 1.0f : 0.0f;
    for (float x : samples) peak = std::max(peak, std::fabs(x));  // NaN never wins the comparison
    // Scaling needs a positive peak, so all-zero input is written unscaled.
    const bool scale = normalize && peak > 0.0f;

    // A 44-byte header precedes the 16-bit samples.
    std::vector<std::uint8_t> out(44 + static_cast<std::size_t>(dataSize));
    putTag(out, 0, "RIFF");
    putU32(out, 4, static_cast<std::uint32_t>(36 + dataSize));
    putTag(out, 8, "WAVE");
    putTag(out, 12, "fmt ");
    putU32(out, 16, 16);
    // Format tag 1, then channel count 1.
    putU16(out, 20, 1);
    putU16(out, 22, 1);
    // A fractional rate is truncated. For example, 22050.7 is written as 22050.
    putU32(out, 24, static_cast<std::uint32_t>(sampleRate));
    // Byte rate is the rate times 2 bytes per mono 16-bit frame. Block align is 2 and bits per
    // sample is 16.
    putU32(out, 28, static_cast<std::uint32_t>(sampleRate + sampleRate));
    putU16(out, 32, 2);
    putU16(out, 34, 16);
    putTag(out, 36, "data");
    putU32(out, 40, static_cast<std::uint32_t>(dataSize));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Normalizing divides by the peak magnitude. For example, with peak 2, the sample 1.0
        // becomes 0.5 and is written as 16383.
        const float x = scale ? samples[i] / peak : samples[i];
        // Only values in [-32767, 32767) reach the integer conversion; NaN and x ≥ 1 take the other branch.
        const std::int16_t value = x < 1.0f ? static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f) : 32767;
        // Negative values are stored in two's complement. For example, -32767 becomes the bytes 01
        // 80.
        putU16(out, 44 + 2 * i, static_cast<std::uint16_t>(value));
    }
    return out;
}

}  // namespace AudioWAV

}  // namespace sonavex
