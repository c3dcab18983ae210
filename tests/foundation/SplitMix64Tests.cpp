#include "Sonavex/foundation/SplitMix64.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

#include <gtest/gtest.h>

namespace sonavex {
namespace {

TEST(SplitMix64Test, KnownSequenceAndDerivedDraws) {
    SplitMix64 g(0);
    EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(g.state, 0x9E3779B97F4A7C15ULL);
    // The output function alone gives the same value for the same advanced state.
    EXPECT_EQ(SplitMix64::mix(SplitMix64::gamma), 0xE220A8397B1DCDAFULL);
    static_assert(SplitMix64(0).next() == 0xE220A8397B1DCDAFULL);

    SplitMix64 a(7), b(7);
    for (int i = 0; i < 1000; ++i) {
        const double u = a.nextUniform();
        EXPECT_EQ(u, static_cast<double>(b.next() >> 11) * std::ldexp(1.0, -53));
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    // The largest possible draw stays below 1.
    EXPECT_LT(static_cast<double>(~0ULL >> 11) * std::ldexp(1.0, -53), 1.0);

    // A Gaussian takes exactly two uniform draws: the first for the logarithm, the second for the cosine.
    SplitMix64 c(42), d(42);
    const double value = c.nextGaussian();
    const double u1 = d.nextUniform();
    const double u2 = d.nextUniform();
    EXPECT_EQ(value, std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
    EXPECT_EQ(c.state, d.state);
}

}  // namespace
}  // namespace sonavex
