#pragma once
// Vector and matrix primitives on contiguous arrays (stride 1), for float and double.
//
// Every element-wise operation computes exactly the operation named, one rounding per arithmetic step (no fused
// multiply-add), and may run in place (output equal to an input). Reductions add in index order, so results are
// reproducible bit for bit. Only float and double are instantiated.
#include <cstddef>
#include <cstdint>

namespace platform::dsp {

template <typename T> void clear(T* x, std::size_t n) noexcept;                      // x = 0
template <typename T> void fill(T* x, T value, std::size_t n) noexcept;              // x = value
template <typename T> void copy(const T* source, T* destination, std::size_t n) noexcept;  // overlapping allowed
template <typename T> void ramp(T start, T step, T* out, std::size_t n) noexcept;    // out[i] = start + i × step

template <typename T> void add(const T* a, const T* b, T* out, std::size_t n) noexcept;       // a + b
template <typename T> void subtract(const T* a, const T* b, T* out, std::size_t n) noexcept;  // a − b
template <typename T> void multiply(const T* a, const T* b, T* out, std::size_t n) noexcept;  // a × b
template <typename T> void divide(const T* a, const T* b, T* out, std::size_t n) noexcept;    // a / b
template <typename T> void addScalar(const T* a, T s, T* out, std::size_t n) noexcept;        // a + s
template <typename T> void multiplyScalar(const T* a, T s, T* out, std::size_t n) noexcept;   // a × s
template <typename T> void divideScalar(const T* a, T s, T* out, std::size_t n) noexcept;     // a / s
// (a × b) + c, rounded after the product and after the sum.
template <typename T> void multiplyAdd(const T* a, const T* b, const T* c, T* out, std::size_t n) noexcept;
// (a × s) + b, rounded after the product and after the sum.
template <typename T> void multiplyScalarAdd(const T* a, T s, const T* b, T* out, std::size_t n) noexcept;
template <typename T> void square(const T* a, T* out, std::size_t n) noexcept;
template <typename T> void absolute(const T* a, T* out, std::size_t n) noexcept;
template <typename T> void negate(const T* a, T* out, std::size_t n) noexcept;

// Element-wise functions (the C library's functions of the element type)
template <typename T> void squareRoot(const T* a, T* out, std::size_t n) noexcept;
template <typename T> void exponential(const T* a, T* out, std::size_t n) noexcept;
template <typename T> void naturalLog(const T* a, T* out, std::size_t n) noexcept;
template <typename T> void log10(const T* a, T* out, std::size_t n) noexcept;
template <typename T> void tanh(const T* a, T* out, std::size_t n) noexcept;

// Values below `low` become `low`, above `high` become `high`; NaN stays NaN.
template <typename T> void clip(const T* a, T low, T high, T* out, std::size_t n) noexcept;
// Values below `low` become `low`; NaN stays NaN.
template <typename T> void thresholdBelow(const T* a, T low, T* out, std::size_t n) noexcept;

// Reductions (index order)
template <typename T> T sum(const T* a, std::size_t n) noexcept;              // 0 when empty
template <typename T> T sumOfSquares(const T* a, std::size_t n) noexcept;     // 0 when empty
template <typename T> T dot(const T* a, const T* b, std::size_t n) noexcept;  // 0 when empty
template <typename T> T mean(const T* a, std::size_t n) noexcept;             // 0 when empty
template <typename T> T maximum(const T* a, std::size_t n) noexcept;          // −infinity when empty
template <typename T> T minimum(const T* a, std::size_t n) noexcept;          // +infinity when empty
template <typename T> T maximumMagnitude(const T* a, std::size_t n) noexcept; // 0 when empty

template <typename T> struct ValueIndex {
    T value;
    std::size_t index;
};
// Largest (smallest) value and the lowest index holding it; NaN elements are skipped. Empty (or all NaN):
// {−infinity (+infinity), 0}.
template <typename T> ValueIndex<T> maximumWithIndex(const T* a, std::size_t n) noexcept;
template <typename T> ValueIndex<T> minimumWithIndex(const T* a, std::size_t n) noexcept;

// Matrices (row-major)
// out (columns × rows) = transpose of a (rows × columns). `out` must not overlap `a`.
template <typename T> void transpose(const T* a, std::size_t rows, std::size_t columns, T* out) noexcept;
// out (m × n) = a (m × p) · b (p × n), through BLAS. `out` must not overlap the inputs.
template <typename T>
void matrixMultiply(const T* a, const T* b, T* out, std::size_t m, std::size_t n, std::size_t p) noexcept;

void convertInt16ToFloat(const std::int16_t* source, float* destination, std::size_t n, float scale) noexcept;
void convertInt32ToFloat(const std::int32_t* source, float* destination, std::size_t n, float scale) noexcept;
void convertDoubleToFloat(const double* source, float* destination, std::size_t n) noexcept;
void convertFloatToDouble(const float* source, double* destination, std::size_t n) noexcept;
// Interleaved complex (re, im, re, im, …) to split form and back.
void interleavedToSplit(const float* interleaved, float* real, float* imag, std::size_t n) noexcept;
void splitToInterleaved(const float* real, const float* imag, float* interleaved, std::size_t n) noexcept;

}  // namespace platform::dsp
