#pragma once
// Per-row argmax over a recognizer's [1, rows, V] score output.
#include <cstdint>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex::LogitsArgmax {

// One index per row for the first `frames` rows: the position (0 … V − 1, V = dimension 2) of the row's largest
// value, the lowest on ties. Rows are read through the array's strides in its own element type. Rows the array does
// not have (a rank other than 3, fewer rows than asked) are not produced, so the result may be shorter than
// `frames`; callers check the output's size before they rely on it.
std::vector<int64_t> argmaxPerFrame(const platform::MLMultiArray& logits, int64_t frames);

}  // namespace sonavex::LogitsArgmax
