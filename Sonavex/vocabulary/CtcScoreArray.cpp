/*
 * Copies a CTC score array into rows of floats, one row per frame, whatever its element type. Both
 * public readers first check the rank and reject any empty dimension. They then hand readGrid a
 * frame count, a column count and a stride for each, so one loop serves both the frame-major [1,
 * T, V, ...] layout and the vocabulary-major [1, V, 1, T] layout.
 */
#include "Sonavex/vocabulary/CtcScoreArray.hpp"

#include <limits>
#include <stdexcept>

namespace sonavex::ctcscores {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// A zero or negative extent means the array holds no elements, so the callers return no frames
// instead of reading.
bool hasZeroDimension(const MLMultiArray& array) {
    for (int64_t d : array.shape()) {
        if (d <= 0) return true;
    }
    return false;
}

// Guards the T × V element count against int64 overflow. The frames > 0 test comes first, so the
// division never runs with a zero divisor.
void checkSize(int64_t frames, int64_t columns) {
    if (frames > 0 && columns > std::numeric_limits<int64_t>::max() / frames) {
        throw std::length_error("CTC score array is too large");
    }
}

// Reads frames × columns values; element (t, v) lies at base + t * frameStride + v * columnStride.
std::vector<std::vector<float>> readGrid(const MLMultiArray& array, int64_t frames, int64_t columns,
                                         int64_t frameStride, int64_t columnStride) {
    checkSize(frames, columns);
    // The offset of the all-zero index is where element (0, 0) lies in the buffer, so every read
    // is relative to it.
    const std::vector<int64_t> origin(array.rank(), 0);
    const int64_t base = array.offset(std::span<const int64_t>(origin));
    std::vector<std::vector<float>> rows(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(columns)));
    // The element reader is passed in per type, so the index arithmetic is written once. For
    // example, with frameStride 5 and columnStride 1, element (2, 3) is read at base + 13.
    auto fill = [&](auto read) {
        for (int64_t t = 0; t < frames; ++t) {
            float* out = rows[static_cast<size_t>(t)].data();
            const int64_t rowBase = base + t * frameStride;
            for (int64_t v = 0; v < columns; ++v) out[v] = read(rowBase + v * columnStride);
        }
    };
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: {
            const float* data = array.data<float>();
            fill([data](int64_t i) { return data[i]; });
            break;
        }
        case MLMultiArrayDataType::float16: {
            const uint16_t* data = array.data<uint16_t>();
            // Half-precision values are read as raw 16-bit patterns and widened by the platform's
            // half-to-float conversion.
            fill([data](int64_t i) { return platform::halfBitsToFloat(data[i]); });
            break;
        }
        case MLMultiArrayDataType::float64: {
            const double* data = array.data<double>();
            fill([data](int64_t i) { return static_cast<float>(data[i]); });
            break;
        }
        case MLMultiArrayDataType::int32: {
            const int32_t* data = array.data<int32_t>();
            fill([data](int64_t i) { return static_cast<float>(data[i]); });
            break;
        }
    }
    return rows;
}

}  // namespace

std::vector<std::vector<float>> readFrameMajor(const MLMultiArray& array) {
    if (array.rank() < 3 || hasZeroDimension(array)) return {};
    // Frames come from dimension 1 and columns from dimension 2; any trailing dimensions are held
    // at index 0.
    return readGrid(array, array.shape()[1], array.shape()[2], array.strides()[1], array.strides()[2]);
}

std::vector<std::vector<float>> readVocabularyMajor(const MLMultiArray& array) {
    if (array.rank() != 4 || hasZeroDimension(array)) return {};
    // Frames come from dimension 3 and columns from dimension 1, so the result is transposed into
    // the same frame-major rows that readFrameMajor returns.
    return readGrid(array, array.shape()[3], array.shape()[1], array.strides()[3], array.strides()[1]);
}

}  // namespace sonavex::ctcscores
