/*
 * Element-wise arithmetic, reductions, extrema with their indices, a blocked transpose, matrix
 * products over BLAS and a few type and layout conversions, mostly as plain loops over n elements.
 * The templates are defined here and explicitly instantiated for float and double at the end, so
 * only those two element types link. With n = 0 the loops write nothing, and the reductions return
 * their starting value. An element-wise output may be the same array as an input, since each loop
 * reads index i before writing it.
 */
#include "Platform/dsp/Vector.hpp"

#include "Platform/dsp/Blas.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::dsp {

template <typename T> void clear(T* x, std::size_t n) noexcept {
    // The all-zero byte pattern is +0.0 in IEEE float and double, so memset gives exact zeros.
    if (n) std::memset(x, 0, n * sizeof(T));
}
template <typename T> void fill(T* x, T value, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) x[i] = value;
}
template <typename T> void copy(const T* source, T* destination, std::size_t n) noexcept {
    // memmove allows overlapping ranges, and an identical pointer is skipped because there is
    // nothing to move.
    if (n && source != destination) std::memmove(destination, source, n * sizeof(T));
}
template <typename T> void ramp(T start, T step, T* out, std::size_t n) noexcept {
    // Each value is computed from its index instead of adding step over and over, so rounding does
    // not build up along the ramp.
    for (std::size_t i = 0; i < n; ++i) out[i] = start + static_cast<T>(i) * step;
}

#define PLATFORM_DSP_BINARY(name, expression)                                       \
    template <typename T> void name(const T* a, const T* b, T* out, std::size_t n) noexcept { \
        for (std::size_t i = 0; i < n; ++i) out[i] = (expression);                  \
    }
// Each instance is an n-element loop that writes out[i] from a[i] and b[i] at the same index.
PLATFORM_DSP_BINARY(add, a[i] + b[i])
PLATFORM_DSP_BINARY(subtract, a[i] - b[i])
PLATFORM_DSP_BINARY(multiply, a[i] * b[i])
PLATFORM_DSP_BINARY(divide, a[i] / b[i])
#undef PLATFORM_DSP_BINARY

#define PLATFORM_DSP_SCALAR(name, expression)                                    \
    template <typename T> void name(const T* a, T s, T* out, std::size_t n) noexcept { \
        for (std::size_t i = 0; i < n; ++i) out[i] = (expression);               \
    }
PLATFORM_DSP_SCALAR(addScalar, a[i] + s)
PLATFORM_DSP_SCALAR(multiplyScalar, a[i] * s)
PLATFORM_DSP_SCALAR(divideScalar, a[i] / s)
#undef PLATFORM_DSP_SCALAR

template <typename T> void multiplyAdd(const T* a, const T* b, const T* c, T* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const T product = a[i] * b[i];
        out[i] = product + c[i];
    }
}
template <typename T> void multiplyScalarAdd(const T* a, T s, const T* b, T* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const T product = a[i] * s;
        out[i] = product + b[i];
    }
}

#define PLATFORM_DSP_UNARY(name, expression)                                \
    template <typename T> void name(const T* a, T* out, std::size_t n) noexcept { \
        for (std::size_t i = 0; i < n; ++i) out[i] = (expression);          \
    }
PLATFORM_DSP_UNARY(square, a[i] * a[i])
PLATFORM_DSP_UNARY(absolute, std::fabs(a[i]))
PLATFORM_DSP_UNARY(negate, -a[i])
PLATFORM_DSP_UNARY(squareRoot, std::sqrt(a[i]))
PLATFORM_DSP_UNARY(exponential, std::exp(a[i]))
PLATFORM_DSP_UNARY(naturalLog, std::log(a[i]))
PLATFORM_DSP_UNARY(log10, std::log10(a[i]))
PLATFORM_DSP_UNARY(tanh, std::tanh(a[i]))
#undef PLATFORM_DSP_UNARY

template <typename T> void clip(const T* a, T low, T high, T* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const T v = a[i];
        // A NaN fails both comparisons and passes through unchanged. If low is above high the
        // result is low, since the first test wins. Example: with low 0 and high 1, v = −2 gives
        // 0.
        out[i] = v < low ? low : (v > high ? high : v);
    }
}
template <typename T> void thresholdBelow(const T* a, T low, T* out, std::size_t n) noexcept {
    // A NaN passes through, because comparing it with low is false.
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] < low ? low : a[i];
}

template <typename T> T sum(const T* a, std::size_t n) noexcept {
    T total = 0;
    // Accumulates left to right in T, so a float sum is rounded at every step.
    for (std::size_t i = 0; i < n; ++i) total += a[i];
    return total;
}
template <typename T> T sumOfSquares(const T* a, std::size_t n) noexcept {
    T total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const T sq = a[i] * a[i];
        total += sq;
    }
    return total;
}
template <typename T> T dot(const T* a, const T* b, std::size_t n) noexcept {
    T total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const T product = a[i] * b[i];
        total += product;
    }
    return total;
}
template <typename T> T mean(const T* a, std::size_t n) noexcept {
    // An empty input returns 0 instead of dividing by zero.
    return n == 0 ? T(0) : sum(a, n) / static_cast<T>(n);
}
template <typename T> T maximum(const T* a, std::size_t n) noexcept {
    // An empty input gives −infinity, from the starting value of maximumWithIndex.
    return maximumWithIndex(a, n).value;
}
template <typename T> T minimum(const T* a, std::size_t n) noexcept {
    return minimumWithIndex(a, n).value;
}
template <typename T> T maximumMagnitude(const T* a, std::size_t n) noexcept {
    // Starting at 0 makes an empty input return 0. NaN elements never replace the best value,
    // because the comparison fails for them.
    T best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const T m = std::fabs(a[i]);
        if (m > best) best = m;
    }
    return best;
}
template <typename T> ValueIndex<T> maximumWithIndex(const T* a, std::size_t n) noexcept {
    // Starting at −infinity with index 0, an empty or all-NaN input returns {−inf, 0}. The found
    // flag lets a leading −infinity claim its own index, and the strict comparison afterwards
    // keeps the first of equal maxima. Example: {3, 7, 7} gives {7, 1}.
    ValueIndex<T> best{-std::numeric_limits<T>::infinity(), 0};
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] > best.value || (!found && a[i] == best.value)) {
            best = {a[i], i};
            found = true;
        }
    }
    return best;
}
template <typename T> ValueIndex<T> minimumWithIndex(const T* a, std::size_t n) noexcept {
    // Mirrors maximumWithIndex: it starts at +infinity, keeps the first of equal minima and
    // returns {+inf, 0} when the input is empty.
    ValueIndex<T> best{std::numeric_limits<T>::infinity(), 0};
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] < best.value || (!found && a[i] == best.value)) {
            best = {a[i], i};
            found = true;
        }
    }
    return best;
}

template <typename T> void transpose(const T* a, std::size_t rows, std::size_t columns, T* out) noexcept {
    // Blocked, so both sides stream through the cache.
    constexpr std::size_t block = 32;
    // out is columns × rows, and element (r, c) goes to (c, r). Example: with 2 rows and 3
    // columns, a[5] (r 1, c 2) goes to out[2 × 2 + 1] = out[5]. The last tile in each direction is
    // cut short at rows or columns.
    for (std::size_t r0 = 0; r0 < rows; r0 += block) {
        const std::size_t r1 = r0 + block < rows ? r0 + block : rows;
        for (std::size_t c0 = 0; c0 < columns; c0 += block) {
            const std::size_t c1 = c0 + block < columns ? c0 + block : columns;
            for (std::size_t r = r0; r < r1; ++r)
                for (std::size_t c = c0; c < c1; ++c) out[c * rows + r] = a[r * columns + c];
        }
    }
}

// Row-major a is m × p, b is p × n and out is m × n, so the leading dimensions are p, n and n. The
// sizes are cast to int for BLAS.
template <> void matrixMultiply<float>(const float* a, const float* b, float* out, std::size_t m, std::size_t n,
                                       std::size_t p) noexcept {
    // With no rows or no columns there is nothing to write.
    if (m == 0 || n == 0) return;
    // An empty inner dimension makes every entry an empty sum, so out is cleared here instead of
    // being handed to BLAS with k = 0.
    if (p == 0) {
        clear(out, m * n);
        return;
    }
    blas::sgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::none, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(p), 1.0f, a, static_cast<int>(p), b, static_cast<int>(n), 0.0f,
                out, static_cast<int>(n));
}
template <> void matrixMultiply<double>(const double* a, const double* b, double* out, std::size_t m,
                                        std::size_t n, std::size_t p) noexcept {
    if (m == 0 || n == 0) return;
    if (p == 0) {
        clear(out, m * n);
        return;
    }
    // dgemm runs at the process thread count, its default.
    blas::dgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::none, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(p), 1.0, a, static_cast<int>(p), b, static_cast<int>(n), 0.0,
                out, static_cast<int>(n));
}

void convertInt16ToFloat(const std::int16_t* source, float* destination, std::size_t n, float scale) noexcept {
    // Example: a scale of 1/32768 maps −32768 to −1.0.
    for (std::size_t i = 0; i < n; ++i) destination[i] = static_cast<float>(source[i]) * scale;
}
void convertInt32ToFloat(const std::int32_t* source, float* destination, std::size_t n, float scale) noexcept {
    for (std::size_t i = 0; i < n; ++i) destination[i] = static_cast<float>(source[i]) * scale;
}
void convertDoubleToFloat(const double* source, float* destination, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) destination[i] = static_cast<float>(source[i]);
}
void convertFloatToDouble(const float* source, double* destination, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) destination[i] = source[i];
}
void interleavedToSplit(const float* interleaved, float* real, float* imag, std::size_t n) noexcept {
    // interleaved holds 2n floats, as real and imaginary pairs.
    for (std::size_t i = 0; i < n; ++i) {
        real[i] = interleaved[2 * i];
        imag[i] = interleaved[2 * i + 1];
    }
}
void splitToInterleaved(const float* real, const float* imag, float* interleaved, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        interleaved[2 * i] = real[i];
        interleaved[2 * i + 1] = imag[i];
    }
}

// Lists every template signature for explicit instantiation. A template added above must also be
// listed here to be linkable from other files.
#define PLATFORM_DSP_INSTANTIATE(T)                                                                \
    template void clear<T>(T*, std::size_t) noexcept;                                              \
    template void fill<T>(T*, T, std::size_t) noexcept;                                            \
    template void copy<T>(const T*, T*, std::size_t) noexcept;                                     \
    template void ramp<T>(T, T, T*, std::size_t) noexcept;                                         \
    template void add<T>(const T*, const T*, T*, std::size_t) noexcept;                            \
    template void subtract<T>(const T*, const T*, T*, std::size_t) noexcept;                       \
    template void multiply<T>(const T*, const T*, T*, std::size_t) noexcept;                       \
    template void divide<T>(const T*, const T*, T*, std::size_t) noexcept;                         \
    template void addScalar<T>(const T*, T, T*, std::size_t) noexcept;                             \
    template void multiplyScalar<T>(const T*, T, T*, std::size_t) noexcept;                        \
    template void divideScalar<T>(const T*, T, T*, std::size_t) noexcept;                          \
    template void multiplyAdd<T>(const T*, const T*, const T*, T*, std::size_t) noexcept;          \
    template void multiplyScalarAdd<T>(const T*, T, const T*, T*, std::size_t) noexcept;           \
    template void square<T>(const T*, T*, std::size_t) noexcept;                                   \
    template void absolute<T>(const T*, T*, std::size_t) noexcept;                                 \
    template void negate<T>(const T*, T*, std::size_t) noexcept;                                   \
    template void squareRoot<T>(const T*, T*, std::size_t) noexcept;                               \
    template void exponential<T>(const T*, T*, std::size_t) noexcept;                              \
    template void naturalLog<T>(const T*, T*, std::size_t) noexcept;                               \
    template void log10<T>(const T*, T*, std::size_t) noexcept;                                    \
    template void tanh<T>(const T*, T*, std::size_t) noexcept;                                     \
    template void clip<T>(const T*, T, T, T*, std::size_t) noexcept;                               \
    template void thresholdBelow<T>(const T*, T, T*, std::size_t) noexcept;                        \
    template T sum<T>(const T*, std::size_t) noexcept;                                             \
    template T sumOfSquares<T>(const T*, std::size_t) noexcept;                                    \
    template T dot<T>(const T*, const T*, std::size_t) noexcept;                                   \
    template T mean<T>(const T*, std::size_t) noexcept;                                            \
    template T maximum<T>(const T*, std::size_t) noexcept;                                         \
    template T minimum<T>(const T*, std::size_t) noexcept;                                         \
    template T maximumMagnitude<T>(const T*, std::size_t) noexcept;                                \
    template ValueIndex<T> maximumWithIndex<T>(const T*, std::size_t) noexcept;                    \
    template ValueIndex<T> minimumWithIndex<T>(const T*, std::size_t) noexcept;                    \
    template void transpose<T>(const T*, std::size_t, std::size_t, T*) noexcept;

PLATFORM_DSP_INSTANTIATE(float)
PLATFORM_DSP_INSTANTIATE(double)
#undef PLATFORM_DSP_INSTANTIATE

}  // namespace platform::dsp
