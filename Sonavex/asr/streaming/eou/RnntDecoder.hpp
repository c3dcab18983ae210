#pragma once
// The greedy transducer decoder of the end-of-utterance recognizer. It walks the frames of one encoder output, asks
// the prediction and joint networks (or one fused model doing both) for up to two symbols per frame, and stops at
// the model's end-of-utterance token. The recurrent state and the last emitted token carry over from call to call,
// so one decoder belongs to one audio stream. Not safe for concurrent use: its owner calls it one chunk at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

// What one call emitted: the tokens, the encoder frame of each (counted from the first frame of the output passed
// in), and whether decoding stopped at the end-of-utterance token.
struct DecodeResult {
    std::vector<int64_t> tokenIds;
    std::vector<int64_t> tokenFrames;
    bool eouDetected = false;
    bool operator==(const DecodeResult&) const = default;
};

class RnntDecoderError : public Error {
public:
    enum class Kind { missingOutput };
    // A model output that is missing, not an array, or empty where a value must be read.
    static RnntDecoderError missingOutput(std::string name);
    Kind kind() const { return Kind::missingOutput; }
    const std::string& outputName() const { return name_; }

private:
    explicit RnntDecoderError(std::string name);
    std::string name_;
};

class RnntDecoder {
public:
    static constexpr int32_t blankId = 1026;
    static constexpr int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int64_t hiddenSize = 640;
    static constexpr int64_t layers = 1;

    // The prediction network, the joint network that picks the token, and optionally the fused model. Starts from
    // zero states with the blank as last token.
    RnntDecoder(std::shared_ptr<platform::MLModel> decoderModel, std::shared_ptr<platform::MLModel> jointModel,
                std::shared_ptr<platform::MLModel> fusedModel = nullptr);

    // Zero states and the blank as last token.
    void resetState();

    // Decodes frames [skipFrames, min(T, validOutLen)) of an encoder output laid out [batch, hidden, time].
    // `timeOffset` is not used: frames always count from the start of `encoderOutput`. Throws
    // RnntDecoderError::missingOutput, ASRError::processingFailed for an encoder output that is not rank 3 or a
    // token that is no integer, or the runtime's prediction error. States changed for tokens emitted before a
    // failure stay changed.
    DecodeResult decodeWithEOU(const platform::MLMultiArray& encoderOutput, int64_t timeOffset = 0,
                               int64_t skipFrames = 0, std::optional<int64_t> validOutLen = std::nullopt);

    bool hasFusedModel() const { return fusedModel_ != nullptr; }
    int32_t lastToken() const { return lastToken_; }
    const std::shared_ptr<platform::MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<platform::MLMultiArray>& cState() const { return cState_; }

private:
    struct StepResult {
        int32_t token = 0;
        std::shared_ptr<platform::MLMultiArray> h;
        std::shared_ptr<platform::MLMultiArray> c;
    };

    static std::shared_ptr<platform::MLMultiArray> makeZeroState(int64_t layers, int64_t hiddenSize);
    static std::shared_ptr<platform::MLMultiArray> extractEncoderStep(const platform::MLMultiArray& encoder,
                                                                      int64_t timeIndex, int64_t hiddenDim);
    StepResult runFusedStep(const platform::MLModel& fused, const std::shared_ptr<platform::MLMultiArray>& encoderStep);
    StepResult runReferenceStep(const std::shared_ptr<platform::MLMultiArray>& encoderStep);
    std::shared_ptr<platform::MLFeatureProvider> prepareDecoderInput(int32_t lastToken) const;
    static std::shared_ptr<platform::MLMultiArray> sliceDecoderStep(const std::shared_ptr<platform::MLMultiArray>& out);

    std::shared_ptr<platform::MLModel> decoderModel_;
    std::shared_ptr<platform::MLModel> jointModel_;
    std::shared_ptr<platform::MLModel> fusedModel_;
    std::shared_ptr<platform::MLMultiArray> hState_;
    std::shared_ptr<platform::MLMultiArray> cState_;
    int32_t lastToken_ = blankId;
};

}  // namespace sonavex
