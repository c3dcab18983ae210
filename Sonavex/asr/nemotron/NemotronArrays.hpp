#pragma once
// Array steps shared by the Nemotron engines. Model outputs are read through their strides in any of the runtime's
// element types and checked against the shape a step needs (ASRError::processingFailed), so an output of an
// unexpected layout never leads to a read past its end.
#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/ModelDescription.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex::nemotron_arrays {

using platform::MLMultiArray;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// The named output's array, or null when the output is missing or not an array.
ArrayPtr output(const platform::MLFeatureProvider& provider, const std::string& name);

// The element at a storage offset (in elements), widened to float.
float elementAt(const MLMultiArray& array, int64_t offset);
// Element [0, a, b] of a rank-3 array, through strides, widened to float.
float element3(const MLMultiArray& array, int64_t a, int64_t b);

// Throws processingFailed(what + ...) unless the array has rank 3 with a leading 1 and both later axes at least 1.
void requireRank3(const MLMultiArray& array, const std::string& what);
// Throws processingFailed unless the decoder's "decoder_out" has rank 3 and at least one position.
void requireDecoderStep(const MLMultiArray& decoderOut);

// New float32 [1, n, 1] holding source[0, i, column] for i < n = source.shape[1] (rank 3 checked by the caller).
ArrayPtr column(const MLMultiArray& source, int64_t column);
// Writes source[0, i, column] into destination[0, i, 0] through both arrays' strides (shapes checked by the caller).
void copyColumn(const MLMultiArray& source, int64_t column, MLMultiArray& destination);

// Throws processingFailed unless a joint output of `scores` per step holds a score for the blank id: a blank past it
// is never chosen, so every frame would emit its most likely non-blank token instead.
void requireBlankScored(int64_t scores, int64_t blank);

// Throws processingFailed unless the encoder takes caches of the metadata's shapes, as inputs or as states: a cache of
// another shape fails at every chunk, after the load zero-filled it.
void requireEncoderCacheShapes(const platform::MLModelDescription& encoder, const std::vector<int64_t>& channel,
                               const std::vector<int64_t>& time);

// The position of the largest value over all elements in logical order, the first of equal maxima winning; NaN
// never wins (an all-NaN or empty array gives 0). Contiguous float32 arrays use the vectorised search.
int64_t argmax(const MLMultiArray& logits);

// What a cache-aware stream carries from one chunk to the next: the encoder's caches and the decoder's LSTM state.
struct StreamState {
    ArrayPtr cacheChannel, cacheTime, cacheLen, melCache, h, c;
};

// New int32 [1, 1] and [1] arrays holding `token` and 1.
ArrayPtr tokenArray(int32_t token);
ArrayPtr tokenLengthArray();

}  // namespace sonavex::nemotron_arrays
