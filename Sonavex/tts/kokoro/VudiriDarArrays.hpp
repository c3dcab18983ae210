#pragma once
// Moves data between host arrays and the tensors the Kokoro stages take: int32, float16 and float32. Every tensor
// made here is new and contiguous; sources are only read. Contiguous sources move as one block copy or one planar
// half/single conversion; anything else (padded strides, other element types) goes element by element through the
// logical (row-major) order.
//
// Element counts must match the shape (the product of its dimensions, 1 for no dimensions); a mismatch throws
// std::invalid_argument rather than reading or writing past either end.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex::VudiriDarArrays {

std::shared_ptr<platform::MLMultiArray> int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values);
std::shared_ptr<platform::MLMultiArray> float32Array(const std::vector<int64_t>& shape, std::span<const float> values);
std::shared_ptr<platform::MLMultiArray> float16Array(const std::vector<int64_t>& shape, std::span<const float> values);
std::shared_ptr<platform::MLMultiArray> float16Array(const std::vector<int64_t>& shape,
                                                     const platform::MLMultiArray& source);
std::shared_ptr<platform::MLMultiArray> float32Array(const std::vector<int64_t>& shape,
                                                     const platform::MLMultiArray& source);

// The tensor's elements in logical order, as floats (lossy for wider types). Never fails.
std::vector<float> readFloats(const platform::MLMultiArray& array);

// Contiguous in the sense the fast paths need: every dimension of size 2 or more has the row-major stride; sizes 0
// and 1 are not checked.
bool isContiguous(const platform::MLMultiArray& array);

}  // namespace sonavex::VudiriDarArrays
