#pragma once
// Reading CTC score arrays of any element type through their shape and strides (an internal helper of the spotter
// and the decoders).
#include <cstdint>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex::ctcscores {

// Frame-major scores: element (0, t, v, 0, ...) with T = shape[1] and V = shape[2]. Needs at least three
// dimensions (else nothing); any zero dimension gives no frames. Throws std::length_error when T × V overflows.
std::vector<std::vector<float>> readFrameMajor(const platform::MLMultiArray& array);
// Vocabulary-major scores of a [1, V, 1, T] array: element (0, v, 0, t). Exactly four dimensions.
std::vector<std::vector<float>> readVocabularyMajor(const platform::MLMultiArray& array);

}  // namespace sonavex::ctcscores
