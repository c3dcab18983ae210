#pragma once
// Audio files read and written through libsndfile: WAV, FLAC, Ogg Vorbis, Ogg Opus and MP3 (reading).
//
// A file is read in its processing format: 32-bit float, non-interleaved, at the file's own rate and channel
// count; integer files are scaled to [-1, 1) as int16 / 32768. Failures throw `platform::Error` in the domain
// `AudioFile::errorDomain` with a sentence naming the file.
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace platform::audio {

enum class AudioFileType { wav, flac, oggVorbis, oggOpus, mp3 };

class AudioFile {
public:
    static constexpr const char* errorDomain = "platform.audio.AudioFile";
    enum ErrorCode : long { openFailed = 1, readFailed = 2, writeFailed = 3, formatMismatch = 4, notFound = 5 };

    static std::unique_ptr<AudioFile> openForReading(const std::filesystem::path& path);
    // Creates (or truncates) a file of `type` holding `fileFormat`'s rate and channels; for WAV the format's sample
    // type is stored (int16, int32, float32, float64), FLAC stores 16-bit samples, the compressed types their own.
    static std::unique_ptr<AudioFile> createForWriting(const std::filesystem::path& path, AudioFileType type,
                                                       const AudioFormat& fileFormat);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // What the file stores, as near as a PCM format describes it (compressed files report float32).
    const AudioFormat& fileFormat() const noexcept { return fileFormat_; }
    const AudioFormat& processingFormat() const noexcept { return processingFormat_; }
    // Frames in the file (for writing: written so far). Absent when the decoder does not know it or reports a
    // number no file holds (a cut Ogg stream reports 2^63 - 1): read until a read delivers nothing.
    std::optional<std::int64_t> length() const noexcept { return length_; }
    std::int64_t framePosition() const noexcept { return position_; }
    void setFramePosition(std::int64_t frame);

    // Reads up to the buffer's capacity (or `frames`) from the current position into a processing-format buffer;
    // the buffer's frame length becomes the count read (0 at the end). A decoding or I/O failure throws.
    void read(AudioPcmBuffer& buffer);
    void read(AudioPcmBuffer& buffer, std::uint32_t frames);
    // Appends the buffer's valid frames (processing format).
    void write(const AudioPcmBuffer& buffer);
    // Flushes and closes; later reads and writes throw. Also done by the destructor (errors then ignored).
    void close();

private:
    AudioFile() = default;
    struct Handle;
    std::filesystem::path path_;
    AudioFormat fileFormat_ = *AudioFormat::standard(1, 1);
    AudioFormat processingFormat_ = *AudioFormat::standard(1, 1);
    std::optional<std::int64_t> length_ = 0;
    std::int64_t position_ = 0;
    bool writing_ = false;
    std::unique_ptr<Handle> handle_;
};

}  // namespace platform::audio
