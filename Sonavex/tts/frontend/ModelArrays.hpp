#pragma once
// Model-array support shared by the Chatterbox, Nano and NeuTTS engines: reading a float16 or float32 model output, whatever the
// strides of its outer dimensions, into dense floats; and seeding the per-layer key/value state tensors of a
// stateful decode model from a prefill's caches, layer by layer straight from the outputs' storage.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Platform/system/Error.hpp"

namespace sonavex::ModelArrays {

// Every failure below: the description is the detail alone; engines wrap it in their own error.
class Error : public platform::Error {
public:
    explicit Error(std::string detail);
};

// The elements in logical row-major order. Each innermost row must be contiguous (last stride 1), else
// Error "innermost stride [..] unsupported"; an element type other than float16 or float32 is
// Error "unexpected MLMultiArray dataType <code>".
std::vector<float> floatBuffer(const platform::MLMultiArray& array);

// The multi-array output `name`, or null when the provider has none or it is not a multi-array: engines word their own
// error for a missing output.
platform::MLMultiArrayPtr output(const platform::MLFeatureProvider& provider, const std::string& name);

// A one-element int32 array holding `value` (a length or position input).
platform::MLMultiArrayPtr int32Scalar(std::int64_t value);

// Throws Error "<what> holds <n> values, expected at least <minimum>" when the array is shorter.
void requireCount(const platform::MLMultiArray& array, std::int64_t minimum, const std::string& what);

// Writes layer i's `layerElements` values of kvK (from i × layerElements, logical order) into the state tensor
// "kv_k_<i>" and those of kvV into "kv_v_<i>", as half precision (round to nearest even). The caches are checked
// like floatBuffer's inputs and must hold layerCount × layerElements values; every state tensor must hold exactly
// layerElements float16 or float32 values and be contiguous. Each failure is an Error naming the array;
// nothing is read or written past an array's end.
void seedState(platform::MLState& state, const platform::MLMultiArray& kvK, const platform::MLMultiArray& kvV,
               std::int64_t layerCount, std::int64_t layerElements);

}  // namespace sonavex::ModelArrays
