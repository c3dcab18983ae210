#pragma once
// Every setting of the streaming Sortformer model and of its speaker-cache and FIFO bookkeeping, with one preset per
// model variant. Header-only.
//
// Units: a mel frame is one log-mel column (hop `melStride`); a diarization frame is `subsamplingFactor` mel frames,
// the unit of the model's output, of the speaker cache and of the FIFO. Chunk geometry and cache sizes count
// diarization frames.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "Sonavex/hub/names/DiarizationNames.hpp"

namespace sonavex {

namespace detail {
// Throws `SortformerError::configurationError` naming the operation that overflowed (defined with the error).
[[noreturn]] void throwSortformerSettingsOverflow(const char* operation, std::int64_t a, std::int64_t b);
}  // namespace detail

struct SortformerConfig {
    using Variant = ModelNames::Sortformer::Variant;
    using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

    // Stores the settings after three clamps: `chunkLen` at least 1; `spkcacheLen` at least room for the silence
    // frames plus one frame per speaker; `spkcacheUpdatePeriod` between `chunkLen` and `fifoLen` + `chunkLen`.
    SortformerConfig(std::optional<Variant> modelVariant, ModelPrecision precision, std::int64_t chunkLen,
                     std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                     std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                     std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold, float scoresBoostLatest,
                     float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode)
        : precision(precision),
          chunkLeftContext(chunkLeftContext),
          chunkRightContext(chunkRightContext),
          fifoLen(fifoLen),
          spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
          debugMode(debugMode),
          silenceThreshold(silenceThreshold),
          predScoreThreshold(predScoreThreshold),
          scoresBoostLatest(scoresBoostLatest),
          strongBoostRate(strongBoostRate),
          weakBoostRate(weakBoostRate),
          minPosScoresRate(minPosScoresRate),
          modelVariant_(modelVariant) {
        this->chunkLen = std::max<std::int64_t>(chunkLen, 1);
        this->spkcacheLen = std::max(spkcacheLen, checkedMul(checkedAdd(spkcacheSilFramesPerSpk, 1), numSpeakers));
        this->spkcacheUpdatePeriod =
            std::max(this->chunkLen, std::min(spkcacheUpdatePeriod, checkedAdd(fifoLen, this->chunkLen)));
    }

    // The model variant whose file the loader picks; absent means none chosen. Not settable.
    const std::optional<Variant>& modelVariant() const { return modelVariant_; }

    ModelPrecision precision;
    static constexpr std::int64_t numSpeakers = 4;       // speaker slots: columns of every probability row
    static constexpr std::int64_t preEncoderDims = 512;  // floats per pre-encoder embedding frame
    static constexpr std::int64_t subsamplingFactor = 8; // mel frames per diarization frame
    std::int64_t chunkLen = 6;                // diarization frames in the core of a chunk
    std::int64_t chunkLeftContext = 1;        // diarization frames of left context before the core
    std::int64_t chunkRightContext = 7;       // diarization frames of look-ahead after the core
    std::int64_t fifoLen = 40;                // FIFO capacity before frames move to the speaker cache
    std::int64_t spkcacheLen = 188;           // speaker-cache capacity; its size after every compression
    std::int64_t spkcacheUpdatePeriod = 31;   // fewest frames moved from the FIFO to the cache at once
    std::int64_t spkcacheSilFramesPerSpk = 3; // silence frames per speaker kept in a compressed cache
    bool debugMode = false;                   // the whole-recording path prints one summary line
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    static constexpr std::int64_t melFeatures = 128;
    float silenceThreshold = 0.2f;    // speaker probabilities summing below this make a silent frame
    float predScoreThreshold = 0.25f; // floor of p and 1 - p before logarithms in cache scores
    float scoresBoostLatest = 0.05f;  // bonus of the newest cache frames when the cache is compressed
    float strongBoostRate = 0.75f;    // share of a speaker's cache quota with the strong boost
    float weakBoostRate = 1.5f;       // share of a speaker's cache quota with the weak boost
    float minPosScoresRate = 0.5f;    // share of the quota after which non-positive scores are discarded
    static constexpr std::int64_t maxIndex = 99999;  // index of a disabled top-k pick

    // Presets: `defaults()` is `fastV2_1()`.
    static SortformerConfig defaults() { return fastV2_1(); }
    static SortformerConfig fastV2() { return preset(Variant::fastV2, 6, 7, 40, 31); }
    static SortformerConfig fastV2_1() { return preset(Variant::fastV2_1, 6, 7, 40, 31); }
    static SortformerConfig balancedV2() { return preset(Variant::balancedV2, 6, 7, 188, 144); }
    static SortformerConfig balancedV2_1() { return preset(Variant::balancedV2_1, 6, 7, 188, 144); }
    static SortformerConfig highContextV2() { return preset(Variant::highContextV2, 340, 40, 40, 340); }
    static SortformerConfig highContextV2_1() { return preset(Variant::highContextV2_1, 340, 40, 40, 340); }
    static SortformerConfig efficientV2_1() { return preset(Variant::efficientV2_1, 25, 7, 40, 31); }
    // The preset of a variant.
    static SortformerConfig preset(Variant variant) {
        switch (variant) {
            case Variant::fastV2: return fastV2();
            case Variant::fastV2_1: return fastV2_1();
            case Variant::balancedV2: return balancedV2();
            case Variant::balancedV2_1: return balancedV2_1();
            case Variant::highContextV2: return highContextV2();
            case Variant::highContextV2_1: return highContextV2_1();
            case Variant::efficientV2_1: return efficientV2_1();
        }
        return fastV2_1();
    }

    // Seconds per diarization frame (0.08 s), computed in single precision.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    // Mel frames of one chunk with both contexts.
    std::int64_t chunkMelFrames() const {
        return checkedMul(checkedAdd(checkedAdd(chunkLen, chunkLeftContext), chunkRightContext), subsamplingFactor);
    }
    // Mel frames of one chunk core.
    std::int64_t coreFrames() const { return checkedMul(subsamplingFactor, chunkLen); }
    // Same chunk mel frames, FIFO length and cache length: state built for one fits the other.
    bool isCompatible(const SortformerConfig& other) const {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

private:
    static SortformerConfig preset(Variant variant, std::int64_t chunkLen, std::int64_t chunkRightContext,
                                   std::int64_t fifoLen, std::int64_t spkcacheUpdatePeriod) {
        return SortformerConfig(variant, ModelPrecision::fp16, chunkLen, 1, chunkRightContext, fifoLen, 188,
                                spkcacheUpdatePeriod, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    }
    // Settings come from callers; sums and products that leave 64 bits are refused with
    // `SortformerError::configurationError` rather than producing a wrapped size.
    static std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
        std::int64_t r;
        if (__builtin_add_overflow(a, b, &r)) detail::throwSortformerSettingsOverflow("+", a, b);
        return r;
    }
    static std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
        std::int64_t r;
        if (__builtin_mul_overflow(a, b, &r)) detail::throwSortformerSettingsOverflow("*", a, b);
        return r;
    }

    std::optional<Variant> modelVariant_;
};

namespace ModelNames::Sortformer {
// The bundle the record's variant names at its precision; nothing when the record names no variant.
inline std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant()) return std::nullopt;
    return config.modelVariant()->fileName(config.precision);
}
}  // namespace ModelNames::Sortformer

}  // namespace sonavex
