#pragma once
// The small numeric steps of the StyleTTS2 chain that run between the stage models, its seeded noise and the
// Karras noise schedule. Matrices are flat row-major float arrays.
#include <cstdint>
#include <utility>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex {

struct StyleTTS2GlueOps {
    // Duration logits [1, T, C] → T frame counts, each at least 1. Throws StyleTTS2Error (invalidTensorShape for
    // another rank, inferenceFailed for a logit that is NaN).
    static std::vector<int> roundDurations(const platform::MLMultiArray& logits);

    struct Alignment {
        std::vector<float> matrix;  // N × totalFrames
        int64_t totalFrames = 0;
    };
    static Alignment buildAlignmentMatrix(const std::vector<int>& durations);

    // features (channels × realN) × alignment (realN × totalFrames).
    static std::vector<float> matmulAligned(const std::vector<float>& features, int channels, int realN,
                                            const std::vector<float>& alignment, int totalFrames);
    static std::vector<float> transposeLast2D(const std::vector<float>& input, int rows, int cols);
    // Every row one frame later; the first frame repeats and the last drops.
    static std::vector<float> hifiganShift(const std::vector<float>& input, int channels, int frames);

    struct BlendedStyle {
        std::vector<float> ref128;  // acoustic half
        std::vector<float> s128;    // prosody half
    };
    static BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha,
                                   float beta);
};

// SplitMix64-driven Box–Muller normals; each draw consumes two outputs.
struct StyleTTS2NoiseSource {
    static constexpr uint64_t zeroSeedReplacement = 0xdeadbeefcafebabeULL;
    uint64_t state;

    explicit StyleTTS2NoiseSource(uint64_t seed) : state(seed == 0 ? zeroSeedReplacement : seed) {}
    float nextGaussian();
    std::vector<float> nextGaussianArray(int64_t count);
};

struct StyleTTS2DiffusionSchedule {
    // numSteps + 1 levels from sigmaMax down to sigmaMin, then exactly 0. Fewer than 2 steps give [sigmaMax, 0]
    // (one step) or [0] (none).
    static std::vector<double> karrasSigmas(int64_t numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace sonavex
