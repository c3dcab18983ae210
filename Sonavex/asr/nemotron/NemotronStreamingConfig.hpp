#pragma once
// The English Nemotron engine's chunk lengths and the geometry of one loaded model.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

// Audio per encoder call, in milliseconds; each length has its own model repository.
class NemotronChunkSize : public RawValueCases<NemotronChunkSize> {
public:
    enum Case : std::uint8_t { ms2240, ms1120, ms560 };
    static constexpr std::array<std::pair<Case, int64_t>, 3> rawValues{{{ms2240, 2240}, {ms1120, 1120}, {ms560, 560}}};

    constexpr NemotronChunkSize(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    Repo repo() const;
    // "nemotron_coreml_" + the raw value + "ms": the model's folder inside the repository.
    std::string subdirectory() const;

private:
    Case value_;
};

// Geometry of one loaded English model. The parameterless values are the 2240 ms model's.
struct NemotronStreamingConfig {
    int64_t sampleRate = 16000;
    int64_t melFeatures = 128;
    int64_t chunkMelFrames = 224;
    int64_t chunkMs = 2240;
    int64_t preEncodeCache = 9;
    int64_t totalMelFrames = 233;
    int64_t vocabSize = 1024;
    int64_t blankIdx = 1024;
    int64_t encoderDim = 1024;
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};

    NemotronStreamingConfig() = default;
    // Reads a metadata file (the file itself). Absent keys and values of another type take the key's fall-back,
    // which for the chunk keys is the 1120 ms geometry. Read and parse errors are thrown as they come; a top level
    // that is not an object is ASRError::processingFailed("Invalid metadata.json format"); sizes the engine cannot
    // use (non-positive sizes, shape dimensions below 1, element counts past 64 bits, fewer total frames than
    // cached ones, a blank id outside 32 bits) are ASRError::processingFailed naming the key.
    static NemotronStreamingConfig fromFile(const std::filesystem::path& url);

    // 16 kHz samples in one chunk: chunkMelFrames × 160 (the hop, whatever the sample rate).
    int64_t chunkSamples() const { return chunkMelFrames * 160; }

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace sonavex

template <>
struct std::hash<sonavex::NemotronChunkSize> : sonavex::CaseHash<sonavex::NemotronChunkSize> {};
