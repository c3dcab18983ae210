#pragma once
// Synthetic unified model folders with the exact file, feature and vocabulary names, for tests and benchmarks.
//
// Designed audio: bursts of one tone (tests/support/ToneSlots.hpp) that start on encoder frame boundaries (80 ms);
// piece n is a burst of n + 1 frames. Per-feature normalisation keeps the order of one band's values over time, so
// the encoders read bursts reliably from the normalised mel. The models are conditioned so that wiring faults decode
// wrongly or fail loudly:
// - The encoders (offline, and streaming per context suffix and precision) accept only their fixed "mel" shape.
//   At the first silent frame after a burst they write the piece's token id into element 0 and into element 1 the
//   token that must precede it: the previous burst's token in the same window, or -2 (any token but this one) for
//   the window's first burst. Other frames hold -1. "encoder" is [1, 4, F] with F = (mel frames - 1) / 8;
//   "encoder_length" reports the valid mel frames / 8 (plus `encoderLengthExtra`, to exercise clipping).
// - The prediction network writes the fed token into element 0 of "decoder" and element 0 of h_in into element 1,
//   and returns the states with element 0 set to the token.
// - The joint decision emits a frame's token only when fed the token that must precede it, else the blank; its
//   "token_prob" is 0.5 + token / 10000 (left out on request).
// Every kernel counts its calls per model stem and its run time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"

namespace sonavex::testsupport {

struct UnifiedBurst {
    std::string piece;
    int64_t startFrame = 0;  // encoder frame (80 ms) of the stream
    float amplitude = 0.3f;
};

struct SyntheticUnifiedOptions {
    // Streaming encoders to write, as (chunkFrames, rightFrames) with 70 frames of left context.
    std::vector<std::pair<int64_t, int64_t>> streamingContexts{{13, 13}};
    std::vector<UnifiedEncoderPrecision> precisions{UnifiedEncoderPrecision::int8};
    bool offline = true;
    bool withTokenProb = true;
    bool omitEncoderLength = false;
    int64_t encoderLengthExtra = 0;
    std::vector<std::string> omit;  // files to leave out
};

class SyntheticUnified {
public:
    static constexpr int64_t blank = 1024;
    static constexpr int64_t width = 4;
    static constexpr int64_t hidden = 640;

    static const std::vector<std::string>& designedPieces();
    // id = 100 + the piece's slot.
    static int64_t tokenId(const std::string& piece);
    static std::string vocabularyJson();
    // The tone slot every burst uses.
    static constexpr size_t signalSlot = 8;

    // 16 kHz samples holding the bursts, at least `minimumSamples` long.
    static std::vector<float> audio(const std::vector<UnifiedBurst>& bursts, int64_t minimumSamples = 0);
    // Bursts for a sequence of pieces with `gap` silent frames between, from `startFrame`.
    static std::vector<UnifiedBurst> sentence(const std::vector<std::string>& pieces, int64_t startFrame,
                                              int64_t gap = 2);
    // The text the designed pieces read as.
    static std::string text(const std::vector<std::string>& pieces);

    static void writeFolder(const std::filesystem::path& folder, const SyntheticUnifiedOptions& options = {});

    static void registerKernels();
    // Calls per model stem ("encoder", "decoder", "joint") since the last reset.
    static int64_t callCount(const std::string& stem);
    static int64_t kernelNanoseconds();
    static void resetCounters();
};

}  // namespace sonavex::testsupport
