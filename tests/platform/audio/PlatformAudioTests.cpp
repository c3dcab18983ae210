// Platform/audio: formats, PCM buffers, the pull converter's protocol and quality, audio files, sample buffers.
#include "Platform/audio/AudioFile.hpp"
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/audio/PcmConverter.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "tests/foundation/audio/AudioTestSupport.hpp"
#include "tests/support/ExpectError.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

using namespace platform::audio;
using sonavex::testing::caughtError;

namespace {

std::shared_ptr<AudioPcmBuffer> interleavedInt16(const std::vector<float>& left, const std::vector<float>& right,
                                                 double rate) {
    auto buffer = AudioPcmBuffer::make(*AudioFormat::make(CommonFormat::pcmInt16, rate, 2, true),
                                       static_cast<std::uint32_t>(left.size()));
    std::int16_t* data = buffer->int16ChannelData()[0];
    for (std::size_t i = 0; i < left.size(); ++i) {
        data[2 * i] = static_cast<std::int16_t>(std::lround(left[i] * 32767.0f));
        data[2 * i + 1] = static_cast<std::int16_t>(std::lround(right[i] * 32767.0f));
    }
    buffer->setFrameLength(static_cast<std::uint32_t>(left.size()));
    return buffer;
}

// Feeds `source` in blocks of `block` frames, then the end of the stream.
ConverterInputBlock blocksOf(std::shared_ptr<AudioPcmBuffer> source, std::uint32_t block) {
    auto position = std::make_shared<std::uint32_t>(0);
    return [source, block, position](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const AudioPcmBuffer> {
        if (*position >= source->frameLength()) {
            status = ConverterInputStatus::endOfStream;
            return nullptr;
        }
        const std::uint32_t n = std::min(block, source->frameLength() - *position);
        auto piece = AudioPcmBuffer::make(source->format(), n);
        const std::size_t frameBytes = source->format().bytesPerFrame();
        for (std::uint32_t b = 0; b < source->bufferCount(); ++b)
            std::memcpy(piece->bufferData(b), source->bufferData(b) + *position * frameBytes, n * frameBytes);
        piece->setFrameLength(n);
        *position += n;
        status = ConverterInputStatus::haveData;
        return piece;
    };
}

std::vector<float> pullAll(PcmConverter& converter, const ConverterInputBlock& input, std::uint32_t outputFrames,
                           std::vector<ConverterOutputStatus>* statuses = nullptr) {
    std::vector<float> out;
    auto buffer = AudioPcmBuffer::make(converter.outputFormat(), outputFrames);
    for (int guard = 0; guard < 100000; ++guard) {
        std::exception_ptr error;
        const auto status = converter.convert(*buffer, error, input);
        if (statuses) statuses->push_back(status);
        EXPECT_NE(status, ConverterOutputStatus::error);
        if (status == ConverterOutputStatus::error) break;
        const float* data = buffer->floatChannelData()[0];
        out.insert(out.end(), data, data + buffer->frameLength());
        if (status == ConverterOutputStatus::endOfStream) break;
    }
    return out;
}

}  // namespace

TEST(AudioFormat, RefusesWhatNoBufferCanHold) {
    EXPECT_FALSE(AudioFormat::make(CommonFormat::pcmFloat32, 0, 1, false));
    EXPECT_FALSE(AudioFormat::make(CommonFormat::pcmFloat32, std::numeric_limits<double>::quiet_NaN(), 1, false));
    EXPECT_FALSE(AudioFormat::make(CommonFormat::pcmFloat32, 16000, 0, false));
    EXPECT_FALSE(AudioFormat::make(CommonFormat::otherFormat, 16000, 1, false));
    const auto format = AudioFormat::make(CommonFormat::pcmInt16, 48000, 2, true);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->description(), "2 ch, 48000 Hz, Int16, interleaved");
    EXPECT_EQ(format->bytesPerFrame(), 4u);
}

TEST(AudioFormat, FromStreamDescription) {
    struct Case {
        std::uint32_t flags, bits, bytesPerFrame, channels;
        std::optional<CommonFormat> expected;
        bool interleaved;
    };
    using D = StreamDescription;
    const Case cases[] = {
        {D::flagIsFloat | D::flagIsPacked, 32, 8, 2, CommonFormat::pcmFloat32, true},
        {D::flagIsFloat | D::flagIsPacked | D::flagIsNonInterleaved, 32, 4, 2, CommonFormat::pcmFloat32, false},
        {D::flagIsSignedInteger | D::flagIsPacked, 16, 2, 1, CommonFormat::pcmInt16, true},
        {D::flagIsSignedInteger | D::flagIsPacked, 32, 24, 6, CommonFormat::pcmInt32, true},
        {D::flagIsFloat | D::flagIsPacked, 64, 8, 1, CommonFormat::pcmFloat64, true},
        {D::flagIsSignedInteger | D::flagIsPacked, 24, 3, 1, std::nullopt, true},           // packed 24-bit
        {D::flagIsSignedInteger | D::flagIsBigEndian, 16, 2, 1, std::nullopt, true},        // big-endian
        {D::flagIsFloat | D::flagIsPacked, 32, 4, 2, std::nullopt, true},                   // inconsistent size
    };
    for (const Case& c : cases) {
        D d;
        d.sampleRate = 44100;
        d.formatFlags = c.flags;
        d.bitsPerChannel = c.bits;
        d.bytesPerFrame = c.bytesPerFrame;
        d.bytesPerPacket = c.bytesPerFrame;
        d.framesPerPacket = 1;
        d.channelsPerFrame = c.channels;
        const auto format = AudioFormat::fromStreamDescription(d);
        ASSERT_EQ(format.has_value(), c.expected.has_value()) << c.flags << " " << c.bits;
        if (format) {
            EXPECT_EQ(format->commonFormat(), *c.expected);
            EXPECT_EQ(format->isInterleaved(), c.interleaved);
            EXPECT_EQ(format->streamDescription(), d);
        }
    }
}

TEST(PcmConverter, StereoInt16At48kBecomesMonoFloatAt16kWithTheToneKept) {
    const std::size_t frames = 48000;
    const auto left = audiotest::tone(440, 48000, frames, 0.6f);
    const auto right = audiotest::tone(440, 48000, frames, 0.2f);
    auto converter = PcmConverter::make(*AudioFormat::make(CommonFormat::pcmInt16, 48000, 2, true),
                                        *AudioFormat::standard(16000, 1));
    ASSERT_TRUE(converter);
    std::vector<ConverterOutputStatus> statuses;
    const auto out = pullAll(*converter, blocksOf(interleavedInt16(left, right, 48000), 7000), 1000, &statuses);
    EXPECT_EQ(out.size(), 16000u);
    // The channels are averaged: a 440 Hz sine of amplitude 0.4.
    const double power = audiotest::goertzel(std::vector<float>(out.begin() + 1000, out.end() - 1000), 440, 16000);
    EXPECT_NEAR(power, 0.4 * 0.4 / 4, 0.002);
    EXPECT_LT(audiotest::goertzel(out, 1000, 16000), 1e-6);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), ConverterOutputStatus::endOfStream);
    for (std::size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], ConverterOutputStatus::haveData);

    // Once at the end, it stays there until reset; after a reset it converts a new stream.
    auto buffer = AudioPcmBuffer::make(converter->outputFormat(), 100);
    std::exception_ptr error;
    EXPECT_EQ(converter->convert(*buffer, error, blocksOf(interleavedInt16(left, right, 48000), 100)),
              ConverterOutputStatus::endOfStream);
    converter->reset();
    EXPECT_EQ(pullAll(*converter, blocksOf(interleavedInt16(left, right, 48000), 48000), 4096).size(), 16000u);
}

TEST(PcmConverter, DryInputAndMismatchedFormats) {
    const auto mono48 = *AudioFormat::standard(48000, 1);
    auto converter = PcmConverter::make(mono48, *AudioFormat::standard(48000, 2));
    auto source = AudioPcmBuffer::make(mono48, 10);
    for (std::uint32_t i = 0; i < 10; ++i) source->floatChannelData()[0][i] = static_cast<float>(i);
    source->setFrameLength(10);
    bool supplied = false;
    const ConverterInputBlock once = [&](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const AudioPcmBuffer> {
        if (supplied) {
            status = ConverterInputStatus::noDataNow;
            return nullptr;
        }
        supplied = true;
        status = ConverterInputStatus::haveData;
        return source;
    };
    auto out = AudioPcmBuffer::make(*AudioFormat::standard(48000, 2), 64);
    std::exception_ptr error;
    EXPECT_EQ(converter->convert(*out, error, once), ConverterOutputStatus::inputRanDry);
    ASSERT_EQ(out->frameLength(), 10u);
    // One channel is copied to both output channels.
    EXPECT_EQ(out->floatChannelData()[0][7], 7.0f);
    EXPECT_EQ(out->floatChannelData()[1][7], 7.0f);

    auto none = AudioPcmBuffer::make(*AudioFormat::standard(48000, 2), 0);
    EXPECT_EQ(converter->convert(*none, error, once), ConverterOutputStatus::haveData);  // not the end

    auto wrong = AudioPcmBuffer::make(mono48, 64);
    EXPECT_EQ(converter->convert(*wrong, error, once), ConverterOutputStatus::error);
    ASSERT_TRUE(error);
    EXPECT_NE(platform::describe(error).find("does not match"), std::string::npos);

    const ConverterInputBlock wrongInput = [&](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const AudioPcmBuffer> {
        status = ConverterInputStatus::haveData;
        return AudioPcmBuffer::make(*AudioFormat::standard(8000, 1), 4);
    };
    EXPECT_EQ(converter->convert(*out, error, wrongInput), ConverterOutputStatus::error);
}

TEST(AudioFile, RoundTripsAcrossContainers) {
    platform::fs::TemporaryDirectory dir("audio-files");
    const auto left = audiotest::tone(300, 16000, 16000, 0.5f);
    const auto right = audiotest::tone(500, 16000, 16000, 0.25f);
    struct Case {
        const char* name;
        AudioFileType type;
        double rate;
        double tolerance;
    };
    for (const Case& c : {Case{"a.wav", AudioFileType::wav, 16000, 1.0 / 32768}, Case{"a.flac", AudioFileType::flac, 16000, 1.0 / 32768},
                          Case{"a.ogg", AudioFileType::oggVorbis, 16000, -1}, Case{"a.opus", AudioFileType::oggOpus, 16000, -1}}) {
        const auto path = dir.path() / c.name;
        audiotest::writeFile(path, c.type, {left, right}, c.rate);
        auto file = AudioFile::openForReading(path);
        EXPECT_EQ(file->processingFormat(), *AudioFormat::standard(c.rate, 2)) << c.name;
        EXPECT_EQ(file->length(), 16000) << c.name;
        auto buffer = AudioPcmBuffer::make(file->processingFormat(), 6000);
        std::vector<float> readLeft, readRight;
        do {
            file->read(*buffer);
            const float* const* data = buffer->floatChannelData();
            readLeft.insert(readLeft.end(), data[0], data[0] + buffer->frameLength());
            readRight.insert(readRight.end(), data[1], data[1] + buffer->frameLength());
        } while (buffer->frameLength() > 0);
        ASSERT_EQ(readLeft.size(), 16000u) << c.name;
        if (c.tolerance > 0) {
            for (std::size_t i = 0; i < readLeft.size(); ++i) {
                ASSERT_NEAR(readLeft[i], left[i], c.tolerance) << c.name;
                ASSERT_NEAR(readRight[i], right[i], c.tolerance) << c.name;
            }
        } else {
            // Lossy: the tones are where they were.
            EXPECT_NEAR(audiotest::goertzel(readLeft, 300, 16000), 0.25 * 0.25, 0.01) << c.name;
            EXPECT_LT(audiotest::goertzel(readLeft, 500, 16000), 0.001) << c.name;
            EXPECT_NEAR(audiotest::goertzel(readRight, 500, 16000), 0.125 * 0.125, 0.005) << c.name;
        }
    }
}

TEST(AudioFile, ReadsMp3MadeBySox) {
    if (!audiotest::haveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    platform::fs::TemporaryDirectory dir("audio-files");
    for (const char* name : {"t.mp3"}) {
        const auto path = dir.path() / name;
        const auto made = audiotest::run("sox -n -r 48000 -c 1 '" + path.string() + "' synth 1 sine 440 vol 0.5");
        if (made.status != 0) {
            ADD_FAILURE() << "sox could not write " << name << ": " << made.output;
            continue;
        }
        auto file = AudioFile::openForReading(path);
        EXPECT_EQ(file->processingFormat().sampleRate(), 48000) << name;
        auto buffer = AudioPcmBuffer::make(file->processingFormat(), 96000);
        file->read(*buffer);
        std::vector<float> samples(buffer->floatChannelData()[0], buffer->floatChannelData()[0] + buffer->frameLength());
        EXPECT_NEAR(static_cast<double>(samples.size()), 48000.0, 2400.0) << name;
        EXPECT_NEAR(audiotest::goertzel(samples, 440, 48000), 0.25 * 0.25, 0.01) << name;
    }
}

TEST(AudioFile, OpenAndReadFailuresAreReported) {
    platform::fs::TemporaryDirectory dir("audio-files");
    if (auto error = caughtError<platform::Error>([&] { AudioFile::openForReading(dir.path() / "missing.wav"); })) {
        EXPECT_EQ(error->code(), AudioFile::notFound);
        EXPECT_NE(error->description().find("missing.wav"), std::string::npos);
    }
    const auto text = dir.path() / "notes.wav";
    std::ofstream(text) << "this is not audio";
    EXPECT_THROW(AudioFile::openForReading(text), platform::Error);

    // A FLAC file damaged in the middle: the first chunks decode, a later read fails.
    const auto flac = dir.path() / "damaged.flac";
    audiotest::writeFile(flac, AudioFileType::flac, {audiotest::tone(440, 16000, 160000, 0.5f)}, 16000);
    {
        std::fstream bytes(flac, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(static_cast<std::streamoff>(std::filesystem::file_size(flac) / 2));
        const std::string garbage(4000, '\xAB');
        bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    auto file = AudioFile::openForReading(flac);
    auto buffer = AudioPcmBuffer::make(file->processingFormat(), 16000);
    file->read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 16000u);
    bool failed = false;
    try {
        for (int i = 0; i < 20 && buffer->frameLength() > 0; ++i) file->read(*buffer);
    } catch (const platform::Error& error) {
        failed = true;
        EXPECT_EQ(error.code(), AudioFile::readFailed);
    }
    EXPECT_TRUE(failed);
}

TEST(SampleBuffer, CopiesPcmDataWithStatusCodes) {
    StreamDescription d;
    d.sampleRate = 48000;
    d.formatFlags = StreamDescription::flagIsSignedInteger | StreamDescription::flagIsPacked;
    d.bitsPerChannel = 16;
    d.bytesPerFrame = d.bytesPerPacket = 4;
    d.framesPerPacket = 1;
    d.channelsPerFrame = 2;
    std::vector<std::byte> bytes(4 * 3);
    const std::int16_t values[6] = {1, -1, 2, -2, 3, -3};
    std::memcpy(bytes.data(), values, sizeof values);
    auto sample = SampleBuffer::makeAudio(FormatDescription{MediaType::audio, d}, 3, MediaTime::make(96000, 48000), bytes);
    EXPECT_EQ(sample->presentationTimeStamp().seconds(), 2.0);
    EXPECT_EQ(sample->duration().value, 3);
    auto target = AudioPcmBuffer::make(*AudioFormat::fromStreamDescription(d), 3);
    ASSERT_EQ(sample->copyPcmData(0, 3, *target), SampleBuffer::statusOk);
    EXPECT_EQ(target->int16ChannelData()[0][5], -3);
    EXPECT_EQ(sample->copyPcmData(2, 2, *target), SampleBuffer::statusInvalidRange);
    auto small = AudioPcmBuffer::make(*AudioFormat::fromStreamDescription(d), 2);
    EXPECT_EQ(sample->copyPcmData(0, 3, *small), SampleBuffer::statusArrayTooSmall);
    auto other = AudioPcmBuffer::make(*AudioFormat::standard(48000, 2), 3);
    EXPECT_EQ(sample->copyPcmData(0, 3, *other), SampleBuffer::statusInvalidMediaFormat);
    auto noFormat = SampleBuffer::makeAudio(std::nullopt, 3, MediaTime::invalid(), bytes);
    EXPECT_EQ(noFormat->copyPcmData(0, 3, *target), SampleBuffer::statusInvalidMediaFormat);
    EXPECT_TRUE(std::isnan(noFormat->presentationTimeStamp().seconds()));
}
