#pragma once
// The seeded noise of PocketTTS: SplitMix64 seeding, xoshiro256** values, the nearly-divisionless bounded draw, unit
// draws with 2^-24 resolution and Box-Muller (cosine branch) normal values in single precision. Given a seed, the
// noise is reproduced bit for bit (glibc logf/sqrtf/cosf, no fused operations).
#include <array>
#include <cstdint>

namespace sonavex {

class SeededRNG {
public:
    explicit SeededRNG(uint64_t seed);

    uint64_t next();
    // Uniform below `bound` (> 0).
    uint32_t boundedDraw(uint32_t bound);
    // lower + k * 2^-24 for k uniform in [0, 2^24], in single precision.
    float unitDraw(float lower);
    // 32 normal values scaled by sqrt(temperature); always consumes at least 64 values.
    std::array<float, 32> noise(float temperature);

    const std::array<uint64_t, 4>& state() const { return state_; }

private:
    std::array<uint64_t, 4> state_;
};

}  // namespace sonavex
