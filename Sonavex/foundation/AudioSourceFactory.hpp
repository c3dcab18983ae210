#pragma once
// Long recordings on disk: a sample source over a memory-mapped temporary file of raw little-endian 32-bit float
// mono samples, and the factory that converts any readable audio file into one, chunk by chunk, so that neither the
// decoded input nor the converted signal has to fit in memory. Also the names of the two capture streams.
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioSampleSource.hpp"
#include "Sonavex/foundation/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace sonavex {

class AudioSourceError : public Error {
public:
    enum class Kind { processingFailed };
    static constexpr const char* errorDomain = "Sonavex.AudioSourceError";
    // Description: "Processing failed: " + detail.
    static AudioSourceError processingFailed(const std::string& detail);
    Kind kind() const noexcept { return Kind::processingFailed; }
    const std::string& detail() const noexcept { return detail_; }

private:
    explicit AudioSourceError(std::string detail);
    std::string detail_;
};

// The two capture streams (the key of per-stream engines in the streaming sessions).
enum class AudioSource { microphone, system };

class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    static constexpr int floatStride = 4;

    int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* into, int64_t offset, int64_t count) const override;
    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    // Removes the temporary file (copies share it); errors are ignored, a second call does nothing.
    void cleanup() const;

private:
    friend class AudioSourceFactory;
    struct Mapping;
    DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping, std::filesystem::path fileURL);
    std::shared_ptr<const Mapping> mappedData_;
    std::filesystem::path fileURL_;
    int64_t sampleCount_ = 0;
};

class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration;  // seconds
    };

    AudioSourceFactory() = default;
    // Converts the file to mono 32-bit float at `targetSampleRate` into a new temporary file
    // ("sonavex-streaming-<UUID>.raw" in the temporary folder) and maps it. Failures throw AudioSourceError; a
    // failed call removes the temporary file it created.
    Result makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

private:
    AppLogger logger_{"AudioSourceFactory"};
};

}  // namespace sonavex
