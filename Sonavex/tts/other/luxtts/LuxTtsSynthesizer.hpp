#pragma once
// The LuxTTS back end: prompt and text token ids plus a 24 kHz prompt recording in, 48 kHz speech in the prompt
// speaker's voice out. Text encoder → four anchored Euler steps of the flow decoder from seeded noise → a vocoder of
// 282 or 555 frames. Every call allocates its own arrays and noise; only the store's loaded models are shared, so
// calls may run concurrently.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {
class MLMultiArray;
}

namespace sonavex::luxtts {

class LuxTtsModelStore;

struct LuxTtsSynthesisResult {
    std::vector<float> samples;  // mono, in [-1, 1]
    int sampleRate = 48000;
    int promptFrames = 0;
    int generatedFrames = 0;
    int featuresLength = 0;
};

// The numeric pieces of the schedule.
namespace LuxTtsSolver {
// promptFrames + ⌈promptFrames ÷ promptTokenCount × textTokenCount ÷ speed⌉ in double. Callers pass a positive
// token count and speed, and a result that fits (the synthesizer checks the estimate first).
int64_t featuresLength(int64_t promptFrames, int64_t promptTokenCount, int64_t textTokenCount, double speed);
// numSteps + 1 times t_j = tShift·s / ((tShift − 1)·s + 1), s = j / numSteps.
std::vector<double> timeSteps(int numSteps, double tShift);
// Frame → token map of length featuresLength: each token covers ⌊F ÷ N⌋ frames in order, the rest take the pad slot
// N. Throws LuxTtsError::degenerateDuration when ⌊F ÷ N⌋ < 1.
std::vector<int64_t> tokensIndex(int64_t tokensCount, int64_t featuresLength);
// One anchored Euler update: x1 = x + (1 − tCur)·v; x1 when isLast, else (1 − tNext)(x − tCur·v) + tNext·x1.
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast);
// `count` standard normal values from the seed (0 selects 0xDEADBEEFCAFEBABE): SplitMix64 draws, Box–Muller
// cosine branch, in buffer order.
std::vector<float> initialNoise(uint64_t seed, size_t count);
}  // namespace LuxTtsSolver

class LuxTtsSynthesizer {
public:
    explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store);

    // Throws LuxTtsError only; the checks run in the chain's order, so the first fault in that order is reported.
    LuxTtsSynthesisResult synthesize(const std::vector<int64_t>& promptTokenIds,
                                     const std::vector<int64_t>& textTokenIds, std::span<const float> promptAudio24k,
                                     float speed, uint64_t seed) const;

    // Copies rowCount rows of rowLength floats out of a model output: float32, rank ≥ 2, last axis contiguous and
    // long enough, second-to-last axis ≥ rowCount; row r starts at r × (stride of the second-to-last axis). Any other
    // layout: inferenceFailed(stage, "unexpected output layout: …").
    static void copyRows(const platform::MLMultiArray& output, float* into, int64_t rowCount, int64_t rowLength,
                         const std::string& stage);

private:
    std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace sonavex::luxtts
