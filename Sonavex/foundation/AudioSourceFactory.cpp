/*
 * Decodes an audio file to mono float samples at a target rate, writes them as raw floats to a
 * uniquely named temporary file, then maps that file read-only behind a
 * DiskBackedAudioSampleSource. makeDiskBackedSource creates the file and lets streamConvert pull
 * 16384-frame blocks through a PcmConverter via a provider callback, writing each converted buffer
 * with writeAll. It then closes, reopens, stats and mmaps the file. The Mapping is shared by
 * source copies and unmaps when the last one releases it. TemporaryFileGuard deletes the file on
 * any failure, and every failure reaches the caller as an AudioSourceError.
 */
#include "Sonavex/foundation/AudioSourceFactory.hpp"

#include "Platform/audio/AudioFile.hpp"
#include "Platform/audio/PcmConverter.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/system/Uuid.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

namespace sonavex {

using platform::audio::AudioFile;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::PcmConverter;

// The message carries the "Processing failed: " prefix, while detail_ keeps the bare text; the
// code is always 0.
AudioSourceError::AudioSourceError(std::string detail)
    : Error("Processing failed: " + detail, errorDomain, 0), detail_(std::move(detail)) {}

AudioSourceError AudioSourceError::processingFailed(const std::string& detail) { return AudioSourceError(detail); }

struct DiskBackedAudioSampleSource::Mapping {
    const std::byte* bytes = nullptr;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    // Only a successful mmap sets bytes, so an empty file or a failed map unmaps nothing.
    ~Mapping() {
        if (bytes) munmap(const_cast<std::byte*>(bytes), size);
    }
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping,
                                                         std::filesystem::path fileURL)
    : mappedData_(std::move(mapping)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<int64_t>(mappedData_->size / floatStride)) {}

void DiskBackedAudioSampleSource::copySamples(float* into, int64_t offset, int64_t count) const {
    // The range rule clamps a negative offset to 0 and limits the copy to the samples left after
    // it.
    const int64_t n = audioSampleCopyCount(sampleCount_, offset, count);
    if (n > 0)
        std::memmove(into, mappedData_->bytes + static_cast<std::size_t>(offset) * floatStride,
                     static_cast<std::size_t>(n) * floatStride);
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    // Errors are ignored, so a missing file is no failure. Unlinking does not unmap, so copies of
    // the source can still read.
    std::filesystem::remove(fileURL_, ignored);
}

namespace {

std::string allocationDetail(const std::string& name, long long frames) {
    std::string lower = name;
    // For example, ("Input", 16384) gives "Failed to allocate input buffer (16384 frames)".
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "Failed to allocate " + lower + " buffer (" + std::to_string(frames) + " frames)";
}

[[noreturn]] void failWith(const std::string& detail) { throw AudioSourceError::processingFailed(detail); }

std::string posixDescription(int error) { return std::generic_category().message(error) + "."; }

// Writes all bytes or throws a platform error describing errno.
void writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, p, size);
        if (written < 0) {
            // An interrupted write is retried; a short write advances the pointer and loops for
            // the rest.
            if (errno == EINTR) continue;
            throw Error("The temporary audio file couldn’t be written: " + posixDescription(errno), "POSIX", errno);
        }
        p += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Converts the whole file through `converter` into `fd`; returns the number of samples written.
int64_t streamConvert(AudioFile& file, PcmConverter& converter, int fd) {
    constexpr std::uint32_t inputFrames = 16384;
    auto input = AudioPcmBuffer::make(file.processingFormat(), inputFrames);
    if (!input) failWith(allocationDetail("Input", inputFrames));
    // The output capacity scales the input block by the rate ratio. For example, 44.1 kHz to 16
    // kHz gives ceil(5944.3) = 5945 frames, clamped to at least 1024 and to the uint32 range.
    const double estimate = std::ceil(converter.outputFormat().sampleRate() * inputFrames /
                                      converter.inputFormat().sampleRate());
    const auto capacity = static_cast<std::uint32_t>(std::max(1024.0, std::min(estimate, 4294967295.0)));
    auto output = AudioPcmBuffer::make(converter.outputFormat(), capacity);
    if (!output) failWith(allocationDetail("Output", static_cast<long long>(estimate)));

    // The provider and the conversion loop share endOfInput and readError, each behind its own
    // mutex.
    std::mutex endMutex, errorMutex;
    bool endOfInput = false;
    std::exception_ptr readError;
    const platform::audio::ConverterInputBlock provider =
        [&](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const AudioPcmBuffer> {
        {
            std::lock_guard lock(endMutex);
            // Once the end has been seen, later requests report end of stream without reading
            // again.
            if (endOfInput) {
                status = ConverterInputStatus::endOfStream;
                return nullptr;
            }
        }
        // A file whose length is unknown is read until a read delivers nothing.
        const int64_t remaining =
            file.length() ? std::max<int64_t>(*file.length() - file.framePosition(), 0) : int64_t{inputFrames};
        const auto frames = static_cast<std::uint32_t>(std::min<int64_t>({inputFrames, remaining, 4294967295LL}));
        if (frames == 0) {
            input->setFrameLength(0);
        } else {
            try {
                file.read(*input, frames);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                readError = std::current_exception();
                input->setFrameLength(0);
            }
        }
        if (input->frameLength() > 0) {
            status = ConverterInputStatus::haveData;
            return input;
        }
        std::lock_guard lock(endMutex);
        endOfInput = true;
        status = ConverterInputStatus::endOfStream;
        return nullptr;
    };

    int64_t total = 0;
    for (;;) {
        output->setFrameLength(0);
        std::exception_ptr error;
        const ConverterOutputStatus status = converter.convert(*output, error, provider);
        // The read error is checked after every convert, so a failed read is never mistaken for a
        // clean end.
        if (status == ConverterOutputStatus::error) failWith("Audio conversion failed: " + describe(error));
        {
            std::lock_guard lock(errorMutex);
            if (readError) failWith("Failed while reading audio: " + describe(readError));
        }
        if (output->frameLength() > 0) {
            if (!output->floatChannelData()) failWith("Missing channel data during conversion");
            // Only channel 0 is written, at 4 bytes per frame, which matches the one-channel float
            // target.
            writeAll(fd, output->floatChannelData()[0], static_cast<std::size_t>(output->frameLength()) * 4);
            total += output->frameLength();
        }
        if (status == ConverterOutputStatus::endOfStream) return total;
    }
}

// Removes the temporary file of a failed factory call unless released.
struct TemporaryFileGuard {
    std::filesystem::path path;
    bool armed = false;
    ~TemporaryFileGuard() {
        if (armed) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
};

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                    int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    TemporaryFileGuard guard;
    try {
        auto file = AudioFile::openForReading(url);
        const AudioFormat& processing = file->processingFormat();
        const auto target = AudioFormat::standard(static_cast<double>(targetSampleRate), 1);

        guard.path = platform::paths::tempDir() / ("sonavex-streaming-" + platform::makeUuidString() + ".raw");
        FileDescriptor handle;
        // O_EXCL fails if the name already exists, and mode 0600 limits the file to its owner.
        handle.fd = ::open(guard.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (handle.fd < 0) failWith("Failed to create temporary audio buffer at " + guard.path.string());
        // The guard is armed only after this call has created the file, so a failed open deletes
        // nothing.
        guard.armed = true;

        // A target rate with no standard format leaves target empty, and this reports the same
        // error as an unsupported converter.
        std::unique_ptr<PcmConverter> converter = target ? PcmConverter::make(processing, *target) : nullptr;
        if (!converter) failWith("Unsupported audio format " + processing.description() + "; failed to create converter");

        const int64_t written = streamConvert(*file, *converter, handle.fd);
        const int fd = handle.fd;
        // The descriptor is taken from the handle before closing so its destructor cannot close it
        // a second time; a failed close is reported as an error.
        handle.fd = -1;
        if (::close(fd) != 0)
            throw Error("The temporary audio file couldn’t be closed: " + posixDescription(errno), "POSIX", errno);

        auto mapping = std::make_shared<DiskBackedAudioSampleSource::Mapping>();
        FileDescriptor reader;
        reader.fd = ::open(guard.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (reader.fd < 0 || ::fstat(reader.fd, &info) != 0)
            throw Error("The temporary audio file couldn’t be read: " + posixDescription(errno), "POSIX", errno);
        // The size comes from fstat of the reopened file. A zero-length file is not mapped and
        // yields a source with no samples.
        mapping->size = static_cast<std::size_t>(info.st_size);
        if (mapping->size > 0) {
            void* bytes = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, reader.fd, 0);
            if (bytes == MAP_FAILED) {
                mapping->size = 0;
                throw Error("The temporary audio file couldn’t be mapped: " + posixDescription(errno), "POSIX", errno);
            }
            mapping->bytes = static_cast<const std::byte*>(bytes);
        }
        DiskBackedAudioSampleSource source(mapping, guard.path);
        // A mismatch between mapped and written samples is only logged; the source is still
        // returned.
        if (source.sampleCount() != written) {
            logger_.warning("Mapped " + std::to_string(source.sampleCount()) + " samples, converter wrote " +
                            std::to_string(written));
        }
        // Disarming keeps the file for the returned source; the caller deletes it later through
        // cleanup().
        guard.armed = false;
        const double loadDuration = platform::secondsSince(start);
        return Result{source, loadDuration};
    } catch (const AudioSourceError&) {
        throw;
    } catch (...) {
        failWith("Streaming audio source creation failed: " + describe(std::current_exception()));
    }
}

}  // namespace sonavex
