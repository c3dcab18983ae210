#pragma once
// Geometry and prompt table of one multilingual Nemotron variant, read from its "metadata.json".
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonavex {

struct NemotronMultilingualStreamingConfig {
    int64_t sampleRate = 16000;
    int64_t melFeatures = 128;
    int64_t chunkMelFrames = 112;
    int64_t chunkMs = 1120;
    int64_t preEncodeCache = 9;
    int64_t totalMelFrames = 121;
    int64_t vocabSize = 13087;
    int64_t blankIdx = 13087;
    int64_t encoderDim = 1024;
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    std::vector<int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};
    int64_t numPrompts = 128;
    int64_t defaultPromptId = 101;
    std::map<std::string, int64_t> promptDictionary{{"auto", 101}};
    std::set<int64_t> langTagTokenIds;

    NemotronMultilingualStreamingConfig() = default;
    // Reads a metadata file. Missing keys and values of another type take their fall-back (an empty object gives the
    // defaults). Read and parse errors pass through; a top level that is not an object is
    // ASRError::processingFailed("Invalid multilingual metadata.json format"); geometry the engine cannot use
    // (non-positive sizes, shape dimensions below 1, element counts past 64 bits, fewer total frames than cached
    // ones, a blank id outside 32 bits, a cache shape past its byte bound, a prompt id outside [0, numPrompts), a
    // prompt dictionary entry that is not an integer) is ASRError::processingFailed naming the key.
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& url);

    // chunkMelFrames × 160.
    int64_t chunkSamples() const { return chunkMelFrames * 160; }
    // The encoder prompt id of a language code: exact, then "_" → "-", then lower-first-part "-" upper-second-part,
    // then the lower-cased first part, then defaultPromptId. Never fails.
    int64_t promptId(const std::optional<std::string>& language) const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace sonavex
