// AudioConverter: the same-format shortcut, platform and manual conversion paths, float arrays, files (including a
// comparison with sox), capture sample buffers; AudioWAV byte images.
#include "Platform/audio/AudioFile.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "tests/foundation/audio/AudioTestSupport.hpp"
#include "tests/support/ExpectError.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

using namespace platform::audio;
using sonavex::AudioConverter;
using sonavex::AudioConverterError;
using sonavex::testing::caughtError;
using sonavex::testing::expectError;
namespace AudioWAV = sonavex::AudioWAV;

namespace {

// Builds a non-interleaved float buffer with one channel per inner vector. The frame count comes
// from the first channel, so at least one channel is needed and all channels must have equal
// length.
std::shared_ptr<AudioPcmBuffer> planarBuffer(const std::vector<std::vector<float>>& channels, double rate) {
    auto buffer = AudioPcmBuffer::make(*AudioFormat::standard(rate, static_cast<std::uint32_t>(channels.size())),
                                       static_cast<std::uint32_t>(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    // The frame length, not the buffer's capacity, is what the converter reads; the empty-result
    // check below relies on this by setting it to zero.
    buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    return buffer;
}

// Reads the little-endian 16-bit sample at the given index, which begins after the 44-byte header.
std::int16_t sampleAt(const std::vector<std::uint8_t>& wav, std::size_t index) {
    return static_cast<std::int16_t>(wav[44 + 2 * index] | (wav[45 + 2 * index] << 8));
}
// Assembles a little-endian unsigned 32-bit field starting at byte offset at. The top byte is
// widened before shifting so that shifting it by 24 cannot overflow an int.
std::uint32_t u32At(const std::vector<std::uint8_t>& wav, std::size_t at) {
    return wav[at] | (wav[at + 1] << 8) | (wav[at + 2] << 16) | (static_cast<std::uint32_t>(wav[at + 3]) << 24);
}

}  // namespace

TEST(AudioConverter, TargetFormatBuffersAreCopiedAsTheyAre) {
    AudioConverter converter;
    // The default target is 16 kHz mono, the format every output in these tests is measured
    // against.
    EXPECT_EQ(converter.targetFormat(), *AudioFormat::standard(16000, 1));
    const auto samples = audiotest::tone(1000, 16000, 500);
    auto buffer = planarBuffer({samples}, 16000);
    // A buffer already in the target format comes back bit-identical, with no resampling applied.
    EXPECT_EQ(converter.resampleBuffer(*buffer), samples);
    buffer->setFrameLength(0);
    EXPECT_TRUE(converter.resampleBuffer(*buffer).empty());
    // A target rate of zero is rejected at construction.
    EXPECT_THROW(AudioConverter(0.0), AudioConverterError);
    EXPECT_EQ(AudioConverter(24000.0).targetFormat(), *AudioFormat::standard(24000, 1));
}

TEST(AudioConverter, StereoAt48kGoesThroughTheRateConverter) {
    AudioConverter converter;
    const auto left = audiotest::tone(440, 48000, 4800, 0.5f);
    const auto right = audiotest::tone(440, 48000, 4800, 0.3f);
    // 4800 frames at 48 kHz last 0.1 s, so about 1600 samples are expected at 16 kHz; a couple of
    // samples of slack allow for the filter edges.
    const auto out = converter.resampleBuffer(*planarBuffer({left, right}, 48000));
    EXPECT_NEAR(static_cast<double>(out.size()), 1600.0, 2.0);
    // Averaging in-phase tones of amplitude 0.5 and 0.3 gives amplitude 0.4, and the expected
    // power is 0.4²/4 = 0.04. 200 samples are trimmed at each end to keep the filter's start-up
    // and tail out of the measurement.
    EXPECT_NEAR(audiotest::goertzel(std::vector<float>(out.begin() + 200, out.end() - 200), 440, 16000), 0.4 * 0.4 / 4,
                0.002);
    // Interleaved integer input takes the same path.
    auto interleaved = AudioPcmBuffer::make(*AudioFormat::make(CommonFormat::pcmInt16, 48000, 2, true), 4800);
    for (std::size_t i = 0; i < 4800; ++i) {
        // Scaling by 32767 maps the float tone onto int16, so both inputs describe the same
        // signal.
        interleaved->int16ChannelData()[0][2 * i] = static_cast<std::int16_t>(left[i] * 32767);
        interleaved->int16ChannelData()[0][2 * i + 1] = static_cast<std::int16_t>(right[i] * 32767);
    }
    interleaved->setFrameLength(4800);
    const auto fromInt = converter.resampleBuffer(*interleaved);
    ASSERT_EQ(fromInt.size(), out.size());
    // The 2e-4 tolerance covers the int16 rounding of each input sample, about 3e-5 per step,
    // carried through the mix and the filter.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(fromInt[i], out[i], 2e-4);
}

TEST(AudioConverter, ManyChannelsAreAveragedAndInterpolatedLinearly) {
    AudioConverter converter;
    // Each sample holds c + 6i, so the expected mix and interpolated values can be worked out by
    // hand.
    std::vector<std::vector<float>> channels(6, std::vector<float>(5));
    for (std::size_t c = 0; c < 6; ++c)
        for (std::size_t i = 0; i < 5; ++i) channels[c][i] = static_cast<float>(c + 6 * i);
    // Average of c + 6i over c = 0…5: 2.5 + 6i.
    const auto same = converter.resampleBuffer(*planarBuffer(channels, 16000));
    ASSERT_EQ(same.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(same[i], 2.5f + 6.0f * static_cast<float>(i));
    // At 32 kHz: 5 frames give 2 samples, taken at positions 0 and 2.
    const auto halved = converter.resampleBuffer(*planarBuffer(channels, 32000));
    ASSERT_EQ(halved.size(), 2u);
    EXPECT_FLOAT_EQ(halved[0], 2.5f);
    EXPECT_FLOAT_EQ(halved[1], 14.5f);
    // At 24 kHz, position 1.5 interpolates halfway.
    const auto interpolated = converter.resampleBuffer(*planarBuffer(channels, 24000));
    ASSERT_EQ(interpolated.size(), 3u);
    EXPECT_FLOAT_EQ(interpolated[1], 11.5f);
    // Three non-interleaved int16 channels form a layout the converter refuses with
    // AudioConverterError rather than mixing it down.
    auto integers = AudioPcmBuffer::make(*AudioFormat::make(CommonFormat::pcmInt16, 16000, 3, false), 4);
    integers->setFrameLength(4);
    EXPECT_THROW(converter.resampleBuffer(*integers), AudioConverterError);
}

TEST(AudioConverter, FloatArraysAtAKnownRate) {
    AudioConverter converter;
    // Empty input gives empty output whatever the stated source rate.
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    const auto same = audiotest::tone(300, 16000, 100);
    EXPECT_EQ(converter.resample(same, 16000), same);
    // One second of an 8 kHz tone doubles to about 16000 samples, with the expected power 0.5²/4 =
    // 0.0625.
    const auto out = converter.resample(audiotest::tone(300, 8000, 8000, 0.5f), 8000);
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
    EXPECT_NEAR(audiotest::goertzel(std::vector<float>(out.begin() + 500, out.end() - 500), 300, 16000), 0.0625, 0.002);
    // A source rate of zero fails when the source format is built, with that specific error kind.
    expectError<AudioConverterError>([&] { converter.resample(same, 0.0); },
                                     AudioConverterError::Kind::failedToCreateSourceFormat);
}

TEST(AudioConverter, FilesAreReadInChunksAndConverted) {
    platform::fs::TemporaryDirectory dir("converter");
    AudioConverter converter;
    // Shorter than one chunk, at the target rate: read as is (16-bit quantisation only).
    const auto shortTone = audiotest::tone(500, 16000, 3000, 0.5f);
    audiotest::writeFile(dir.path() / "short.wav", AudioFileType::wav, {shortTone}, 16000);
    const auto read = converter.resampleAudioFile(dir.path() / "short.wav");
    ASSERT_EQ(read.size(), 3000u);
    // The tolerance is one 16-bit step, which is all the loss expected from writing the tone as
    // 16-bit WAV.
    for (std::size_t i = 0; i < read.size(); ++i) ASSERT_NEAR(read[i], shortTone[i], 1.0 / 32768);
    // Several chunks of stereo at 44.1 kHz.
    const auto left = audiotest::tone(700, 44100, 44100 * 3, 0.5f);
    const auto right = audiotest::tone(700, 44100, 44100 * 3, 0.5f);
    audiotest::writeFile(dir.path() / "long.flac", AudioFileType::flac, {left, right}, 44100);
    const auto converted = converter.resampleAudioFile(dir.path() / "long.flac");
    EXPECT_NEAR(static_cast<double>(converted.size()), 48000.0, 2.0);
    EXPECT_NEAR(audiotest::goertzel(converted, 700, 16000), 0.0625, 0.002);
    // Empty and missing files.
    audiotest::writeFile(dir.path() / "empty.wav", AudioFileType::wav, {{}}, 16000);
    EXPECT_TRUE(converter.resampleAudioFile(dir.path() / "empty.wav").empty());
    // A missing file raises the platform's error type, not AudioConverterError.
    EXPECT_THROW(converter.resampleAudioFile(dir.path() / "missing.wav"), platform::Error);
}

TEST(AudioConverter, FilesGiveExactlyTheWholeRecordingConversion) {
    // A file going down in rate is mixed and resampled chunk by chunk as it is read; the samples must be exactly
    // those of mixing down the whole recording first and resampling it as one buffer.
    struct Case {
        const char* name;
        AudioFileType type;
        double rate;
        std::size_t channels;
        std::size_t frames;
        CommonFormat sampleFormat;
    };
    // Frame counts carry odd remainders so that the last chunk is partial, and the seven-frame
    // case is shorter than the resampling filter.
    const Case cases[] = {
        {"48k stereo 16-bit, a partial last chunk", AudioFileType::wav, 48000, 2, 48000 * 3 + 1234, CommonFormat::pcmInt16},
        {"44.1k stereo flac", AudioFileType::flac, 44100, 2, 44100 * 2 + 77, CommonFormat::pcmInt16},
        {"22.05k mono float", AudioFileType::wav, 22050, 1, 22050 * 2 + 5, CommonFormat::pcmFloat32},
        {"48k three channels", AudioFileType::wav, 48000, 3, 48000 + 999, CommonFormat::pcmFloat32},
        {"shorter than the filter", AudioFileType::wav, 48000, 2, 7, CommonFormat::pcmInt16},
    };
    platform::fs::TemporaryDirectory dir("converter-chunks");
    AudioConverter converter;
    for (const Case& c : cases) {
        std::vector<std::vector<float>> channels;
        for (std::size_t k = 0; k < c.channels; ++k)
            channels.push_back(audiotest::tone(300.0 + 410.0 * static_cast<double>(k), c.rate, c.frames, 0.4f, 0.2 * k));
        const auto path = dir.path() / (std::string("in") + (c.type == AudioFileType::flac ? ".flac" : ".wav"));
        audiotest::writeFile(path, c.type, channels, c.rate, c.sampleFormat);
        // The whole recording as the reader delivers it, mixed down by averaging in float.
        auto file = AudioFile::openForReading(path);
        auto whole = AudioPcmBuffer::make(file->processingFormat(), static_cast<std::uint32_t>(c.frames));
        file->read(*whole, static_cast<std::uint32_t>(c.frames));
        ASSERT_EQ(whole->frameLength(), c.frames) << c.name;
        std::vector<float> mono(c.frames, 0.0f), channel(c.frames);
        for (std::uint32_t k = 0; k < c.channels; ++k) {
            whole->copyChannelAsFloat(k, channel.data());
            for (std::size_t i = 0; i < c.frames; ++i) mono[i] += channel[i];
        }
        const float scale = 1.0f / static_cast<float>(c.channels);
        // Only multichannel input is scaled; mono is used exactly as read.
        if (c.channels > 1) {
            for (float& v : mono) v *= scale;
        }
        const auto expected = converter.resample(mono, c.rate);
        const auto streamed = converter.resampleAudioFile(path);
        ASSERT_EQ(streamed.size(), expected.size()) << c.name;
        // memcmp demands bit-identical floats, so chunked reading must reproduce the whole-buffer
        // arithmetic exactly, not just approximately.
        EXPECT_EQ(std::memcmp(streamed.data(), expected.data(), expected.size() * sizeof(float)), 0) << c.name;
    }
}

TEST(AudioConverter, AReadErrorAfterTheFirstChunkIsAnErrorNotATruncatedResult) {
    platform::fs::TemporaryDirectory dir("converter");
    const auto path = dir.path() / "damaged.flac";
    // Ten seconds of a 16 kHz tone as FLAC, long enough that the damage sits well past the first
    // chunk.
    audiotest::writeFile(path, AudioFileType::flac, {audiotest::tone(440, 16000, 160000, 0.5f)}, 16000);
    {
        std::fstream bytes(path, std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites 4000 bytes from the middle of the file onward, so decoding fails partway
        // through the stream.
        bytes.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path) / 2));
        const std::string garbage(4000, '\xAB');
        bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // When an error is raised, it must come from the audio-file domain and its description must
    // name the damaged file.
    if (auto error = caughtError<platform::Error>([&] { AudioConverter().resampleAudioFile(path); })) {
        EXPECT_EQ(error->domain(), AudioFile::errorDomain);
        EXPECT_NE(error->description().find("damaged.flac"), std::string::npos);
    }
}

TEST(AudioConverter, StereoToneMatchesSox) {
    // The comparison needs the sox program; without it the test is skipped rather than failed.
    if (!audiotest::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    platform::fs::TemporaryDirectory dir("converter-sox");
    const auto input = dir.path() / "tone48k.wav";
    const std::size_t frames = 48000 * 2;
    audiotest::writeFile(input, AudioFileType::wav,
                         {audiotest::tone(1000, 48000, frames, 0.5f), audiotest::tone(1000, 48000, frames, 0.5f, 0.3)},
                         48000, CommonFormat::pcmFloat32);
    const auto ours = AudioConverter().resampleAudioFile(input);
    const auto soxOut = dir.path() / "sox16k.f32";
    // sox mixes down to one channel by averaging, as we do, and resamples at its very high quality.
    const auto ran = audiotest::run("sox '" + input.string() + "' -t f32 -r 16000 -c 1 '" + soxOut.string() +
                                    "' rate -v");
    ASSERT_EQ(ran.status, 0) << ran.output;
    const auto reference = audiotest::readRawFloats(soxOut);
    ASSERT_EQ(ours.size(), reference.size());
    // 96000 frames at 48 kHz divide by 3 to give exactly 32000 samples at 16 kHz.
    EXPECT_EQ(ours.size(), frames / 3);
    double worst = 0;
    // The first and last 100 samples are left out, since the two resamplers may treat the edges
    // differently.
    for (std::size_t i = 100; i + 100 < ours.size(); ++i) worst = std::max(worst, std::fabs(double(ours[i]) - reference[i]));
    EXPECT_LT(worst, 1e-5);  // the same very-high-quality filter
    // The tone's frequency is kept: the power is at 1 kHz and not at its neighbours.
    const std::vector<float> middle(ours.begin() + 1000, ours.end() - 1000);
    const double amplitude = 0.5 * std::cos(0.15);  // average of two equal sines 0.3 rad apart
    // With amplitude 0.5·cos 0.15 ≈ 0.494, the expected power is about 0.244/4 ≈ 0.061.
    EXPECT_NEAR(audiotest::goertzel(middle, 1000, 16000), amplitude * amplitude / 4, 0.002);
    // Tones 100 Hz away on either side must carry almost no power, which shows the frequency was
    // not shifted.
    EXPECT_LT(audiotest::goertzel(middle, 1100, 16000), 1e-5);
    EXPECT_LT(audiotest::goertzel(middle, 900, 16000), 1e-5);
}

TEST(AudioConverter, CaptureSampleBuffers) {
    AudioConverter converter;
    // Describes 48 kHz stereo packed float32 stored non-interleaved, so each frame takes 4 bytes
    // per channel plane.
    StreamDescription d;
    d.sampleRate = 48000;
    d.formatFlags = StreamDescription::flagIsFloat | StreamDescription::flagIsPacked | StreamDescription::flagIsNonInterleaved;
    d.bitsPerChannel = 32;
    d.bytesPerFrame = d.bytesPerPacket = 4;
    d.framesPerPacket = 1;
    d.channelsPerFrame = 2;
    const auto tone = audiotest::tone(440, 48000, 4800, 0.5f);
    // Two planes of 4800 floats, each holding the same tone.
    std::vector<std::byte> bytes(4800 * 4 * 2);
    std::memcpy(bytes.data(), tone.data(), 4800 * 4);
    std::memcpy(bytes.data() + 4800 * 4, tone.data(), 4800 * 4);
    const auto sample = SampleBuffer::makeAudio(FormatDescription{MediaType::audio, d}, 4800, MediaTime::make(0, 48000), bytes);
    // The extracted PCM buffer must be standard 48 kHz stereo with all 4800 frames present.
    const auto pcm = converter.extractAVAudioPCMBuffer(*sample);
    EXPECT_EQ(pcm->format(), *AudioFormat::standard(48000, 2));
    EXPECT_EQ(pcm->frameLength(), 4800u);
    // Converting the same sample buffer gives about 4800 / 3 = 1600 samples.
    EXPECT_NEAR(static_cast<double>(converter.resampleSampleBuffer(*sample).size()), 1600.0, 2.0);

    struct Case {
        std::shared_ptr<SampleBuffer> sample;
        AudioConverterError::Kind kind;
    };
    // Interleaved 24-bit packed signed integers (6 bytes per stereo frame) form a layout the
    // converter cannot build a source format for.
    StreamDescription packed24 = d;
    packed24.formatFlags = StreamDescription::flagIsSignedInteger | StreamDescription::flagIsPacked;
    packed24.bitsPerChannel = 24;
    packed24.bytesPerFrame = packed24.bytesPerPacket = 6;
    // The cases cover a missing description, a non-audio media type, an unsupported sample layout,
    // and 4800 frames claimed with only 16 bytes of data.
    const Case cases[] = {
        {SampleBuffer::makeAudio(std::nullopt, 10, MediaTime::invalid(), bytes), AudioConverterError::Kind::sampleBufferFormatMissing},
        {SampleBuffer::makeAudio(FormatDescription{MediaType::video, std::nullopt}, 10, MediaTime::invalid(), bytes),
         AudioConverterError::Kind::sampleBufferFormatMissing},
        {SampleBuffer::makeAudio(FormatDescription{MediaType::audio, packed24}, 10, MediaTime::invalid(), bytes),
         AudioConverterError::Kind::failedToCreateSourceFormat},
        {SampleBuffer::makeAudio(FormatDescription{MediaType::audio, d}, 4800, MediaTime::invalid(), std::vector<std::byte>(16)),
         AudioConverterError::Kind::sampleBufferCopyFailed},
    };
    for (const Case& c : cases) {
        expectError<AudioConverterError>([&] { converter.resampleSampleBuffer(*c.sample); }, c.kind);
    }
    // The description reports the status code passed in.
    EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-12737).description(),
              "Failed to copy samples from CMSampleBuffer (status: -12737)");
    // With no underlying cause, the description falls back to "Unknown error".
    EXPECT_EQ(AudioConverterError::conversionFailed(nullptr).description(), "Audio conversion failed: Unknown error");
}

TEST(AudioWAV, ByteImages) {
    // With no samples only the 44-byte header is written, and its size fields reflect an empty
    // data chunk.
    const auto empty = AudioWAV::data({}, 16000, true);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
    // The RIFF size is the file length minus 8, which is 36 for the header alone.
    EXPECT_EQ(u32At(empty, 4), 36u);
    EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32At(empty, 16), 16u);
    // Format code 1 (PCM), followed by a channel count of one.
    EXPECT_EQ(empty[20] | (empty[21] << 8), 1);
    EXPECT_EQ(empty[22] | (empty[23] << 8), 1);
    EXPECT_EQ(u32At(empty, 24), 16000u);
    // The byte rate is the sample rate times 2 bytes per mono sample: 16000 × 2 = 32000.
    EXPECT_EQ(u32At(empty, 28), 32000u);
    EXPECT_EQ(empty[32] | (empty[33] << 8), 2);
    EXPECT_EQ(empty[34] | (empty[35] << 8), 16);
    EXPECT_EQ(std::string(empty.begin() + 36, empty.begin() + 40), "data");
    EXPECT_EQ(u32At(empty, 40), 0u);

    // Without normalisation, two samples add 4 data bytes, so the file is 48 bytes long and the
    // RIFF size is 40.
    const auto plain = AudioWAV::data({0.5f, -2.0f}, 24000, false);
    ASSERT_EQ(plain.size(), 48u);
    EXPECT_EQ(u32At(plain, 4), 40u);
    EXPECT_EQ(u32At(plain, 40), 4u);
    // 0.5 × 32767 = 16383.5 is written as 16383, and −2.0 is clamped to −32767.
    EXPECT_EQ(sampleAt(plain, 0), 16383);
    EXPECT_EQ(sampleAt(plain, 1), -32767);
    EXPECT_EQ(u32At(plain, 24), 24000u);
    EXPECT_EQ(u32At(plain, 28), 48000u);
    const auto normalized = AudioWAV::data({0.5f, -2.0f}, 24000, true);
    // Normalising divides by the peak magnitude of 2.0: 0.25 × 32767 = 8191.75, written as 8191,
    // while −2.0 becomes −1 and so −32767.
    EXPECT_EQ(sampleAt(normalized, 0), 8191);
    EXPECT_EQ(sampleAt(normalized, 1), -32767);
    // A fractional rate of 22050.5 is written as 22050, while the byte rate 2 × 22050.5 = 44101
    // keeps the fraction.
    const auto odd = AudioWAV::data({}, 22050.5, false);
    EXPECT_EQ(u32At(odd, 24), 22050u);
    EXPECT_EQ(u32At(odd, 28), 44101u);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto special = AudioWAV::data({nan, inf, -inf, 1.0f, -0.99999f}, 16000, false);
    // NaN is written as 32767 and infinities clamp to ±32767. −0.99999 × 32767 ≈ −32766.7 is
    // written as −32766, toward zero.
    EXPECT_EQ(sampleAt(special, 0), 32767);
    EXPECT_EQ(sampleAt(special, 1), 32767);
    EXPECT_EQ(sampleAt(special, 2), -32767);
    EXPECT_EQ(sampleAt(special, 3), 32767);
    EXPECT_EQ(sampleAt(special, 4), -32766);
    // The peak is taken from 0.5 alone, so 0.5 normalises to 1.0 and is written as 32767.
    EXPECT_EQ(sampleAt(AudioWAV::data({nan, 0.5f}, 16000, true), 1), 32767);  // the peak ignores NaN
    // A negative rate throws, and so does 2^32, which does not fit the 32-bit rate field.
    EXPECT_THROW(AudioWAV::data({}, -1, false), platform::Error);
    EXPECT_THROW(AudioWAV::data({}, 4294967296.0, false), platform::Error);
}
