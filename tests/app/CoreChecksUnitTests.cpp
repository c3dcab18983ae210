// The pieces the core checks build on, in-process: the synthetic microphone packet, named settings suites, sample
// buffers built in steps, the power listing of the listening activity, and the rolling buffer's full open window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CorvaneRecorder/capture/MicrophoneInput.hpp"
#include "CorvaneRecorder/checks/CoreChecks.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/desktop/PowerAssertions.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/ExpectError.hpp"

using namespace corvane;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using platform::audio::CommonFormat;
using platform::audio::FormatDescription;
using platform::audio::MediaTime;
using platform::audio::MediaType;
using platform::audio::SampleBuffer;
namespace fs = std::filesystem;

// ---- the packet builder ----

TEST(MicrophonePacketBuilder, HoldsATenthOfASecondOfTheToneAtEachRateAndFormat) {
    // Each rate is paired with its frame count for a tenth of a second, rate × 0.1, so 48000 Hz
    // gives 4800 frames and 44100 Hz gives 4410.
    const struct {
        double rate;
        std::int64_t frames;
    } rates[] = {{48000, 4800}, {44100, 4410}, {24000, 2400}, {16000, 1600}};
    // Four layouts: mono 16-bit, stereo 16-bit interleaved, and stereo 32-bit float both split by
    // channel and interleaved. Every one is built at every rate, 16 packets in all.
    const struct {
        CommonFormat format;
        std::uint32_t channels;
        bool interleaved;
    } layouts[] = {{CommonFormat::pcmInt16, 1, false},
                   {CommonFormat::pcmInt16, 2, true},
                   {CommonFormat::pcmFloat32, 2, false},
                   {CommonFormat::pcmFloat32, 2, true}};
    for (const auto& r : rates) {
        for (const auto& l : layouts) {
            SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(l.channels) + " channels, format " +
                         std::to_string(static_cast<int>(l.format)) + (l.interleaved ? ", interleaved" : ""));
            // The host time of 100.25 s must come back as a nanosecond timestamp: 100.25 × 1 000
            // 000 000 = 100 250 000 000 at timescale 1 000 000 000.
            const auto packet = CoreChecks::microphonePacket(r.rate, l.channels, l.interleaved, l.format, 100.25);
            ASSERT_TRUE(packet);
            EXPECT_TRUE(packet->isValid());
            EXPECT_TRUE(packet->dataIsReady());
            EXPECT_EQ(packet->sampleCount(), r.frames);
            EXPECT_DOUBLE_EQ(packet->duration().seconds(), 0.1);
            EXPECT_EQ(packet->presentationTimeStamp().timescale, 1000000000);
            EXPECT_EQ(packet->presentationTimeStamp().value, 100250000000);

            // The byte count does not depend on interleaving. Both layouts hold frames × channels
            // × sample width, for example 4800 × 2 × 4 = 38400 bytes for stereo float at 48 kHz.
            const auto bytesPerSample = l.format == CommonFormat::pcmInt16 ? 2u : 4u;
            ASSERT_EQ(packet->data().size(), static_cast<std::size_t>(r.frames) * l.channels * bytesPerSample);
            // The scan steps one sample at a time across the whole data. Every sample of every
            // channel must hold the same tone value, so channel order does not matter here, and
            // the values are compared exactly.
            for (std::size_t i = 0; i < packet->data().size(); i += bytesPerSample) {
                if (l.format == CommonFormat::pcmInt16) {
                    std::int16_t sample;
                    std::memcpy(&sample, packet->data().data() + i, 2);
                    ASSERT_EQ(sample, 6553) << "at byte " << i;
                } else {
                    float sample;
                    std::memcpy(&sample, packet->data().data() + i, 4);
                    ASSERT_EQ(sample, 0.2f) << "at byte " << i;
                }
            }
            // Decoding against the host clock must give back the same rate, channel count and
            // frame length. The timestamp must return as seconds to within 1e-9 of 100.25.
            const MicrophonePacket decoded = MicrophonePacket::decode(packet, SynchronisationClock::host().get());
            EXPECT_EQ(decoded.buffer->format().sampleRate(), r.rate);
            EXPECT_EQ(decoded.buffer->format().channelCount(), l.channels);
            EXPECT_EQ(decoded.buffer->frameLength(), static_cast<std::uint32_t>(r.frames));
            EXPECT_NEAR(decoded.hostTime, 100.25, 1e-9);
        }
    }
}

// ---- sample buffers built in steps ----

namespace {
// Builds a float buffer whose reported length is its full capacity. Each underlying buffer is
// filled for frames × stride values, so a single interleaved buffer is covered across all its
// channels.
std::shared_ptr<AudioPcmBuffer> tone(const AudioFormat& format, std::uint32_t frames) {
    auto buffer = AudioPcmBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    // Channel buffer b holds 0.5 + b (one buffer per channel, or a single interleaved one).
    for (std::uint32_t b = 0; b < buffer->bufferCount(); ++b)
        std::fill(buffer->floatChannelData()[b], buffer->floatChannelData()[b] + frames * buffer->stride(), 0.5f + b);
    return buffer;
}
}  // namespace

// The steps run in the order the sample buffer requires: create, attach data, make ready, copy,
// and then invalidate. Each out-of-order call must report its own status and must not change the
// buffer.
TEST(SampleBufferSteps, DataIsReadableOnlyOnceAttachedAndReadyAndUntilInvalidated) {
    const AudioFormat format = *AudioFormat::make(CommonFormat::pcmFloat32, 16000, 2, false);
    const FormatDescription description{MediaType::audio, format.streamDescription()};
    std::shared_ptr<SampleBuffer> buffer;
    // Declares 8 samples of planar stereo float at 16 kHz, timestamped 5/1. The buffer is valid at
    // once but not yet ready.
    ASSERT_EQ(SampleBuffer::createAudio(description, 8, MediaTime::make(5, 1), buffer), SampleBuffer::statusOk);
    EXPECT_TRUE(buffer->isValid());
    EXPECT_FALSE(buffer->dataIsReady());
    auto destination = AudioPcmBuffer::make(format, 8);
    EXPECT_EQ(buffer->copyPcmData(0, 8, *destination), SampleBuffer::statusBufferNotReady);
    EXPECT_EQ(buffer->makeDataReady(), SampleBuffer::statusBufferNotReady);  // nothing attached yet
    // A buffer that is not ready cannot be decoded into a microphone packet; decoding throws
    // instead of returning empty audio.
    EXPECT_THROW(MicrophonePacket::decode(buffer, SynchronisationClock::host().get()), CorvaneError);

    // The length must match the declared count exactly: 7 frames against 8 declared is refused. An
    // interleaved buffer with the same rate and channels is also refused, because its layout
    // differs from the planar description.
    EXPECT_EQ(buffer->attachPcmData(*tone(format, 7)), SampleBuffer::statusInvalidSampleData);  // one frame short
    EXPECT_EQ(buffer->attachPcmData(*tone(*AudioFormat::make(CommonFormat::pcmFloat32, 16000, 2, true), 8)),
              SampleBuffer::statusInvalidMediaFormat);
    ASSERT_EQ(buffer->attachPcmData(*tone(format, 8)), SampleBuffer::statusOk);
    // Once data is attached, a second attach is refused. The first data is the data later copied
    // out.
    EXPECT_EQ(buffer->attachPcmData(*tone(format, 8)), SampleBuffer::statusAlreadyHasData);
    ASSERT_EQ(buffer->makeDataReady(), SampleBuffer::statusOk);
    ASSERT_EQ(buffer->copyPcmData(0, 8, *destination), SampleBuffer::statusOk);
    // The tone helper wrote 0.5 into channel 0 and 1.5 into channel 1. The copy therefore kept
    // each channel separate.
    EXPECT_EQ(destination->floatChannelData()[0][7], 0.5f);
    EXPECT_EQ(destination->floatChannelData()[1][0], 1.5f);  // the second channel's block follows the first

    // After invalidation the buffer refuses copies with statusInvalidated, and decoding throws as
    // it does for an unready buffer.
    buffer->invalidate();
    EXPECT_FALSE(buffer->isValid());
    EXPECT_EQ(buffer->copyPcmData(0, 8, *destination), SampleBuffer::statusInvalidated);
    EXPECT_THROW(MicrophonePacket::decode(buffer, SynchronisationClock::host().get()), CorvaneError);
}

// Three malformed requests are refused with the same status: no stream description, a video media
// type, and a negative sample count.
TEST(SampleBufferSteps, CreationNeedsALinearPcmDescriptionAndACount) {
    std::shared_ptr<SampleBuffer> buffer;
    const AudioFormat format = *AudioFormat::standard(16000, 1);
    EXPECT_EQ(SampleBuffer::createAudio(FormatDescription{MediaType::audio, std::nullopt}, 1, MediaTime::make(0, 1),
                                        buffer),
              SampleBuffer::statusRequiredParameterMissing);
    EXPECT_EQ(SampleBuffer::createAudio(FormatDescription{MediaType::video, format.streamDescription()}, 1,
                                        MediaTime::make(0, 1), buffer),
              SampleBuffer::statusRequiredParameterMissing);
    EXPECT_EQ(SampleBuffer::createAudio(FormatDescription{MediaType::audio, format.streamDescription()}, -1,
                                        MediaTime::make(0, 1), buffer),
              SampleBuffer::statusRequiredParameterMissing);
    // None of the failed creations set the output pointer.
    EXPECT_FALSE(buffer);
}

// ---- named settings suites ----

class SettingsSuites : public ::testing::Test {
protected:
    // Points XDG_CONFIG_HOME at a private folder so that suite files land there, and remembers the
    // earlier value. TearDown restores that value, or unsets the variable if there was none.
    void SetUp() override {
        previous_ = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME"))
                                                   : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    }
    void TearDown() override {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // Suite files are expected at <config>/corvane/suites/<name>.json.
    fs::path suites() const { return folder_.path() / "corvane" / "suites"; }

    platform::fs::TemporaryDirectory folder_{"corvane-suites"};
    std::optional<std::string> previous_;
};

TEST_F(SettingsSuites, EachSuiteIsItsOwnFileAndRemovingOneLeavesTheOthers) {
    Settings::standard().setString("kept", "yes");
    const auto first = Settings::suite("app.corvane.microphone-check.A");
    const auto second = Settings::suite("app.corvane.microphone-check.B");
    // A suite with no file yet has no values.
    EXPECT_FALSE(first->string("transcriptionMode"));
    first->setString("transcriptionMode", "frontier");
    second->setString("transcriptionMode", "standard");
    EXPECT_EQ(loadTranscriptionMode(*first), TranscriptionMode::frontier);
    // A second handle opened for the same name reads the value the first handle stored.
    EXPECT_EQ(loadTranscriptionMode(*Settings::suite("app.corvane.microphone-check.A")), TranscriptionMode::frontier);
    EXPECT_TRUE(fs::exists(suites() / "app.corvane.microphone-check.A.json"));

    // Removing a suite deletes its file only. The other suite and the standard settings keep their
    // values.
    Settings::removePersistentDomain("app.corvane.microphone-check.A");
    EXPECT_FALSE(fs::exists(suites() / "app.corvane.microphone-check.A.json"));
    EXPECT_FALSE(first->string("transcriptionMode"));  // the store reads the file afresh
    EXPECT_EQ(second->string("transcriptionMode"), "standard");
    EXPECT_EQ(Settings::standard().string("kept"), "yes");
    // Removing a suite that is already gone must neither throw nor touch the other files.
    Settings::removePersistentDomain("app.corvane.microphone-check.A");  // already gone: nothing to do
}

TEST_F(SettingsSuites, ANameThatIsNotOneSafeComponentIsRefused) {
    // The corvane folder already exists, so the final check shows that no refused name made the
    // suites folder appear.
    fs::create_directories(folder_.path() / "corvane");
    Settings::standard().setString("kept", "yes");
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../settings"),
                                   std::string("a/b"), std::string("/etc/passwd"), std::string("x\0y", 3)}) {
        SCOPED_TRACE(name);
        sonavex::testing::expectError<CorvaneError>([&] { Settings::suite(name); }, CorvaneError::Kind::unavailable);
        sonavex::testing::expectError<CorvaneError>([&] { Settings::removePersistentDomain(name); }, CorvaneError::Kind::unavailable);
    }
    EXPECT_EQ(Settings::standard().string("kept"), "yes");
    EXPECT_FALSE(fs::exists(suites()));
}

// ---- the power listing ----

namespace {
// Lists this process's power assertions. Each one must carry the activity's reason and level 255.
// The types are returned sorted so the comparison ignores listing order, and a process with no
// entry yields an empty list.
std::vector<std::string> ownTypes() {
    std::map<pid_t, std::vector<platform::desktop::power::AssertionRecord>> listing;
    EXPECT_EQ(platform::desktop::power::copyAssertionsByProcess(listing), 0);
    std::vector<std::string> types;
    for (const auto& record : listing[::getpid()]) {
        EXPECT_EQ(record.name, ListeningActivity::kReason);
        EXPECT_EQ(record.level, 255);
        types.push_back(record.type);
    }
    std::sort(types.begin(), types.end());
    return types;
}
}  // namespace

TEST(PowerListing, TheListeningActivityIsListedWhileHeldAndOnlyOnce) {
    // Kept in sorted order to match what the helper returns.
    const std::vector<std::string> held = {"PreventSystemSleep", "PreventUserIdleDisplaySleep",
                                           "PreventUserIdleSystemSleep"};
    {
        ListeningActivity activity(nullptr);  // no desktop services: the listing still follows what is held
        EXPECT_TRUE(ownTypes().empty());
        // Entering the starting phase takes all three assertions.
        activity.update(Phase::starting);
        EXPECT_EQ(ownTypes(), held);
        activity.update(Phase::listening);
        // Reporting the listening phase twice must not add a second set of assertions.
        activity.update(Phase::listening);
        EXPECT_EQ(ownTypes(), held);
        // Blocked releases the assertions. Ending with nothing held changes nothing, and a later
        // listening phase takes them again.
        activity.update(Phase::blocked);
        EXPECT_TRUE(ownTypes().empty());
        activity.end();
        EXPECT_TRUE(ownTypes().empty());
        activity.update(Phase::listening);
        EXPECT_EQ(ownTypes(), held);
    }
    // Destroying the activity while it holds assertions releases them.
    EXPECT_TRUE(ownTypes().empty());  // gone with the object
}

// ---- the rolling buffer's full open window ----

// An open segment of exactly one window is cut like any full window: it owns up to 1 s before its end and keeps the
// last 2 s for the next window, instead of claiming the end while more audio may follow.
TEST(RollingAudioOpenWindow, ExactlyOneWindowOfOpenAudioIsCutWithTheUsualOverlap) {
    RollingAudio audio(false);
    // Appends 12 one-second blocks of 16000 samples. Block i is filled with the value i + 1 and
    // tagged with index i.
    for (int i = 0; i < 12; ++i) audio.append(std::vector<float>(16000, static_cast<float>(i + 1)), i);
    // One full window is 12 × 16000 = 192000 samples ending at index 11. It is not final, and the
    // last 2 s (32000 samples) stay buffered.
    const auto window = audio.take(false);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->samples.size(), 192000u);
    EXPECT_EQ(window->upper, 11);
    EXPECT_FALSE(window->final);
    EXPECT_EQ(audio.buffered(), 32000);
    audio.append(std::vector<float>(16000, 13.0f), 12);
    audio.seal();
    // The sealed tail holds the two kept seconds plus the new one, indices 11 through 13. It
    // starts with the value 11 written for index 10.
    const auto tail = audio.take(true);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->lower, 11);
    EXPECT_EQ(tail->upper, 13);
    EXPECT_EQ(tail->samples.front(), 11.0f);  // second 10 onward
}
