#pragma once
// The toolkit's seeded 64-bit generator (SplitMix64). A synthesis makes one from the caller's seed and passes it by
// reference through every stage that draws from it, so the same seed, inputs and model outputs reproduce the same
// audio. Engines keep their own seed rules (a zero seed replaced, for example); the sequence of raw draws and uniform
// draws is this one, and Gaussian values come from GaussianNoise.hpp.
#include <cstdint>

#include "Sonavex/foundation/GaussianNoise.hpp"

namespace sonavex {

struct SplitMix64 {
    std::uint64_t state = 0;

    constexpr explicit SplitMix64(std::uint64_t seed = 0) noexcept : state(seed) {}

    static constexpr std::uint64_t gamma = 0x9E3779B97F4A7C15ULL;

    // The output function alone: scrambles one 64-bit value.
    static constexpr std::uint64_t mix(std::uint64_t z) noexcept {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    constexpr std::uint64_t next() noexcept {
        state += gamma;
        return mix(state);
    }

    // In [0, 1), in steps of 2^-53.
    constexpr double nextUniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // One standard normal value from two uniform draws: the first feeds the logarithm (raised to `floor` so that a
    // draw of 0 stays finite), the second the cosine. Callers that store it round it to float.
    double nextGaussian(double floor = 1e-12) noexcept {
        const double u1 = nextUniform();
        const double u2 = nextUniform();
        return gaussianFromUniforms(u1, u2, floor);
    }
};

}  // namespace sonavex
