/*
 * Holds the batch recognizer's shared presets, the lookup of a TDT duration from its bin index,
 * and the full ASRConfig constructor, which stores its arguments and clamps two of them.
 */
#include "Sonavex/asr/ASRConfig.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Sonavex/asr/ASRError.hpp"

namespace sonavex {

const TdtConfig& TdtConfig::defaults() {
    // The function-local static is built once on first call; the language makes that
    // initialization thread-safe.
    static const TdtConfig preset;
    return preset;
}

int64_t TdtDurationMapping::mapDurationBin(int64_t index, const std::vector<int64_t>& durationBins) {
    // Any index outside the vector throws processingFailed rather than reading past it. With bins
    // {0, 1, 2, 3, 4}, index 3 gives 3 and index 5 throws.
    if (index < 0 || index >= static_cast<int64_t>(durationBins.size())) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    }
    return durationBins[static_cast<size_t>(index)];
}

ASRConfig::ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize,
                     int64_t parallelChunkConcurrency, bool streamingEnabled, int64_t streamingThreshold,
                     std::optional<bool> melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
                     double seamGapRepairMinGapSeconds)
    : sampleRate(sampleRate), tdtConfig(std::move(tdtConfig)), encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max<int64_t>(1, parallelChunkConcurrency)), streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold), melChunkContextOverride(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration), seamGapRepair(seamGapRepair),
      // NaN compares false, so it falls to the floor.
      seamGapRepairMinGapSeconds(seamGapRepairMinGapSeconds >= 0.5 ? seamGapRepairMinGapSeconds : 0.5) {}

// Default-constructed, so it carries every member initializer, including melChunkContextOverride
// left absent.
const ASRConfig& ASRConfig::defaults() {
    static const ASRConfig preset;
    return preset;
}

}  // namespace sonavex
