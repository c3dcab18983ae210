/*
 * Converts between binary16 bit patterns and float or double by working directly on the IEEE
 * encodings, with one shared round-to-nearest-even helper for the narrowing paths. The planar
 * converters check once per process for an x86 F16C path, which converts eight values per step and
 * hands the remainder to the scalar functions. Other CPUs use the scalar loops throughout.
 */
#include "Platform/dsp/Half.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PLATFORM_DSP_HAVE_F16C_PATH 1
#endif

namespace platform::dsp {

namespace {

// Rounds `magnitude >> shift` to nearest, ties to even.
inline std::uint64_t shiftRoundEven(std::uint64_t magnitude, unsigned shift) noexcept {
    // A shift of zero discards no bits. A shift past 63 would be undefined for a 64-bit value, so
    // that case returns 0, since every bit is discarded.
    if (shift == 0) return magnitude;
    if (shift > 63) return 0;
    const std::uint64_t kept = magnitude >> shift;
    const std::uint64_t rest = magnitude & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t halfway = std::uint64_t{1} << (shift - 1);
    // Example: 0b1011 >> 2 keeps 2 with a rest of 3, above halfway (2), so it gives 3. For 0b1010
    // >> 2 the rest is exactly halfway and the kept 2 is even, so it stays 2.
    return (rest > halfway || (rest == halfway && (kept & 1))) ? kept + 1 : kept;
}

}  // namespace

std::uint16_t floatToHalf(float value) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude >= 0x7F800000u) {
        if (magnitude == 0x7F800000u) return sign | 0x7C00u;
        // NaN: quiet it and keep the top payload bits, as the hardware conversion does.
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
    }
    const int exponent = static_cast<int>(magnitude >> 23);  // biased
    // Biased exponent 113 is 2^-14, the smallest normal half. Rebiasing subtracts 112, the
    // difference between the float bias 127 and the half bias 15. Example: 1.0f has exponent 127,
    // which gives half exponent 15 and 15 << 10 = 0x3C00.
    if (exponent >= 113) {
        // Normal half range (or overflow): rebias and round the 23-bit mantissa to 10 bits. A carry out of the
        // mantissa moves into the exponent, which is exactly the right rounding, up to infinity.
        const std::uint64_t rebased = (static_cast<std::uint64_t>(exponent - 112) << 23) | (magnitude & 0x7FFFFFu);
        const std::uint64_t rounded = shiftRoundEven(rebased, 13);
        // Any pattern at or above 0x7C00 would read as infinity or NaN, so an overflow is pinned
        // to infinity with its sign.
        if (rounded >= 0x7C00u) return sign | 0x7C00u;
        return static_cast<std::uint16_t>(sign | rounded);
    }
    // Subnormal half (or zero): the value is mantissa × 2^(exponent − 150); in units of 2^-24 that is
    // mantissa >> (126 − exponent).
    if (exponent < 101) return sign;  // below 2^-26: rounds to zero
    const std::uint64_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
    // Example: 2^-15 has exponent 112 and shift 14, so 0x800000 >> 14 = 0x200, the subnormal 512 ×
    // 2^-24. A round-up that carries into bit 10 gives 0x400, the smallest normal half, which is
    // already the right encoding.
    return static_cast<std::uint16_t>(sign | shiftRoundEven(mantissa, static_cast<unsigned>(126 - exponent)));
}

std::uint16_t doubleToHalf(double value) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
    const std::uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
    if (magnitude >= 0x7FF0000000000000ull) {
        if (magnitude == 0x7FF0000000000000ull) return sign | 0x7C00u;
        // Same NaN handling as floatToHalf, keeping the top ten of the 52 payload bits.
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 42) & 0x3FFu));
    }
    const int exponent = static_cast<int>(magnitude >> 52);  // biased by 1023
    const std::uint64_t fraction = magnitude & 0xFFFFFFFFFFFFFull;
    // 1009 and 1008 are 1023 − 14 and 1023 − 15, the double-bias forms of the thresholds used for
    // float.
    if (exponent >= 1009) {  // 2^-14 and above
        // This early exit keeps exponent − 1008 small enough that shifting it left by 52 stays
        // within 64 bits.
        if (exponent > 1008 + 31) return sign | 0x7C00u;
        const std::uint64_t rebased = (static_cast<std::uint64_t>(exponent - 1008) << 52) | fraction;
        const std::uint64_t rounded = shiftRoundEven(rebased, 42);
        if (rounded >= 0x7C00u) return sign | 0x7C00u;
        return static_cast<std::uint16_t>(sign | rounded);
    }
    // 997 is 1023 − 26, which matches the float cut-off at 2^-26.
    if (exponent < 997) return sign;  // below 2^-26
    const std::uint64_t mantissa = fraction | 0x10000000000000ull;
    // value = mantissa × 2^(exponent − 1075); in units of 2^-24: mantissa >> (1051 − exponent).
    return static_cast<std::uint16_t>(sign | shiftRoundEven(mantissa, static_cast<unsigned>(1051 - exponent)));
}

float halfToFloat(std::uint16_t half) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1Fu) {
        // An all-ones exponent stays all-ones, so infinities stay infinite and a NaN payload moves
        // to the top of the float mantissa.
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise.
        int shift = 0;
        // Shifts the leading one up to bit 10 and lowers the exponent once per shift. Example:
        // 0x0001 (2^-24) takes ten shifts, giving biased exponent 103, which is 2^-24 as a float.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        bits = sign | (static_cast<std::uint32_t>(113 - shift) << 23) | ((mantissa & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(bits);
}

#ifdef PLATFORM_DSP_HAVE_F16C_PATH
namespace {

bool hasF16c() noexcept {
    // Evaluated once, on first use, as a function-local static. AVX is required too, because the
    // vector path uses 256-bit registers.
    static const bool available = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    return available;
}

__attribute__((target("avx,f16c"))) void floatToHalfF16c(const float* source, std::uint16_t* destination,
                                                         std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 values = _mm256_loadu_ps(source + i);
        // The immediate selects round to nearest, ties to even, with exceptions suppressed, which
        // is the rounding the scalar narrowing implements.
        const __m128i halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    // The last count mod 8 values go through the scalar conversion.
    for (; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

__attribute__((target("avx,f16c"))) void halfToFloatF16c(const std::uint16_t* source, float* destination,
                                                         std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    for (; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

}  // namespace
#endif

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
#ifdef PLATFORM_DSP_HAVE_F16C_PATH
    if (hasF16c()) {
        floatToHalfF16c(source, destination, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
#ifdef PLATFORM_DSP_HAVE_F16C_PATH
    if (hasF16c()) {
        halfToFloatF16c(source, destination, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

}  // namespace platform::dsp
