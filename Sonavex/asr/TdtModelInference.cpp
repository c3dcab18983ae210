/*
 * Moves data between the encoder output, the prediction-network projection and the joint model so
 * that the joint model can make one TDT decision per frame. `EncoderFrameView` checks a [1, H, T]
 * or [1, T, H] float32 encoder output and copies one frame's H values into strided memory.
 * `normalizeDecoderProjection` puts a 640-wide projection into a [1, 640, 1] decoder-step array.
 * `ReusableJointInputProvider` exposes these two arrays to the model, and `runJointPrepared` fills
 * the encoder step, runs the joint model and reads back a scalar token, probability, duration bin
 * and optional top-K. Every failure throws `ASRError::processingFailed`.
 */
#include "Sonavex/asr/TdtModelInference.hpp"

#include <cstring>
#include <limits>

#include "Platform/dsp/Blas.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/TdtDecoderState.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

[[noreturn]] void fail(std::string detail) { throw ASRError::processingFailed(std::move(detail)); }

// Guards the narrowing to `int` that the BLAS call and the stride checks need.
bool fitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Error messages show the data type as its raw numeric value.
std::string typeText(MLMultiArrayDataType type) { return std::to_string(platform::rawValue(type)); }

std::string joinDims(const std::vector<int64_t>& shape, const char* separator) {
    std::string out;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) out += separator;
        out += std::to_string(shape[i]);
    }
    return out;
}

std::shared_ptr<MLMultiArray> outputArray(const platform::MLFeatureProvider& output, const std::string& key) {
    auto value = output.featureValue(key);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// Reads only the first stored element. `runJointPrepared` has already checked that each output
// holds exactly one.
int64_t firstInt32(const MLMultiArray& array, const std::string& key) {
    if (array.dataType() != MLMultiArrayDataType::int32) {
        fail("Expected Int32 for " + key + ", got " + typeText(array.dataType()));
    }
    return array.data<int32_t>()[0];
}

float firstFloat32(const MLMultiArray& array, const std::string& key) {
    if (array.dataType() != MLMultiArrayDataType::float32) {
        fail("Expected Float32 for " + key + ", got " + typeText(array.dataType()));
    }
    return array.data<float>()[0];
}

}  // namespace

// When n ≤ 0 nothing is copied. When both strides are 1, the copy uses memmove, which tolerates
// overlap, and it is skipped when source and destination are the same. Positive strides within int
// range go to BLAS scopy, for example n = 640, source stride 1 and destination stride 4. Any other
// case uses the explicit loop.
void stridedCopy(int64_t n, const float* source, int64_t sourceStride, float* destination, int64_t destinationStride) {
    if (n <= 0) return;
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    if (sourceStride > 0 && destinationStride > 0 && fitsInt32(n)) {
        platform::dsp::blas::scopy(static_cast<int>(n), source, static_cast<int>(sourceStride), destination,
                                   static_cast<int>(destinationStride));
        return;
    }
    // BLAS counts a negative increment from the far end of the vector; here element j is always base + j × stride.
    for (int64_t j = 0; j < n; ++j) destination[j * destinationStride] = source[j * sourceStride];
}

// The layout is chosen by which axis equals the expected hidden size. Axis 1 is tested first, so a
// shape whose axes 1 and 2 both match is read as [1, H, T].
EncoderFrameView::EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, int64_t validLength,
                                   int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(std::move(encoderOutput)) {
    const auto& shape = array->shape();
    if (shape.size() != 3) fail("Invalid encoder output shape: " + platform::formatShape(shape));
    if (shape[0] != 1) fail("Unsupported batch dimension: " + std::to_string(shape[0]));
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        fail("Encoder hidden size mismatch: " + platform::formatShape(shape) + ", expected " +
             std::to_string(expectedHiddenSize));
    }
    // Frames past `validLength` are ignored. For example, time length 188 with validLength 200
    // gives count 188, and a validLength of 0 or less fails.
    count = std::min(shape[static_cast<size_t>(timeAxis)], validLength);
    if (count < 1) fail("Encoder output has no frames");
    if (array->dataType() != MLMultiArrayDataType::float32) {
        fail("Unsupported encoder output type: " + typeText(array->dataType()));
    }
    // Strides come from the array itself, so non-contiguous layouts are read in place without a
    // copy.
    timeStride = array->strides()[static_cast<size_t>(timeAxis)];
    hiddenStride = array->strides()[static_cast<size_t>(hiddenAxis)];
    timeBaseOffset = 0;
    basePointer = static_cast<const float*>(array->dataPointer());
}

// Element j of frame i is read at basePointer + i × timeStride + j × hiddenStride. A hidden stride
// of 0 is rejected because it would copy the same value into every slot.
void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
    if (index < 0 || index >= count) fail("Encoder frame index out of range: " + std::to_string(index));
    if (hiddenStride == 0) fail("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) fail("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) fail("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) fail("Destination stride exceeds supported range");
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    stridedCopy(hiddenSize, source, hiddenStride, destination, destinationStride);
}

// Holds shared pointers, so writes into these two arrays between predictions reach the next
// prediction without rebuilding the provider.
ReusableJointInputProvider::ReusableJointInputProvider(std::shared_ptr<MLMultiArray> encoderStep,
                                                       std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"decoder_step", "encoder_step"}; }

// Only "encoder_step" and "decoder_step" are served; any other name gets no value.
std::optional<platform::MLFeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return platform::MLFeatureValue(encoderStep);
    if (name == "decoder_step") return platform::MLFeatureValue(decoderStep);
    return std::nullopt;
}

// Accepts [1, 1, 640] or [1, 640, 1], with axis 2 tested first, and the non-hidden axis must be 1.
// The 640 values are copied through both arrays' strides into `destination`, which is allocated
// when null.
std::shared_ptr<MLMultiArray> TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                                             std::shared_ptr<MLMultiArray> destination) {
    constexpr int64_t width = TdtDecoderState::predictionNetworkWidth;
    const auto& shape = projection.shape();
    if (shape.size() != 3) fail("Invalid decoder projection rank: " + platform::formatShape(shape));
    if (shape[0] != 1) fail("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32) {
        fail("Unsupported decoder projection type: " + typeText(projection.dataType()));
    }
    size_t hiddenAxis;
    if (shape[2] == width) {
        hiddenAxis = 2;
    } else if (shape[1] == width) {
        hiddenAxis = 1;
    } else {
        fail("Decoder projection hidden size mismatch: " + platform::formatShape(shape));
    }
    size_t otherAxis = hiddenAxis == 2 ? 1 : 2;
    if (shape[otherAxis] != 1) fail("Decoder projection time axis must be 1: " + platform::formatShape(shape));

    // A destination that is passed in is reused, not reallocated. One with the wrong type or shape
    // is an error rather than being silently replaced.
    if (destination) {
        if (destination->dataType() != MLMultiArrayDataType::float32 ||
            destination->shape() != std::vector<int64_t>{1, width, 1}) {
            fail("Prepared decoder step shape mismatch: " + joinDims(destination->shape(), "x"));
        }
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, width, 1}, MLMultiArrayDataType::float32, true);
    }
    // Axis 1 is the hidden axis of the [1, 640, 1] destination.
    int64_t destinationStride = destination->strides()[1];
    int64_t sourceStride = projection.strides()[hiddenAxis];
    if (!fitsInt32(destinationStride)) fail("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) fail("Decoder projection stride exceeds supported range");
    stridedCopy(width, static_cast<const float*>(projection.dataPointer()), sourceStride,
                static_cast<float*>(destination->dataPointer()), destinationStride);
    return destination;
}

TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                                     const platform::MLModel& model, float* encoderDestPtr,
                                                     int64_t encoderDestStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const std::shared_ptr<MLMultiArray>& tokenIdBacking,
                                                     const std::shared_ptr<MLMultiArray>& tokenProbBacking,
                                                     const std::shared_ptr<MLMultiArray>& durationBacking,
                                                     bool needsTopK) {
    // The frame is copied before `prediction`, so that when `encoderDestPtr` points into the
    // provider's encoder_step array, the model sees this frame.
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);

    // `predictionOptions` is a member that is cleared on every call, so a backing from an earlier
    // call is never reused when a null one is passed. This shared mutable state also limits the
    // object to one call at a time.
    predictionOptions.outputBackings.clear();
    if (tokenIdBacking) predictionOptions.outputBackings["token_id"] = tokenIdBacking;
    if (tokenProbBacking) predictionOptions.outputBackings["token_prob"] = tokenProbBacking;
    if (durationBacking) predictionOptions.outputBackings["duration"] = durationBacking;
    auto output = model.prediction(inputProvider, predictionOptions);

    auto tokenId = outputArray(*output, "token_id");
    if (!tokenId) fail("Joint decision output missing token_id");
    auto tokenProb = outputArray(*output, "token_prob");
    if (!tokenProb) fail("Joint decision output missing token_prob");
    auto duration = outputArray(*output, "duration");
    if (!duration) fail("Joint decision output missing duration");
    // Each decision output must hold exactly one element, whatever its shape.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
        fail("Joint decision returned unexpected tensor shapes");
    }

    TdtJointDecision decision;
    decision.token = firstInt32(*tokenId, "token_id");
    decision.probability = firstFloat32(*tokenProb, "token_prob");
    decision.durationBin = firstInt32(*duration, "duration");

    // Top-K outputs are read only when requested. Both may be absent, but one without the other,
    // or lengths that differ, is an error.
    if (needsTopK) {
        auto ids = extractInt32Array(*output, "top_k_ids");
        auto logits = extractFloat32Array(*output, "top_k_logits");
        if (ids.has_value() != logits.has_value()) {
            fail("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        if (ids && ids->size() != logits->size()) {
            fail("Joint decision top-K length mismatch: " + std::to_string(ids->size()) + " vs " +
                 std::to_string(logits->size()));
        }
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

// Reads through `offset(i)`, so strided arrays come out in logical element order. A missing key
// gives nullopt, and a wrong type throws.
std::optional<std::vector<int64_t>> TdtModelInference::extractInt32Array(const platform::MLFeatureProvider& output,
                                                                         const std::string& key) {
    auto array = outputArray(output, key);
    if (!array) return std::nullopt;
    if (array->dataType() != MLMultiArrayDataType::int32) {
        fail("Expected Int32 for " + key + ", got " + typeText(array->dataType()));
    }
    const int32_t* data = array->data<int32_t>();
    std::vector<int64_t> out(static_cast<size_t>(array->count()));
    for (int64_t i = 0; i < array->count(); ++i) out[static_cast<size_t>(i)] = data[array->offset(i)];
    return out;
}

// Follows the same rules as the int32 version for float32 outputs.
std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const platform::MLFeatureProvider& output,
                                                                         const std::string& key) {
    auto array = outputArray(output, key);
    if (!array) return std::nullopt;
    if (array->dataType() != MLMultiArrayDataType::float32) {
        fail("Expected Float32 for " + key + ", got " + typeText(array->dataType()));
    }
    const float* data = array->data<float>();
    std::vector<float> out(static_cast<size_t>(array->count()));
    for (int64_t i = 0; i < array->count(); ++i) out[static_cast<size_t>(i)] = data[array->offset(i)];
    return out;
}

}  // namespace sonavex
