#include "Sonavex/foundation/SplitMix64.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace sonavex {
namespace {

// Known values of the published SplitMix64 sequence (seed 0) and of draws from it, so that a change to the
// generator, the uniform scaling or the Gaussian's use of its draws changes every seeded synthesis and fails here.
TEST(SplitMix64Test, KnownSequenceAndDerivedDraws) {
    SplitMix64 g(0);
    std::vector<std::uint64_t> raw;
    for (int i = 0; i < 4; ++i) raw.push_back(g.next());
    EXPECT_EQ(raw, (std::vector<std::uint64_t>{0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL,
                                                0xF88BB8A8724C81ECULL}));
    EXPECT_EQ(SplitMix64::mix(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
    static_assert(SplitMix64(0).next() == 0xE220A8397B1DCDAFULL);

    SplitMix64 u(7);
    EXPECT_EQ(u.nextUniform(), 0x1.8f2f879164c82p-2);
    EXPECT_EQ(u.nextUniform(), 0x1.130f35fd0f180p-6);
    EXPECT_EQ(u.nextUniform(), 0x1.cd30810175625p-1);

    // A Gaussian takes exactly two draws: the draw after it is the sequence's third.
    SplitMix64 c(42);
    EXPECT_DOUBLE_EQ(c.nextGaussian(), 0.4147197504315306);
    EXPECT_EQ(c.next(), 0x47526757130F9F52ULL);
}

// Uniform draws lie in [0, 1).
TEST(SplitMix64Test, UniformDrawsStayInTheUnitInterval) {
    SplitMix64 g(0);
    for (int i = 0; i < 1000; ++i) {
        const double value = g.nextUniform();
        EXPECT_GE(value, 0.0);
        EXPECT_LT(value, 1.0);
    }
}

}  // namespace
}  // namespace sonavex
