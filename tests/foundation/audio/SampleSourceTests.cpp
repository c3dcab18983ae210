// Sample sources: the shared copy rule on both sources, the disk-backed factory's round trip, its temporary file's
// name and removal, and its failures.
#include "Platform/audio/AudioFile.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioSourceFactory.hpp"
#include "tests/foundation/audio/AudioTestSupport.hpp"
#include "tests/support/ExpectError.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <regex>

using namespace sonavex;
using platform::audio::AudioFileType;
using sonavex::testing::caughtError;

namespace {

// Points the temporary folder at a fresh directory for one test.
class TemporaryFolder {
public:
    // Remembers any TMPDIR set before the test so the destructor can restore it; when none was
    // set, old_ stays empty and the variable is removed again afterwards.
    TemporaryFolder() : dir_("source-tmp") {
        const char* old = std::getenv("TMPDIR");
        if (old) old_ = old;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // This body runs before dir_ is destroyed, so TMPDIR is restored or unset while the directory
    // still exists.
    ~TemporaryFolder() {
        if (old_) setenv("TMPDIR", old_->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    // Lists only the folder's direct entries, in no set order. The tests use it to check which
    // files a factory call left behind.
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) out.push_back(entry.path());
        return out;
    }

private:
    platform::fs::TemporaryDirectory dir_;
    // Empty when TMPDIR was unset at construction.
    std::optional<std::string> old_;
};

}  // namespace

// Both sources read a ramp written at 16000 Hz and loaded at 16000 Hz, so no rate change happens
// and each sample's value equals its index. Every case must give the same result on either source.
TEST(SampleSources, CopyRuleOnBothSources) {
    TemporaryFolder tmp;
    std::vector<float> samples(100);
    std::iota(samples.begin(), samples.end(), 0.0f);
    audiotest::writeFile(tmp.path() / "ramp.wav", AudioFileType::wav, {samples}, 16000,
                         platform::audio::CommonFormat::pcmFloat32);
    auto made = AudioSourceFactory().makeDiskBackedSource(tmp.path() / "ramp.wav", 16000);
    ArrayAudioSampleSource array(samples);
    const AudioSampleSource* sources[] = {&array, &made.source};
    // copied is how many leading destination slots receive samples, and first is the value of the
    // first one; slots past copied must keep the -1 filler.
    struct Case {
        int64_t offset, count;
        int copied;
        float first;
    };
    for (const AudioSampleSource* source : sources) {
        ASSERT_EQ(source->sampleCount(), 100);
        // A negative offset copies from index 0 and keeps the count, so {-5, 10} gives 0..9. {95,
        // 10} is cut at the end and gives 95..99 (5 samples). An offset at or past 100, or a count
        // of 0 or below, writes nothing.
        for (const Case& c : {Case{-5, 10, 10, 0.0f}, Case{95, 10, 5, 95.0f}, Case{100, 10, 0, 0}, Case{250, 1, 0, 0},
                              Case{3, 0, 0, 0}, Case{3, -2, 0, 0}, Case{40, 3, 3, 40.0f}}) {
            std::vector<float> destination(10, -1.0f);
            source->copySamples(destination.data(), c.offset, c.count);
            for (int i = 0; i < 10; ++i) {
                const float expected = i < c.copied ? c.first + static_cast<float>(i) : -1.0f;
                ASSERT_EQ(destination[static_cast<std::size_t>(i)], expected) << c.offset << " " << c.count << " " << i;
            }
        }
    }
    // Removes the temporary raw file, which would otherwise outlive the TemporaryFolder's TMPDIR
    // change.
    made.source.cleanup();
}

// Two seconds of stereo 48 kHz audio become mono 16 kHz. That is 96000 frames divided by 3, or
// 32000 samples, within 2 to allow for the resampler's edges.
TEST(SampleSources, DiskBackedSourceRoundTripAndCleanup) {
    TemporaryFolder tmp;
    const auto left = audiotest::tone(440, 48000, 48000 * 2, 0.5f);
    const auto right = audiotest::tone(440, 48000, 48000 * 2, 0.5f);
    const auto input = tmp.path() / "stereo48k.flac";
    audiotest::writeFile(input, AudioFileType::flac, {left, right}, 48000);
    auto made = AudioSourceFactory().makeDiskBackedSource(input, 16000);
    EXPECT_GE(made.loadDuration, 0.0);
    EXPECT_NEAR(static_cast<double>(made.source.sampleCount()), 32000.0, 2.0);
    // Same samples as the whole-file conversion, up to the filter choice: the tone is there at the same level.
    std::vector<float> all(static_cast<std::size_t>(made.source.sampleCount()));
    made.source.copySamples(all.data(), 0, made.source.sampleCount());
    // The 500 samples trimmed from each end keep filter start-up and tail effects out of the tone
    // measurement.
    EXPECT_NEAR(audiotest::goertzel(std::vector<float>(all.begin() + 500, all.end() - 500), 440, 16000), 0.0625, 0.002);

    // The temporary file is named with a fixed prefix, then an uppercase hexadecimal UUID-shaped
    // part, then ".raw". It sits directly in the TMPDIR that TemporaryFolder set.
    const std::string name = made.source.fileURL().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("sonavex-streaming-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.raw")))
        << name;
    EXPECT_EQ(made.source.fileURL().parent_path(), tmp.path());
    // Four bytes per sample and no header: the file holds the raw 32-bit float samples only.
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(made.source.fileURL())), made.source.sampleCount() * 4);
    const auto copy = made.source;  // copies share the file
    made.source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(copy.fileURL()));
    // A second cleanup through a copy must not fail once the shared file is already gone.
    copy.cleanup();  // nothing left to remove
    // The mapping outlives the file name.
    float sample = 0;
    copy.copySamples(&sample, 1000, 1);
    EXPECT_EQ(sample, all[1000]);
}

// An empty input still creates the temporary file. Copying from an empty source leaves the
// destination untouched.
TEST(SampleSources, EmptyFileGivesAnEmptySource) {
    TemporaryFolder tmp;
    audiotest::writeFile(tmp.path() / "empty.wav", AudioFileType::wav, {{}}, 16000);
    auto made = AudioSourceFactory().makeDiskBackedSource(tmp.path() / "empty.wav", 16000);
    EXPECT_EQ(made.source.sampleCount(), 0);
    EXPECT_TRUE(std::filesystem::exists(made.source.fileURL()));
    float untouched = 5;
    made.source.copySamples(&untouched, 0, 1);
    EXPECT_EQ(untouched, 5.0f);
    made.source.cleanup();
}

// caughtError's result is checked only when an error was caught. The folder listings that follow
// run in every case.
TEST(SampleSources, FailuresAreProcessingErrorsAndLeaveNoTemporaryFile) {
    TemporaryFolder tmp;
    if (auto error = caughtError<AudioSourceError>(
            [&] { AudioSourceFactory().makeDiskBackedSource(tmp.path() / "missing.wav", 16000); })) {
        EXPECT_EQ(error->description().rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u)
            << error->description();
        EXPECT_NE(error->description().find("missing.wav"), std::string::npos);
    }
    EXPECT_TRUE(tmp.files().empty());

    // A read failure half-way through: the partial temporary file is removed.
    const auto damaged = tmp.path() / "damaged.flac";
    // Ten seconds at 16000 Hz, long enough that the read fails after part of the output was
    // already written.
    audiotest::writeFile(damaged, AudioFileType::flac, {audiotest::tone(440, 16000, 160000, 0.5f)}, 16000);
    {
        std::fstream bytes(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites 4000 bytes in the middle of the file with a fixed filler byte. The header
        // stays intact, so opening succeeds and reading fails part-way through.
        bytes.seekp(static_cast<std::streamoff>(std::filesystem::file_size(damaged) / 2));
        const std::string garbage(4000, '\xAB');
        bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    if (auto error =
            caughtError<AudioSourceError>([&] { AudioSourceFactory().makeDiskBackedSource(damaged, 16000); })) {
        EXPECT_EQ(error->detail().rfind("Failed while reading audio: ", 0), 0u) << error->detail();
    }
    // Only the damaged input remains: the partially written raw file was removed.
    ASSERT_EQ(tmp.files().size(), 1u);
    EXPECT_EQ(tmp.files()[0], damaged);

    // An impossible target rate: no converter.
    audiotest::writeFile(tmp.path() / "ok.wav", AudioFileType::wav, {audiotest::tone(440, 16000, 1600)}, 16000);
    if (auto error = caughtError<AudioSourceError>(
            [&] { AudioSourceFactory().makeDiskBackedSource(tmp.path() / "ok.wav", 0); })) {
        // A target rate of 0 makes converter creation fail. The detail names the decoded source
        // format.
        EXPECT_EQ(error->detail(),
                  "Unsupported audio format 1 ch, 16000 Hz, Float32, non-interleaved; failed to create converter");
    }
    // The two inputs remain, and no temporary file was added.
    EXPECT_EQ(tmp.files().size(), 2u);
}
