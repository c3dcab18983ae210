/*
 * Reads and writes audio files through libsndfile behind a path-named error model. Opening checks
 * the path, opens the SNDFILE, then records the file's stored sample format, a standard processing
 * format with the same rate and channels, and the frame count when it is believable. Reads and
 * writes always pass float samples through the processing format, converting between the caller's
 * per-channel buffers and libsndfile's interleaved frames. `position_` and `length_` are kept
 * alongside libsndfile's own cursor. Every failure throws a platform::Error naming only the file's
 * name.
 */
#include "Platform/audio/AudioFile.hpp"

#include "Platform/system/Error.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform::audio {

// Owns the open SNDFILE and a scratch buffer of interleaved samples reused across reads and
// writes; the destructor closes the file only if `close` has not already taken it.
struct AudioFile::Handle {
    SNDFILE* file = nullptr;
    std::vector<float> interleaved;
    ~Handle() {
        if (file) sf_close(file);
    }
};

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, long code) {
    throw platform::Error("The audio file “" + path.filename().string() + "” " + what, AudioFile::errorDomain, code);
}

// Trailing periods, spaces and newlines are trimmed so callers can append their own full stop;
// with a null file libsndfile reports the error of the last failed open.
std::string reason(SNDFILE* file) {
    std::string text = sf_strerror(file);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

}  // namespace

std::unique_ptr<AudioFile> AudioFile::openForReading(const std::filesystem::path& path) {
    std::error_code ec;
    // An error while checking counts as a missing file, because `exists` returns false then.
    if (!std::filesystem::exists(path, ec)) fail(path, "couldn’t be opened because there is no such file.", notFound);
    if (std::filesystem::is_directory(path, ec)) fail(path, "couldn’t be opened because it is a folder.", openFailed);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) fail(path, "couldn’t be opened: " + reason(nullptr) + ".", openFailed);
    // The handle is attached before the channel and rate checks, so a failing check still closes
    // the file when `result` is destroyed during unwinding.
    std::unique_ptr<AudioFile> result(new AudioFile());
    result->handle_ = std::make_unique<Handle>();
    result->handle_->file = file;
    result->path_ = path;
    if (info.samplerate <= 0 || info.channels <= 0 ||
        static_cast<std::uint32_t>(info.channels) > AudioFormat::maximumChannelCount)
        fail(path, "couldn’t be opened: it has an unsupported sample rate or channel count.", openFailed);
    // Only 16-bit, 32-bit and double PCM are named; every other encoding, compressed ones
    // included, is described as 32-bit float.
    CommonFormat stored = CommonFormat::pcmFloat32;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16: stored = CommonFormat::pcmInt16; break;
        case SF_FORMAT_PCM_32: stored = CommonFormat::pcmInt32; break;
        case SF_FORMAT_DOUBLE: stored = CommonFormat::pcmFloat64; break;
        default: break;
    }
    result->fileFormat_ = *AudioFormat::make(stored, info.samplerate, static_cast<std::uint32_t>(info.channels), true);
    result->processingFormat_ = *AudioFormat::standard(info.samplerate, static_cast<std::uint32_t>(info.channels));
    // No real file holds 2^40 frames (over two years at 16 kHz); a larger count is the decoder's "unknown".
    if (info.frames >= 0 && info.frames < (sf_count_t{1} << 40)) {
        result->length_ = info.frames;
    } else {
        result->length_.reset();
    }
    return result;
}

// Only WAV keeps the requested sample encoding; FLAC is always written as 16-bit, and the Ogg and
// MP3 types take their codec's own encoding.
std::unique_ptr<AudioFile> AudioFile::createForWriting(const std::filesystem::path& path, AudioFileType type,
                                                       const AudioFormat& fileFormat) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(fileFormat.sampleRate());
    info.channels = static_cast<int>(fileFormat.channelCount());
    switch (type) {
        case AudioFileType::wav:
            info.format = SF_FORMAT_WAV;
            switch (fileFormat.commonFormat()) {
                case CommonFormat::pcmInt16: info.format |= SF_FORMAT_PCM_16; break;
                case CommonFormat::pcmInt32: info.format |= SF_FORMAT_PCM_32; break;
                case CommonFormat::pcmFloat64: info.format |= SF_FORMAT_DOUBLE; break;
                default: info.format |= SF_FORMAT_FLOAT; break;
            }
            break;
        case AudioFileType::flac: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
        case AudioFileType::oggVorbis: info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
        case AudioFileType::oggOpus: info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS; break;
        case AudioFileType::mp3: info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; break;
    }
    if (!sf_format_check(&info)) fail(path, "can’t be written in the requested format.", writeFailed);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) fail(path, "couldn’t be created: " + reason(nullptr) + ".", writeFailed);
    std::unique_ptr<AudioFile> result(new AudioFile());
    result->handle_ = std::make_unique<Handle>();
    result->handle_->file = file;
    result->path_ = path;
    result->writing_ = true;
    result->fileFormat_ = fileFormat;
    result->processingFormat_ = *AudioFormat::standard(fileFormat.sampleRate(), fileFormat.channelCount());
    return result;
}

AudioFile::~AudioFile() = default;

// The handle's file is cleared before `sf_close`, so the destructor never closes it a second time,
// even when this call throws.
void AudioFile::close() {
    if (!handle_ || !handle_->file) return;
    SNDFILE* file = handle_->file;
    handle_->file = nullptr;
    if (sf_close(file) != 0) fail(path_, "couldn’t be closed.", writeFailed);
}

void AudioFile::setFramePosition(std::int64_t frame) {
    if (!handle_ || !handle_->file) fail(path_, "is closed.", readFailed);
    // With a known length the frame is clamped to [0, length]: length 1000 and frame 1500 seek to
    // 1000. With no known length only negative frames are raised to 0.
    const std::int64_t target =
        length_ ? std::clamp<std::int64_t>(frame, 0, *length_) : std::max<std::int64_t>(frame, 0);
    if (sf_seek(handle_->file, target, SEEK_SET) < 0) fail(path_, "couldn’t be positioned: " + reason(handle_->file) + ".", readFailed);
    position_ = target;
}

void AudioFile::read(AudioPcmBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AudioFile::read(AudioPcmBuffer& buffer, std::uint32_t frames) {
    if (!handle_ || !handle_->file || writing_) fail(path_, "isn’t open for reading.", readFailed);
    if (!(buffer.format() == processingFormat_))
        fail(path_, "can’t be read into a buffer of format " + buffer.format().description() + ".", formatMismatch);
    frames = std::min(frames, buffer.frameCapacity());
    // The frame length is reset first, so a request for zero frames or a failed read leaves the
    // buffer empty.
    buffer.setFrameLength(0);
    if (frames == 0) return;
    const std::uint32_t channels = processingFormat_.channelCount();
    float* const* out = buffer.floatChannelData();
    sf_count_t got = 0;
    // Mono reads go straight into channel 0; otherwise frames are read interleaved and split, so
    // in stereo frame i comes from in[2i] and in[2i + 1].
    if (channels == 1) {
        got = sf_readf_float(handle_->file, out[0], frames);
    } else {
        handle_->interleaved.resize(static_cast<std::size_t>(frames) * channels);
        got = sf_readf_float(handle_->file, handle_->interleaved.data(), frames);
        const float* in = handle_->interleaved.data();
        for (sf_count_t i = 0; i < got; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) out[c][i] = in[i * channels + c];
    }
    if (got < 0) got = 0;
    if (sf_error(handle_->file) != SF_ERR_NO_ERROR)
        fail(path_, "couldn’t be read: " + reason(handle_->file) + ".", readFailed);
    // A short read near the end of the file advances the position only by the frames actually
    // delivered.
    position_ += got;
    buffer.setFrameLength(static_cast<std::uint32_t>(got));
}

void AudioFile::write(const AudioPcmBuffer& buffer) {
    if (!handle_ || !handle_->file || !writing_) fail(path_, "isn’t open for writing.", writeFailed);
    if (!(buffer.format() == processingFormat_))
        fail(path_, "can’t be written from a buffer of format " + buffer.format().description() + ".", formatMismatch);
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return;
    const std::uint32_t channels = processingFormat_.channelCount();
    const float* const* in = buffer.floatChannelData();
    // The planar channel buffers are interleaved into the scratch buffer because libsndfile writes
    // whole frames.
    handle_->interleaved.resize(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c) handle_->interleaved[static_cast<std::size_t>(i) * channels + c] = in[c][i];
    const sf_count_t written = sf_writef_float(handle_->file, handle_->interleaved.data(), frames);
    // A partial write is treated as a failure.
    if (written != static_cast<sf_count_t>(frames)) fail(path_, "couldn’t be written: " + reason(handle_->file) + ".", writeFailed);
    position_ += written;
    // A new file starts with no length, so the first write counts from zero.
    length_ = length_.value_or(0) + written;
}

}  // namespace platform::audio
