#pragma once
// The fixed vocabulary of the PocketTTS engine: sizes and limits, the ten language packs, and the engine's error.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"
#include "Sonavex/hub/names/PocketTtsModelOptions.hpp"

namespace sonavex {

namespace PocketTtsConstants {
inline constexpr int64_t audioSampleRate = 24000;
inline constexpr int64_t samplesPerFrame = 1920;  // one 80 ms frame
inline constexpr int64_t latentDim = 32;
inline constexpr int64_t transformerDim = 1024;  // 16 heads x 64 values
inline constexpr int64_t vocabSize = 4001;
inline constexpr int64_t embeddingDim = 1024;
inline constexpr int64_t numLsdSteps = 8;
inline constexpr int64_t condPrefillMaxTokens = 256;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
// The one end-of-speech rule of every generation path: a step's EOS logit strictly above eosThreshold (exactly the
// threshold is not the end; neither is NaN).
inline constexpr bool isEndOfSpeech(float eosLogit) { return eosLogit > eosThreshold; }
inline constexpr int64_t shortTextPadFrames = 3;
inline constexpr int64_t longTextExtraFrames = 1;
inline constexpr int64_t extraFramesAfterDetection = 2;
inline constexpr int64_t shortTextWordThreshold = 5;
inline constexpr int64_t preferredTokensPerChunk = 50;
inline constexpr int64_t maxTokensPerChunk = 512;  // the default chunk request, not the cache capacity
inline constexpr int64_t kvCacheMaxLen = 512;      // capacity of every key/value cache
inline constexpr std::string_view defaultVoice = "narrator";
inline constexpr int64_t voicePromptLength = 125;
inline constexpr std::string_view defaultModelsSubdirectory = "Models";
}  // namespace PocketTtsConstants

class PocketTtsLanguage : public RawValueCases<PocketTtsLanguage> {
public:
    enum Case : std::uint8_t {
        english,
        french24L,
        german,
        german24L,
        italian,
        italian24L,
        portuguese,
        portuguese24L,
        spanish,
        spanish24L,
    };

    constexpr PocketTtsLanguage(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<std::pair<Case, std::string_view>, 10> rawValues{{
        {english, "english"},
        {french24L, "french_24l"},
        {german, "german"},
        {german24L, "german_24l"},
        {italian, "italian"},
        {italian24L, "italian_24l"},
        {portuguese, "portuguese"},
        {portuguese24L, "portuguese_24l"},
        {spanish, "spanish"},
        {spanish24L, "spanish_24l"},
    }};

    // "v2.1/" + raw value: the pack's folder below the repository root, remotely and in the cache.
    std::string repoSubdirectory() const { return "v2.1/" + std::string(rawValue()); }
    // 6 for the base packs, 24 for the packs whose case name ends in 24L.
    constexpr int64_t transformerLayers() const noexcept {
        switch (value_) {
            case french24L:
            case german24L:
            case italian24L:
            case portuguese24L:
            case spanish24L: return 24;
            default: return 6;
        }
    }
    // Only the French pack switches on French text handling.
    constexpr bool isFrench() const noexcept { return value_ == french24L; }

private:
    Case value_;
};

// "fp16" or "int8", for log lines.
std::string_view precisionName(PocketTtsPrecision precision);

class PocketTTSError : public Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string detail);    // "Download failed: " + detail
    static PocketTTSError corruptedModel(std::string detail);    // "Model " + detail + " is corrupted"
    static PocketTTSError modelNotFound(std::string detail);     // "Model " + detail + " not found"
    static PocketTTSError processingFailed(std::string detail);  // "Processing failed: " + detail

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const std::string& errorDescription() const { return description(); }

private:
    PocketTTSError(Kind kind, std::string detail, std::string description);
    Kind kind_;
    std::string detail_;
};

}  // namespace sonavex

template <>
struct std::hash<sonavex::PocketTtsLanguage> : sonavex::CaseHash<sonavex::PocketTtsLanguage> {};
