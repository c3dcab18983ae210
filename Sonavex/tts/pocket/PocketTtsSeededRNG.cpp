/*
 * Seeded noise generator. SplitMix64 expands one 64-bit seed into four state words, and next()
 * steps them. The bounded, unit and normal draws are built on next(), each consuming raw values in
 * a fixed order, so the same seed replays the same noise.
 */
#include "Sonavex/tts/pocket/PocketTtsSeededRNG.hpp"

#include <bit>
#include <cmath>

#include "Sonavex/foundation/GaussianNoise.hpp"
#include "Sonavex/foundation/SplitMix64.hpp"

namespace sonavex {

namespace {
constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRNG::SeededRNG(uint64_t seed) {
    SplitMix64 seeding(seed);
    // SplitMix64 fills all four words, so even a seed of 0 gives a nonzero state.
    for (auto& word : state_) word = seeding.next();
}

uint64_t SeededRNG::next() {
    auto& s = state_;
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

uint32_t SeededRNG::boundedDraw(uint32_t bound) {
    // Multiplies a 32-bit draw x by bound; the high half of m is floor(x * bound / 2^32), which
    // lies in [0, bound).
    uint64_t m = static_cast<uint64_t>(static_cast<uint32_t>(next())) * bound;
    // The remainder t = 2^32 mod bound is computed only when the low half is small. Low halves
    // below t are redrawn, which removes the bias of the excess values.
    if (static_cast<uint32_t>(m) < bound) {
        const uint32_t t = (0u - bound) % bound;  // (2^32 - b) mod b
        while (static_cast<uint32_t>(m) < t) m = static_cast<uint64_t>(static_cast<uint32_t>(next())) * bound;
    }
    return static_cast<uint32_t>(m >> 32);
}

float SeededRNG::unitDraw(float lower) {
    // The bound 2^24 + 1 makes k range over 0..2^24 inclusive. Every k and every k * 2^-24 is
    // exact in float, so the result runs from lower to lower + 1.
    const uint32_t k = boundedDraw((1u << 24) + 1);
    const float scaled = static_cast<float>(k) * 0x1p-24f;  // exact
    return lower + scaled;
}

// Each value takes two unit draws, u1 and then u2, in this order; changing the order changes the
// noise for a given seed.
std::array<float, 32> SeededRNG::noise(float temperature) {
    static const float twoPi = std::bit_cast<float>(0x40C90FDAu);
    static const float smallestSubnormal = std::bit_cast<float>(0x00000001u);
    // A temperature of 0 scales every value to 0, but the draws still advance the state.
    const float scale = std::sqrt(temperature);
    std::array<float, 32> out{};
    for (float& value : out) {
        // The first draw already starts at the smallest subnormal, so the floor never moves it.
        const float u1 = unitDraw(smallestSubnormal);
        const float u2 = unitDraw(0.0f);
        value = gaussianFromUniforms(u1, u2, smallestSubnormal, twoPi) * scale;
    }
    return out;
}

}  // namespace sonavex
