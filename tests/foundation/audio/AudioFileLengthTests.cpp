// A compressed file cut short (an interrupted download or copy) may not know its length. It is read until the
// decoder delivers nothing instead of sizing anything by the length it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/audio/AudioFile.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioSourceFactory.hpp"

using namespace platform::audio;

namespace {
// Twenty seconds of a 440 Hz tone at 16 kHz (long enough for the audio pages to outweigh the codec headers),
// written in `type` and then cut to `keep` of its bytes.
std::filesystem::path truncatedTone(const std::filesystem::path& folder, AudioFileType type, const char* name,
                                    double keep) {
    const auto path = folder / name;
    const auto format = *AudioFormat::standard(16000, 1);
    {
        auto file = AudioFile::createForWriting(path, type, format);
        auto buffer = AudioPcmBuffer::make(format, 320000);
        for (int i = 0; i < 320000; ++i)
            buffer->floatChannelData()[0][i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0));
        buffer->setFrameLength(320000);
        file->write(*buffer);
        file->close();
    }
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(
                                           static_cast<double>(std::filesystem::file_size(path)) * keep));
    return path;
}
}  // namespace

TEST(AudioFileLength, TruncatedOggFilesAreReadUntilTheDecoderStops) {
    platform::fs::TemporaryDirectory dir;
    const std::pair<AudioFileType, const char*> types[] = {{AudioFileType::oggVorbis, "cut.ogg"},
                                                           {AudioFileType::oggOpus, "cut.opus"}};
    for (const auto& [type, name] : types) {
        const auto path = truncatedTone(dir.path(), type, name, 0.6);
        const auto samples = sonavex::AudioConverter().resampleAudioFile(path);
        EXPECT_GT(samples.size(), 80000u) << name;  // more than five of the twenty seconds survive the cut
        EXPECT_LT(samples.size(), 320000u) << name;

        // The disk-backed source reads the same file the same way.
        auto made = sonavex::AudioSourceFactory().makeDiskBackedSource(path, 16000);
        EXPECT_EQ(made.source.sampleCount(), static_cast<int64_t>(samples.size())) << name;
        made.source.cleanup();
    }
}
