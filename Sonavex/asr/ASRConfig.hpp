#pragma once
// Settings of the batch (Parakeet TDT) recognizer.
#include <cstdint>
#include <optional>

#include "Sonavex/asr/TdtConfig.hpp"

namespace sonavex {

struct ASRConfig {
    int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    // Width of one encoder output frame.
    int64_t encoderHiddenSize = 1024;
    // Concurrent chunk workers of the long-audio driver; at least 1.
    int64_t parallelChunkConcurrency = 4;
    // Lets file transcription read a long file from disk in pieces instead of loading it whole.
    bool streamingEnabled = true;
    // File length in samples at `sampleRate` above which file transcription reads from disk.
    int64_t streamingThreshold = 480000;
    // Explicit choice of mel context for chunk planning; absent lets the long-audio driver choose per version.
    std::optional<bool> melChunkContextOverride;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    // Smallest seam gap, in seconds, that seam-gap repair examines; at least 0.5.
    double seamGapRepairMinGapSeconds = 1.5;

    // The preset values.
    ASRConfig() = default;
    // Stores the arguments, raising `parallelChunkConcurrency` to at least 1 and `seamGapRepairMinGapSeconds` to at
    // least 0.5 (NaN becomes 0.5). `melChunkContext` is stored as `melChunkContextOverride`.
    ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize, int64_t parallelChunkConcurrency,
              bool streamingEnabled, int64_t streamingThreshold, std::optional<bool> melChunkContext,
              bool dualDecodeArbitration, bool seamGapRepair = true, double seamGapRepairMinGapSeconds = 1.5);

    // The override when present, else true.
    bool melChunkContext() const { return melChunkContextOverride.value_or(true); }

    // The process-wide preset.
    static const ASRConfig& defaults();

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace sonavex
