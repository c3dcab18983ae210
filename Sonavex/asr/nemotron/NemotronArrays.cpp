/*
 * Implements the array helpers shared by the Nemotron engines. Elements of any listed storage type
 * are read as float through the array's strides. Shape guards throw processingFailed before an
 * index is used, which matters because element3, column and copyColumn index without checking. The
 * remaining helpers pick a column out of a rank-3 output, run an argmax that NaN cannot win, and
 * build one-element int32 inputs for the decoder.
 */
#include "Sonavex/asr/nemotron/NemotronArrays.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "Platform/dsp/Vector.hpp"
#include "Platform/ml/FeatureArrays.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/ASRError.hpp"

namespace sonavex::nemotron_arrays {

using platform::MLMultiArrayDataType;

// The offset counts elements, not bytes, so the switch must cast the raw storage to the right
// element type before indexing. A data type the switch does not list falls through to 0.
float elementAt(const MLMultiArray& array, int64_t offset) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: return array.data<float>()[offset];
        case MLMultiArrayDataType::float16: return platform::halfBitsToFloat(array.data<uint16_t>()[offset]);
        case MLMultiArrayDataType::float64: return static_cast<float>(array.data<double>()[offset]);
        case MLMultiArrayDataType::int32: return static_cast<float>(array.data<int32_t>()[offset]);
    }
    return 0.0f;
}

ArrayPtr output(const platform::MLFeatureProvider& provider, const std::string& name) {
    return platform::multiArrayFeature(provider, name);
}

// Axis 0 is taken as index 0, so strides[0] never contributes. For a contiguous [1, 4, 10] array
// the strides are {40, 10, 1}, and [0, 2, 3] lies at offset 2 × 10 + 3 = 23.
float element3(const MLMultiArray& array, int64_t a, int64_t b) {
    const auto& strides = array.strides();
    return elementAt(array, a * strides[1] + b * strides[2]);
}

// The last axis may be 0, so an output with no frames passes this check. Callers that need a
// position add their own test, as requireDecoderStep does.
void requireRank3(const MLMultiArray& array, const std::string& what) {
    const auto& shape = array.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 0)
        throw ASRError::processingFailed(what + " has shape " + platform::formatShape(shape) +
                                         "; expected [1, width, frames]");
}

void requireDecoderStep(const MLMultiArray& decoderOut) {
    requireRank3(decoderOut, "Decoder output \"decoder_out\"");
    if (decoderOut.shape()[2] < 1) throw ASRError::processingFailed("Decoder output \"decoder_out\" has no position");
}

// Allocates a float32 [1, width, 1] array and delegates the copy, so the result's layout never
// depends on the source's type.
ArrayPtr column(const MLMultiArray& source, int64_t index) {
    auto out = MLMultiArray::make({1, source.shape()[1], 1}, MLMultiArrayDataType::float32);
    copyColumn(source, index, *out);
    return out;
}

void copyColumn(const MLMultiArray& source, int64_t index, MLMultiArray& destination) {
    const int64_t n = source.shape()[1];
    const int64_t destinationStride = destination.strides()[1];
    // The fast path applies only when both sides are float32, so raw pointers can be stepped by
    // each side's own stride. Any other pairing goes element by element through element3 and set.
    if (source.dataType() == MLMultiArrayDataType::float32 && destination.dataType() == MLMultiArrayDataType::float32) {
        const float* from = source.data<float>() + index * source.strides()[2];
        const int64_t step = source.strides()[1];
        float* to = destination.data<float>();
        for (int64_t i = 0; i < n; ++i) to[i * destinationStride] = from[i * step];
        return;
    }
    for (int64_t i = 0; i < n; ++i) destination.set({0, i, 0}, element3(source, i, index));
}

// The blank must be a valid index into the scores. For example, 1025 scores with blank 1024 pass,
// but 1024 scores with blank 1024 throw.
void requireBlankScored(int64_t scores, int64_t blank) {
    if (scores <= blank)
        throw ASRError::processingFailed("Joint logits hold " + std::to_string(scores) + " scores; the blank id is " +
                                         std::to_string(blank));
}

void requireEncoderCacheShapes(const platform::MLModelDescription& encoder, const std::vector<int64_t>& channel,
                               const std::vector<int64_t>& time) {
    // A named input needs only its constraint's approval, while a named state must match its
    // buffer shape exactly. A name found as neither leaves `accepted` empty, so no error is
    // raised.
    auto check = [&](const std::string& name, const std::vector<int64_t>& shape, const char* key) {
        std::optional<std::string> accepted;
        if (auto input = encoder.inputDescriptionsByName.find(name); input != encoder.inputDescriptionsByName.end()) {
            if (input->second.multiArrayConstraint && !input->second.multiArrayConstraint->allowsShape(shape))
                accepted = input->second.multiArrayConstraint->describeAcceptedShapes();
        } else if (auto state = encoder.stateDescriptionsByName.find(name);
                   state != encoder.stateDescriptionsByName.end() && state->second.stateConstraint) {
            if (state->second.stateConstraint->bufferShape != shape)
                accepted = platform::formatShape(state->second.stateConstraint->bufferShape);
        }
        if (accepted)
            throw ASRError::processingFailed("metadata.json \"" + std::string(key) + "\" " + platform::formatShape(shape) +
                                             " does not fit the encoder's \"" + name + "\" (" + *accepted + ")");
    };
    check("cache_channel", channel, "cache_channel_shape");
    check("cache_time", time, "cache_time_shape");
}

int64_t argmax(const MLMultiArray& logits) {
    if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
        auto best = platform::dsp::maximumWithIndex(logits.data<float>(), static_cast<size_t>(logits.count()));
        return static_cast<int64_t>(best.index);
    }
    int64_t bestIndex = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    bool found = false;
    for (int64_t i = 0; i < logits.count(); ++i) {
        const float v = static_cast<float>(logits.get(i));
        // The strict > keeps the first of equal maxima, and a NaN compares false, so it never
        // replaces the best. The !found clause lets a leading -infinity claim the position.
        if (v > bestValue || (!found && v == bestValue)) {
            bestValue = v;
            bestIndex = i;
            found = true;
        }
    }
    return bestIndex;
}

// Writing through data<int32_t>() relies on the fresh int32 array just made.
ArrayPtr tokenArray(int32_t token) {
    auto out = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    out->data<int32_t>()[0] = token;
    return out;
}

ArrayPtr tokenLengthArray() {
    auto out = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    out->data<int32_t>()[0] = 1;
    return out;
}

}  // namespace sonavex::nemotron_arrays
