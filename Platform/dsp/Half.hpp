#pragma once
// IEEE 754 binary16 ("half precision") conversion, the one place in the project that converts between half and
// single/double precision. Halves are carried as their raw 16-bit patterns (`std::uint16_t`), which is how model
// arrays and tensor files store them.
//
// Narrowing rounds to nearest, ties to even; values too large for a half become infinities, values too small become
// (signed) zeros or subnormals; infinities keep their sign and NaNs stay NaN (quiet, sign and the top payload bits
// kept). Widening is exact.
#include <cstddef>
#include <cstdint>

namespace platform::dsp {

std::uint16_t floatToHalf(float value) noexcept;
// Direct rounding from double (no detour through float, which could round twice).
std::uint16_t doubleToHalf(double value) noexcept;
float halfToFloat(std::uint16_t bits) noexcept;

// Planar conversions of `count` consecutive values (the vectorised forms; hardware conversion when the CPU has it,
// with results identical to the scalar functions).
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept;

}  // namespace platform::dsp
