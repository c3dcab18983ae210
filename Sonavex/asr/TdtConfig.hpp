#pragma once
// Settings of the token-and-duration (TDT) greedy decoder.
#include <cstdint>
#include <vector>

namespace sonavex {

struct TdtConfig {
    // Carried setting; the greedy decoder does not read it.
    bool includeTokenDuration = true;
    // Tokens one encoder frame may emit before the frame is forced forward; also the last-chunk flush budget.
    int64_t maxSymbolsPerStep = 10;
    // Frames advanced per duration class of the joint network (class index = list index).
    std::vector<int64_t> durationBins{0, 1, 2, 3, 4};
    // Vocabulary id of the blank symbol (model version v3; v2 and tdtCtc110m decode with 1024).
    int64_t blankId = 8192;
    // How many right start positions the chunk joiner's bounded overlap search may try; not read by the decoder.
    int64_t boundarySearchFrames = 20;
    // Most tokens (emitted or suppressed) one decoder call produces in its main loop.
    int64_t maxTokensPerChunk = 150;
    // Consecutive blanks that end the last-chunk flush.
    int64_t consecutiveBlankLimit = 5;

    TdtConfig() = default;
    TdtConfig(bool includeTokenDuration, int64_t maxSymbolsPerStep, std::vector<int64_t> durationBins, int64_t blankId,
              int64_t boundarySearchFrames, int64_t maxTokensPerChunk, int64_t consecutiveBlankLimit)
        : includeTokenDuration(includeTokenDuration), maxSymbolsPerStep(maxSymbolsPerStep),
          durationBins(std::move(durationBins)), blankId(blankId), boundarySearchFrames(boundarySearchFrames),
          maxTokensPerChunk(maxTokensPerChunk), consecutiveBlankLimit(consecutiveBlankLimit) {}

    // The process-wide preset: true, 10, [0, 1, 2, 3, 4], 8192, 20, 150, 5.
    static const TdtConfig& defaults();

    bool operator==(const TdtConfig&) const = default;
};

// Maps the joint network's duration class to a number of encoder frames.
struct TdtDurationMapping {
    // durationBins[index]; any index outside the list throws ASRError::processingFailed
    // ("Duration bin index out of range: " + index).
    static int64_t mapDurationBin(int64_t index, const std::vector<int64_t>& durationBins);
};

}  // namespace sonavex
