// Platform/dsp: half conversion against the compiler's IEEE binary16 type, DFT set-ups against a double-precision
// reference transform, vector primitives and BLAS wrappers.
#include "Platform/dsp/Blas.hpp"
#include "Platform/dsp/Dft.hpp"
#include "Platform/dsp/Half.hpp"
#include "Platform/dsp/Vector.hpp"

#include <cblas.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace platform::dsp;

namespace {

// Converts through the compiler's _Float16, which rounds to nearest even, and returns its raw
// bits; the double overload narrows straight from double, so it rounds only once.
std::uint16_t referenceHalf(float f) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(f)); }
std::uint16_t referenceHalf(double d) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(d)); }
// A half NaN has all five exponent bits set and a nonzero 10-bit mantissa; infinity shares the
// exponent but has a zero mantissa, so it is not counted.
bool isHalfNaN(std::uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

// The stride loop walks the whole 32-bit space, both signs included, giving about 2^32 / 4093 ≈
// 1.05 million patterns, NaNs among them; callers must therefore handle NaN probes separately.
std::vector<float> floatProbes() {
    std::vector<float> probes;
    // A spread over every exponent and many mantissas.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4093) probes.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    // Boundaries: largest half, the overflow tie, the smallest normal and subnormal, and the ties around them.
    for (float f : {65504.0f, 65519.996f, 65520.0f, 65536.0f, 6.1035156e-5f, 6.0975552e-5f, 5.9604645e-8f,
                    2.9802322e-8f, 2.9802326e-8f, 8.940697e-8f, 1.0f + 0x1p-11f, 1.0f + 0x1p-11f + 0x1p-23f,
                    1.0f + 3 * 0x1p-11f, 0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()}) {
        // Each boundary goes in with both signs, so ±0 and ±infinity both appear and zero shows up
        // twice, which does no harm.
        probes.push_back(f);
        probes.push_back(-f);
    }
    return probes;
}

}  // namespace

// Every one of the 65536 half patterns is widened; for NaNs only NaN-ness and sign are required,
// since the payload bits need not match the reference.
TEST(Half, WideningMatchesIeeeForEveryHalf) {
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const auto bits = static_cast<std::uint16_t>(h);
        const float ours = halfToFloat(bits);
        const float reference = static_cast<float>(std::bit_cast<_Float16>(bits));
        if (isHalfNaN(bits)) {
            ASSERT_TRUE(std::isnan(ours)) << h;
            ASSERT_EQ(std::signbit(ours), (h & 0x8000u) != 0) << h;
        } else {
            // Comparing bit patterns rather than values tells +0 from -0, which == would treat as
            // equal.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(ours), std::bit_cast<std::uint32_t>(reference)) << h;
        }
    }
}

TEST(Half, NarrowingRoundsToNearestEvenLikeIeee) {
    for (float f : floatProbes()) {
        const std::uint16_t ours = floatToHalf(f);
        if (std::isnan(f)) {
            ASSERT_TRUE(isHalfNaN(ours));
            ASSERT_EQ((ours & 0x8000u) != 0, std::signbit(f));
        } else {
            // Hexfloat output prints the failing input exactly, so a near-tie can be seen in the
            // message.
            ASSERT_EQ(ours, referenceHalf(f)) << std::hexfloat << f;
        }
        // Widening back is exact for every finite half, so a round trip is stable.
        if (!std::isnan(f)) {
            // A half widened to float and narrowed again must land on the same half, because the
            // float holds it exactly.
            ASSERT_EQ(floatToHalf(halfToFloat(ours)), ours);
        }
    }
}

// 65520 lies halfway between 65504 and the overflow step 65536, and ties to even go to infinity
// (0x7C00); 2^-25 is half the smallest subnormal 2^-24, so it ties to 0; 1.5·2^-25 is past that
// tie and rounds up to 0x0001.
TEST(Half, KnownValues) {
    struct Case { float in; std::uint16_t out; };
    for (const Case& c : {Case{1.0f, 0x3C00}, Case{-2.0f, 0xC000}, Case{65504.0f, 0x7BFF}, Case{65520.0f, 0x7C00},
                          Case{0x1p-24f, 0x0001}, Case{0x1p-25f, 0x0000}, Case{0x1.8p-25f, 0x0001},
                          Case{0x1p-14f, 0x0400}, Case{-0.0f, 0x8000},
                          Case{-std::numeric_limits<float>::infinity(), 0xFC00}})
        EXPECT_EQ(floatToHalf(c.in), c.out) << c.in;
    EXPECT_TRUE(isHalfNaN(floatToHalf(std::numeric_limits<float>::quiet_NaN())));
    // A signaling NaN must still come out as a NaN, with a nonzero mantissa, rather than as
    // infinity.
    EXPECT_TRUE(isHalfNaN(floatToHalf(std::numeric_limits<float>::signaling_NaN())));
}

TEST(Half, DoubleNarrowingRoundsOnce) {
    // 1 + 2^-11 + 2^-40 lies just above a tie between two halves; through float it would become the tie itself and
    // round to even (1.0). Rounded once it goes up.
    const double justAboveTie = 1.0 + 0x1p-11 + 0x1p-40;
    EXPECT_EQ(doubleToHalf(justAboveTie), 0x3C01);
    EXPECT_EQ(doubleToHalf(justAboveTie), referenceHalf(justAboveTie));
    // The fixed seed makes the 200000 random doubles the same on every run.
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        // Random 64-bit patterns reach huge, tiny, subnormal and infinite doubles as well as NaNs.
        const double d = std::bit_cast<double>(random());
        if (std::isnan(d)) {
            ASSERT_TRUE(isHalfNaN(doubleToHalf(d)));
            continue;
        }
        ASSERT_EQ(doubleToHalf(d), referenceHalf(d)) << std::hexfloat << d;
    }
    // Every float widens to double exactly, so both narrowing paths have to give the same half.
    for (float f : floatProbes()) {
        if (!std::isnan(f)) {
            ASSERT_EQ(doubleToHalf(static_cast<double>(f)), floatToHalf(f)) << f;
        }
    }
}

TEST(Half, BulkConversionsEqualScalarOnes) {
    const std::vector<float> probes = floatProbes();
    std::vector<std::uint16_t> halves(probes.size());
    convertFloatToHalf(probes.data(), halves.data(), probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (std::isnan(probes[i])) {
            ASSERT_TRUE(isHalfNaN(halves[i]));
        } else {
            ASSERT_EQ(halves[i], floatToHalf(probes[i])) << i;
        }
    }
    // The full half space is built here so bulk widening is checked against the scalar path for
    // every pattern.
    std::vector<std::uint16_t> all(65536);
    for (std::uint32_t h = 0; h < 65536; ++h) all[h] = static_cast<std::uint16_t>(h);
    std::vector<float> widened(all.size());
    convertHalfToFloat(all.data(), widened.data(), all.size());
    for (std::uint32_t h = 0; h < 65536; ++h) {
        if (isHalfNaN(all[h])) {
            ASSERT_TRUE(std::isnan(widened[h]));
        } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[h]), std::bit_cast<std::uint32_t>(halfToFloat(all[h])));
        }
    }
}

// create returns nullptr for a length the rule rejects (400) and a set-up for an accepted one
// (480), so callers must check the result before using it.
TEST(Dft, LengthRule) {
    for (std::size_t n : {8, 16, 24, 40, 48, 64, 120, 240, 480, 512, 1024, 1920, 2048, 3840})
        EXPECT_TRUE(DftSetup::isSupportedLength(n)) << n;
    for (std::size_t n : {0, 1, 2, 4, 6, 12, 20, 30, 60, 100, 400, 500, 600, 1000, 7 * 64})
        EXPECT_FALSE(DftSetup::isSupportedLength(n)) << n;
    EXPECT_EQ(DftSetup::create(400, DftDirection::forward), nullptr);
    ASSERT_NE(DftSetup::create(480, DftDirection::forward), nullptr);
}

// Each float transform is checked against a naive O(n²) DFT summed in double; the forward
// direction uses the negative exponent sign.
TEST(Dft, MatchesDoublePrecisionReference) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t n : {8, 24, 120, 480, 512}) {
        for (DftDirection direction : {DftDirection::forward, DftDirection::inverse}) {
            auto setup = DftSetup::create(n, direction);
            ASSERT_TRUE(setup);
            std::vector<float> re(n), im(n), outRe(n), outIm(n);
            for (std::size_t i = 0; i < n; ++i) {
                re[i] = uniform(random);
                im[i] = uniform(random);
            }
            setup->execute(re.data(), im.data(), outRe.data(), outIm.data());
            const double sign = direction == DftDirection::forward ? -1.0 : 1.0;
            for (std::size_t k = 0; k < n; ++k) {
                std::complex<double> sum = 0;
                for (std::size_t m = 0; m < n; ++m)
                    sum += std::complex<double>(re[m], im[m]) *
                           std::polar(1.0, sign * 2.0 * M_PI * static_cast<double>(k * m % n) / static_cast<double>(n));
                // The tolerance grows as sqrt(n) because float rounding error builds up over the
                // longer sums.
                ASSERT_NEAR(outRe[k], sum.real(), 1e-4 * std::sqrt(static_cast<double>(n))) << n << " " << k;
                ASSERT_NEAR(outIm[k], sum.imag(), 1e-4 * std::sqrt(static_cast<double>(n))) << n << " " << k;
            }
            // The real-input path gives the same first half of the spectrum.
            std::vector<float> zeros(n, 0.0f), fullRe(n), fullIm(n), halfRe(n / 2 + 1), halfIm(n / 2 + 1);
            // The complex path is fed a zero imaginary part so it can serve as reference for
            // executeReal, which returns only bins 0 to n/2, that is n/2+1 of them.
            setup->execute(re.data(), zeros.data(), fullRe.data(), fullIm.data());
            setup->executeReal(re.data(), halfRe.data(), halfIm.data());
            for (std::size_t k = 0; k <= n / 2; ++k) {
                ASSERT_NEAR(halfRe[k], fullRe[k], 1e-5 * n) << n << " " << k;
                ASSERT_NEAR(halfIm[k], fullIm[k], 1e-5 * n) << n << " " << k;
            }
        }
    }
}

TEST(Dft, InPlaceTransform) {
    auto setup = DftSetup::create(16, DftDirection::forward);
    std::vector<float> re(16, 0.0f), im(16, 0.0f);
    re[1] = 1.0f;  // e^(-2πik/16): unit magnitude at every bin
    // Passing the input buffers as output exercises the in-place case.
    setup->execute(re.data(), im.data(), re.data(), im.data());
    for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(std::hypot(re[k], im[k]), 1.0, 1e-6);
    // Bin 4 of 16 is e^(-2πi·4/16) = e^(-iπ/2) = -i, so its real part is 0 and its imaginary part
    // -1.
    EXPECT_NEAR(re[4], 0.0, 1e-6);
    EXPECT_NEAR(im[4], -1.0, 1e-6);
}

TEST(Dft, OneSetUpServesSeveralThreads) {
    auto setup = DftSetup::create(480, DftDirection::forward);
    std::vector<std::vector<float>> inputs(4, std::vector<float>(480));
    std::mt19937 random(9);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (auto& input : inputs)
        for (auto& v : input) v = uniform(random);
    // 241 = 480/2 + 1 bins; the real parts fill the first 241 floats and the imaginary parts the
    // next 241.
    std::vector<std::vector<float>> expected(4, std::vector<float>(241 * 2));
    for (std::size_t t = 0; t < 4; ++t)
        setup->executeReal(inputs[t].data(), expected[t].data(), expected[t].data() + 241);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> out(241 * 2);
            for (int round = 0; round < 300; ++round) {
                setup->executeReal(inputs[t].data(), out.data(), out.data() + 241);
                // Exact equality requires each concurrent result to match the single-threaded one
                // bit for bit; each thread counts in its own slot, so the counters need no
                // locking.
                if (out != expected[t]) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Vector, ElementWiseAndReductions) {
    const std::vector<float> a{1, -2, 3, 4}, b{2, 2, -1, 0.5f};
    std::vector<float> out(4);
    add(a.data(), b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{3, 0, 2, 4.5f}));
    subtract(a.data(), b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{-1, -4, 4, 3.5f}));
    // Computes a*2 + b: 1·2+2 = 4, -2·2+2 = -2, 3·2-1 = 5, 4·2+0.5 = 8.5.
    multiplyScalarAdd(a.data(), 2.0f, b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{4, -2, 5, 8.5f}));
    // 1·2 + (-2)·2 + 3·(-1) + 4·0.5 = -3.
    EXPECT_EQ(dot(a.data(), b.data(), 4), 2 - 4 - 3 + 2);
    EXPECT_EQ(sumOfSquares(a.data(), 4), 30.0f);
    EXPECT_EQ(maximumMagnitude(a.data(), 4), 4.0f);
    // Empty input: the mean comes out as 0 and the maximum as -infinity, rather than reading any
    // element.
    EXPECT_EQ(mean(a.data(), 0), 0.0f);
    EXPECT_EQ(maximum(a.data(), 0), -std::numeric_limits<float>::infinity());
}

TEST(Vector, ProductAndSumAreRoundedSeparately) {
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: the last term is lost when the product is rounded before the sum.
    const float x = 1.0f + 0x1p-12f;
    const std::vector<float> a{x}, b{x}, c{-1.0f};
    std::vector<float> out(1);
    multiplyAdd(a.data(), b.data(), c.data(), out.data(), 1);
    // The rounded product 1 + 2^-11 minus 1 leaves 2^-11; a fused multiply-add would keep the
    // 2^-24 term and fail here.
    EXPECT_EQ(out[0], 0x1p-11f);
    EXPECT_EQ(dot(a.data(), b.data(), 1) + c[0], 0x1p-11f);
}

TEST(Vector, ExtremaWithIndex) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The leading NaN must be skipped, and the repeated 7s and -1s check that ties keep the first
    // index (2 and 4, not 3 and 5).
    const std::vector<float> values{nan, 3, 7, 7, -1, -1};
    auto best = maximumWithIndex(values.data(), values.size());
    EXPECT_EQ(best.value, 7.0f);
    EXPECT_EQ(best.index, 2u);
    auto least = minimumWithIndex(values.data(), values.size());
    EXPECT_EQ(least.value, -1.0f);
    EXPECT_EQ(least.index, 4u);
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> allLow{-inf, -inf};
    // When no element exceeds -infinity the result is still index 0, not an out-of-range index.
    EXPECT_EQ(maximumWithIndex(allLow.data(), 2).index, 0u);
}

TEST(Vector, ClipKeepsNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> a{-5, 0.5f, 5, nan};
    std::vector<float> out(4);
    clip(a.data(), -1.0f, 1.0f, out.data(), 4);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 1.0f);
    // NaN passes through clip unchanged instead of being forced to a bound.
    EXPECT_TRUE(std::isnan(out[3]));
}

TEST(Matrix, TransposeAndMultiplyMatchNaiveLoops) {
    const std::size_t m = 37, n = 45, p = 33;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> a(m * p), b(p * n), c(m * n), t(p * m);
    for (auto& v : a) v = uniform(random);
    for (auto& v : b) v = uniform(random);
    // a is m×p and b is p×n, both row-major; the odd sizes keep any blocking from dividing them
    // evenly.
    matrixMultiply(a.data(), b.data(), c.data(), m, n, p);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double expected = 0;
            for (std::size_t k = 0; k < p; ++k) expected += a[i * p + k] * b[k * n + j];
            ASSERT_NEAR(c[i * n + j], expected, 1e-12);
        }
    transpose(a.data(), m, p, t.data());
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < p; ++k) ASSERT_EQ(t[k * m + i], a[i * p + k]);

    // fa is 2×3 and fb is 3×2; row 1 of fa against fb's columns gives 1+3 = 4 and 2+3 = 5, and row
    // 2 gives 4+6 = 10 and 5+6 = 11; fc starts at -1 to show beta 0 overwrites it.
    std::vector<float> fa{1, 2, 3, 4, 5, 6}, fb{1, 0, 0, 1, 1, 1}, fc(4, -1.0f);
    blas::sgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::none, 2, 2, 3, 1.0f, fa.data(), 3,
                fb.data(), 2, 0.0f, fc.data(), 2);
    EXPECT_EQ(fc, (std::vector<float>{4, 5, 10, 11}));
    std::vector<float> y(2, 1.0f);
    // With the transpose, the product is fa's column sums against a ones vector: 1+4 = 5, 2+5 = 7,
    // 3+6 = 9, written to the first three slots of fc.
    blas::sgemv(blas::Order::rowMajor, blas::Transpose::transpose, 2, 3, 1.0f, fa.data(), 3, y.data(), 1, 0.0f,
                fc.data(), 1);
    EXPECT_EQ((std::vector<float>(fc.begin(), fc.begin() + 3)), (std::vector<float>{5, 7, 9}));
    std::vector<float> strided{1, 9, 2, 9, 3, 9}, packed(3);
    // Stride 2 picks every other element, skipping the 9s.
    blas::scopy(3, strided.data(), 2, packed.data(), 1);
    EXPECT_EQ(packed, (std::vector<float>{1, 2, 3}));
}

TEST(Blas, OneThreadProductsLeaveTheProcessCountToOthers) {
    const int before = openblas_get_num_threads();
    // Large enough for OpenBLAS to thread it, unless told otherwise.
    const int n = 96;
    std::vector<double> a(static_cast<size_t>(n * n)), b(a.size()), alone(a.size()), spread(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Varied sin and cos inputs make a wrongly transposed operand show up in the comparison.
        a[i] = std::sin(0.37 * static_cast<double>(i));
        b[i] = std::cos(0.11 * static_cast<double>(i));
    }
    auto product = [&](std::vector<double>& c, blas::Threads threads) {
        blas::dgemm(blas::Order::rowMajor, blas::Transpose::transpose, blas::Transpose::none, n, n, n, 1.0, a.data(), n,
                    b.data(), n, 0.0, c.data(), n, threads);
    };
    product(alone, blas::Threads::one);
    product(spread, blas::Threads::process);
    EXPECT_EQ(openblas_get_num_threads(), before) << "the count is back once the call ends";
    // The one-thread and process-count results need only agree within 1e-12, not bit for bit.
    for (size_t i = 0; i < alone.size(); ++i) ASSERT_NEAR(alone[i], spread[i], 1e-12) << i;

    // A count another caller sets while one-thread products run is the one that stays.
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        std::vector<double> c(a.size());
        while (!stop.load()) {
            product(c, blas::Threads::one);
            done.fetch_add(1);
        }
    });
    while (done.load() < 5) std::this_thread::yield();
    // The chosen count always differs from before and is never 1: before 1 gives 3, before 4 gives
    // 2.
    const int chosen = before > 2 ? 2 : 3;
    openblas_set_num_threads(chosen);
    const int after = done.load();
    while (done.load() < after + 5) std::this_thread::yield();
    stop = true;
    worker.join();
    EXPECT_EQ(openblas_get_num_threads(), chosen);
    // The count is process-wide, so it is put back for the tests that follow.
    openblas_set_num_threads(before);
}
