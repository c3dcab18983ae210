/*
 * Builds new contiguous int32, float16 and float32 tensors from host spans or from other tensors,
 * and reads any tensor back as floats. Each builder checks the element count against the shape
 * before allocating, then takes the cheapest path that fits: a block copy when type and layout
 * already agree, a planar half/single conversion between contiguous float tensors, and otherwise
 * the runtime's strided copy or an element-by-element walk. isContiguous guards every raw-pointer
 * path, so a padded tensor never reaches memcpy or the planar converters.
 */
#include "Sonavex/tts/kokoro/VudiriDarArrays.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/dsp/Half.hpp"

namespace sonavex::VudiriDarArrays {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

int64_t countOf(const std::vector<int64_t>& shape) { return platform::elementCount(shape); }

// Called before the tensor is made, so a mismatch throws with nothing allocated or written; the
// label names the builder the caller used.
void requireCount(int64_t expected, int64_t actual, const char* what) {
    if (expected != actual)
        throw std::invalid_argument(std::string(what) + ": the shape holds " + std::to_string(expected) +
                                    " elements but the source has " + std::to_string(actual));
}

bool isFloatType(MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float32 || type == MLMultiArrayDataType::float16;
}

// Element by element in logical order, each value read as a float. Between the two float types and equal shapes the
// runtime's strided copy gives the same bits (a float read is exact, and both round a float to half the same way)
// while moving contiguous rows as blocks.
void genericCopy(const MLMultiArray& source, MLMultiArray& destination, int64_t count) {
    if (isFloatType(source.dataType()) && isFloatType(destination.dataType()) &&
        source.shape() == destination.shape()) {
        destination.copyFrom(source);
        return;
    }
    // Every other pair (an int32 side, or different shapes with the same count) goes through float
    // one logical index at a time, so elements are paired by position in row-major order, not by
    // memory offset.
    for (int64_t i = 0; i < count; ++i) destination.set(i, static_cast<double>(static_cast<float>(source.get(i))));
}

std::shared_ptr<MLMultiArray> convert(const std::vector<int64_t>& shape, const MLMultiArray& source,
                                      MLMultiArrayDataType target) {
    const int64_t count = countOf(shape);
    // The label follows the target type, so the error names float16Array or float32Array as
    // called.
    requireCount(count, source.count(), target == MLMultiArrayDataType::float16 ? "float16Array" : "float32Array");
    auto result = MLMultiArray::make(shape, target);
    // A shape with a zero dimension gives an empty tensor; returning here keeps both data pointers
    // untouched.
    if (count == 0) return result;
    // Both sides are tested because the block and planar paths below index raw memory on each of
    // them.
    if (!isContiguous(source) || !isContiguous(*result)) {
        genericCopy(source, *result, count);
    } else if (source.dataType() == target) {
        // Same element type: the bytes move unchanged, count times the target's element size.
        std::memcpy(result->dataPointer(), source.dataPointer(),
                    static_cast<size_t>(count) * static_cast<size_t>(platform::elementSize(target)));
    } else if (source.dataType() == MLMultiArrayDataType::float32 && target == MLMultiArrayDataType::float16) {
        platform::dsp::convertFloatToHalf(source.data<float>(), result->data<uint16_t>(), static_cast<size_t>(count));
    } else if (source.dataType() == MLMultiArrayDataType::float16 && target == MLMultiArrayDataType::float32) {
        platform::dsp::convertHalfToFloat(source.data<uint16_t>(), result->data<float>(), static_cast<size_t>(count));
    } else {
        // A contiguous source of any other type, such as int32, lands here.
        genericCopy(source, *result, count);
    }
    return result;
}

}  // namespace

// Example: shape [2, 1, 3] with strides [3, 99, 1] passes; the last dimension needs stride 1, the
// size-1 dimension is skipped and leaves the expected stride at 3, and the first needs stride 3.
bool isContiguous(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != strides.size()) return false;
    int64_t expected = 1;
    for (size_t k = shape.size(); k-- > 0;) {
        if (shape[k] >= 2 && strides[k] != expected) return false;
        // A size-0 or size-1 dimension multiplies the expected stride by 1, so it never changes
        // what outer dimensions must have.
        expected *= shape[k] <= 1 ? 1 : shape[k];
    }
    return true;
}

std::shared_ptr<MLMultiArray> int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values) {
    const int64_t count = countOf(shape);
    requireCount(count, static_cast<int64_t>(values.size()), "int32Array");
    auto result = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    // The span's int32 values are copied byte for byte; 4 is the int32 element size.
    if (count > 0) std::memcpy(result->dataPointer(), values.data(), static_cast<size_t>(count) * 4);
    return result;
}

std::shared_ptr<MLMultiArray> float32Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    const int64_t count = countOf(shape);
    requireCount(count, static_cast<int64_t>(values.size()), "float32Array");
    auto result = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    if (count > 0) std::memcpy(result->dataPointer(), values.data(), static_cast<size_t>(count) * 4);
    return result;
}

std::shared_ptr<MLMultiArray> float16Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    const int64_t count = countOf(shape);
    requireCount(count, static_cast<int64_t>(values.size()), "float16Array");
    auto result = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
    // Each float is rounded to half precision in one planar pass.
    if (count > 0)
        platform::dsp::convertFloatToHalf(values.data(), result->data<uint16_t>(), static_cast<size_t>(count));
    return result;
}

std::shared_ptr<MLMultiArray> float16Array(const std::vector<int64_t>& shape, const MLMultiArray& source) {
    return convert(shape, source, MLMultiArrayDataType::float16);
}

std::shared_ptr<MLMultiArray> float32Array(const std::vector<int64_t>& shape, const MLMultiArray& source) {
    return convert(shape, source, MLMultiArrayDataType::float32);
}

// The first two paths read contiguous float memory directly; padded float tensors and all other
// types fall to slower paths.
std::vector<float> readFloats(const MLMultiArray& array) {
    const int64_t count = array.count();
    std::vector<float> out(static_cast<size_t>(count));
    if (count == 0) return out;
    if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(out.data(), array.dataPointer(), static_cast<size_t>(count) * 4);
    } else if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float16) {
        platform::dsp::convertHalfToFloat(array.data<uint16_t>(), out.data(), static_cast<size_t>(count));
    } else if (isFloatType(array.dataType())) {
        // Padded float tensors: the runtime's strided copy into a contiguous view of the result.
        MLMultiArray view(out.data(), array.shape(), MLMultiArrayDataType::float32,
                          platform::contiguousStrides(array.shape()));
        view.copyFrom(array);
    } else {
        // Non-float element types are read one logical index at a time and narrowed to float.
        for (int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.get(i));
    }
    return out;
}

}  // namespace sonavex::VudiriDarArrays
