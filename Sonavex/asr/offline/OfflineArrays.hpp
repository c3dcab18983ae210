#pragma once
// Array helpers shared by the offline recognizers: model inputs made from samples and frames, and model outputs read
// through their strides after a check that they hold what the reader needs (a short output is the caller's error,
// never a read past its end).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex::offline {

// [1, N] float32 holding every sample multiplied by `scale`.
std::shared_ptr<platform::MLMultiArray> scaledWaveform(const std::vector<float>& audio, float scale);
// A one-element int32 array of shape [1].
std::shared_ptr<platform::MLMultiArray> int32Scalar(int32_t value);
// The multi-array output `name`, or null when the provider has none (or the value is not a multi-array).
std::shared_ptr<platform::MLMultiArray> outputArray(const platform::MLFeatureProvider& outputs,
                                                    const std::string& name);

// Dimension `k` of the array, or 0 when it has fewer dimensions.
int64_t dimension(const platform::MLMultiArray& array, size_t k);

// The first `frames` rows of `width` values of a [1, >= frames, >= width] array, as one flat vector (row after row),
// read through the strides in any element type. Nothing when the array is smaller than that.
std::optional<std::vector<float>> readRows(const platform::MLMultiArray& array, int64_t frames, int64_t width);

// Element [0, j] (trailing indices 0) for j < count of a [1, >= count, ...] array. Nothing when it is smaller.
std::optional<std::vector<float>> readColumn(const platform::MLMultiArray& array, int64_t count);

// Writes `frames` rows of `width` values (flat, row after row) into a zero-filled contiguous float32 array of shape
// [1, rows, width]; rows past `frames` stay zero.
std::shared_ptr<platform::MLMultiArray> paddedFrames(const std::vector<float>& flat, int64_t frames, int64_t rows,
                                                     int64_t width);

// Model input provider over named values.
std::shared_ptr<platform::MLFeatureProvider> provider(std::map<std::string, platform::MLFeatureValue> features);

}  // namespace sonavex::offline
