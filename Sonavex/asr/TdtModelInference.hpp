#pragma once
// One joint-network step of the TDT decoder, made cheap and validated: a strided view over the encoder output that
// copies one frame into the joint's input, the copy of the prediction-network projection into the joint's other
// input, the joint's reusable input provider, and one joint evaluation into preallocated outputs.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex {

// A view of the encoder output frames, [1, H, T] (hidden-major) or [1, T, H] (frame-major), any strides.
class EncoderFrameView {
public:
    // Throws ASRError::processingFailed for a shape that is not [1, H, T] or [1, T, H] with H = expectedHiddenSize,
    // no frames, or data that is not float32.
    EncoderFrameView(std::shared_ptr<platform::MLMultiArray> encoderOutput, int64_t validLength,
                     int64_t expectedHiddenSize);

    // Copies the H values of frame `index` into `destination`, consecutive values `destinationStride` apart.
    void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

    int64_t hiddenSize = 0;
    int64_t count = 0;  // usable frames
    std::shared_ptr<platform::MLMultiArray> array;
    int64_t timeAxis = 0;
    int64_t hiddenAxis = 0;
    int64_t timeStride = 0;
    int64_t hiddenStride = 0;
    // Element offset of frame 0 from `basePointer`. The runtime's data pointer addresses element 0 whatever the
    // signs of the strides, so this is 0.
    int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;
};

// The joint network's input provider over two reusable arrays.
class ReusableJointInputProvider final : public platform::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<platform::MLMultiArray> encoderStep,
                               std::shared_ptr<platform::MLMultiArray> decoderStep);

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

    const std::shared_ptr<platform::MLMultiArray> encoderStep;
    const std::shared_ptr<platform::MLMultiArray> decoderStep;
};

struct TdtJointDecision {
    int64_t token = 0;
    float probability = 0;
    int64_t durationBin = 0;
    std::optional<std::vector<int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

struct TdtModelInference {
    // Shared by every model call of one decoder; its output backings are set before each prediction.
    platform::MLPredictionOptions predictionOptions;

    // Copies a [1, 1, 640] or [1, 640, 1] float32 projection into `destination` (float32, exactly [1, 640, 1]),
    // or into a new zeroed aligned [1, 640, 1] array when none is given; returns the destination.
    static std::shared_ptr<platform::MLMultiArray> normalizeDecoderProjection(
        const platform::MLMultiArray& projection, std::shared_ptr<platform::MLMultiArray> destination = nullptr);

    // One joint evaluation on frame `timeIndex`: the frame is copied into the encoder-step array the provider exposes
    // (the decoder-step array must already hold the current projection), the three decision outputs land in the
    // given one-element backings, and the top-K outputs are read when `needsTopK`.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                      const platform::MLModel& model, float* encoderDestPtr, int64_t encoderDestStride,
                                      const ReusableJointInputProvider& inputProvider,
                                      const std::shared_ptr<platform::MLMultiArray>& tokenIdBacking,
                                      const std::shared_ptr<platform::MLMultiArray>& tokenProbBacking,
                                      const std::shared_ptr<platform::MLMultiArray>& durationBacking,
                                      bool needsTopK);

    // An int32 output widened (absent when missing or not an array; "Expected Int32 for <key>, got <raw type>" for
    // another data type). Elements are read in logical order through the array's strides.
    static std::optional<std::vector<int64_t>> extractInt32Array(const platform::MLFeatureProvider& output,
                                                                 const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const platform::MLFeatureProvider& output,
                                                                 const std::string& key);
};

// Copies n floats between strided buffers (element j at base + j × stride, strides of any sign).
void stridedCopy(int64_t n, const float* source, int64_t sourceStride, float* destination, int64_t destinationStride);

}  // namespace sonavex
