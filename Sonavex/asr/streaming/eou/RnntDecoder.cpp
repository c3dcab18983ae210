/*
 * Runs greedy transducer decoding over encoder frames. decodeWithEOU cuts one hidden-sized column
 * per frame. It then either feeds the last token and recurrent state to the prediction network and
 * that network's output to the joint network, or hands all of them to the fused model in one call.
 * The token read back decides whether to emit it, move to the next frame or stop. hState_, cState_
 * and lastToken_ advance only when a real token is emitted, and resetState returns them to their
 * starting values.
 */
#include "Sonavex/asr/streaming/eou/RnntDecoder.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "Platform/ml/Feature.hpp"
#include "Sonavex/asr/ASRError.hpp"

namespace sonavex {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

RnntDecoderError::RnntDecoderError(std::string name)
    : Error("RNNT decoder missing expected output: " + name, "Sonavex.RnntDecoderError", 0), name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(std::string name) { return RnntDecoderError(std::move(name)); }

namespace {

std::shared_ptr<MLMultiArray> requireArray(const MLFeatureProvider& output, const std::string& name) {
    auto value = output.featureValue(name);
    // Throws when the feature is absent or is not a multi-array.
    if (!value || !value->multiArrayValue()) throw RnntDecoderError::missingOutput(name);
    return value->multiArrayValue();
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<int64_t> shape, int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    // Only element 0 is set; every shape passed here, {1, 1} or {1}, holds exactly one element.
    array->set(int64_t{0}, value);
    return array;
}

// The chosen token: the first element of "token_id". An empty array has no token to read.
int32_t readToken(const MLFeatureProvider& output) {
    auto array = requireArray(output, "token_id");
    if (array->count() < 1) throw RnntDecoderError::missingOutput("token_id");
    const double value = array->get(int64_t{0});
    // Range-checked before the cast because converting a non-finite or out-of-range double to
    // int32_t is undefined behaviour.
    if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        throw ASRError::processingFailed("Decoder token is not an integer");
    }
    return static_cast<int32_t>(value);
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<platform::MLModel> decoderModel, std::shared_ptr<platform::MLModel> jointModel,
                         std::shared_ptr<platform::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
    // The constructor starts from the same state as resetState, so a fresh decoder and a reset one
    // behave alike.
    resetState();
}

// The shape is {layers, 1, hiddenSize}, which with the constants here is {1, 1, 640}.
std::shared_ptr<MLMultiArray> RnntDecoder::makeZeroState(int64_t layerCount, int64_t hidden) {
    // New arrays are zero-filled.
    return MLMultiArray::make({layerCount, 1, hidden}, MLMultiArrayDataType::float32);
}

void RnntDecoder::resetState() {
    hState_ = makeZeroState(layers, hiddenSize);
    cState_ = makeZeroState(layers, hiddenSize);
    lastToken_ = blankId;
}

std::shared_ptr<MLMultiArray> RnntDecoder::extractEncoderStep(const MLMultiArray& encoder, int64_t timeIndex,
                                                              int64_t hiddenDim) {
    // Reads batch 0 only, out[h] = encoder[0, h, t], giving a [1, H, 1] step.
    auto step = MLMultiArray::make({1, hiddenDim, 1}, MLMultiArrayDataType::float32);
    float* out = step->data<float>();
    for (int64_t h = 0; h < hiddenDim; ++h) {
        out[h] = static_cast<float>(encoder.get({0, h, timeIndex}));
    }
    return step;
}

std::shared_ptr<MLFeatureProvider> RnntDecoder::prepareDecoderInput(int32_t token) const {
    return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"targets", MLFeatureValue::fromMultiArray(int32Array({1, 1}, token))},
        {"target_length", MLFeatureValue::fromMultiArray(int32Array({1}, 1))},
        {"h_in", MLFeatureValue::fromMultiArray(hState_)},
        {"c_in", MLFeatureValue::fromMultiArray(cState_)},
    });
}

std::shared_ptr<MLMultiArray> RnntDecoder::sliceDecoderStep(const std::shared_ptr<MLMultiArray>& out) {
    const auto& shape = out->shape();
    // An output that is not rank 3 or has fewer than two time steps passes through unchanged;
    // otherwise only the last time step is kept, so [1, 640, 3] yields column 2 as [1, 640, 1].
    if (shape.size() != 3 || shape[2] < 2) return out;
    const int64_t hidden = shape[1];
    const int64_t last = shape[2] - 1;
    auto step = MLMultiArray::make({1, hidden, 1}, MLMultiArrayDataType::float32);
    float* dst = step->data<float>();
    for (int64_t h = 0; h < hidden; ++h) dst[h] = static_cast<float>(out->get({0, h, last}));
    return step;
}

RnntDecoder::StepResult RnntDecoder::runReferenceStep(const std::shared_ptr<MLMultiArray>& encoderStep) {
    const auto input = prepareDecoderInput(lastToken_);
    const auto prediction = decoderModel_->prediction(*input);
    const auto decoderOut = requireArray(*prediction, "decoder");
    const auto decoderStep = sliceDecoderStep(decoderOut);
    const MLDictionaryFeatureProvider jointInput({
        {"encoder_step", MLFeatureValue::fromMultiArray(encoderStep)},
        {"decoder_step", MLFeatureValue::fromMultiArray(decoderStep)},
    });
    const auto joint = jointModel_->prediction(jointInput);
    StepResult result;
    result.token = readToken(*joint);
    // The new states come from the prediction network's output, not the joint network's.
    result.h = requireArray(*prediction, "h_out");
    result.c = requireArray(*prediction, "c_out");
    return result;
}

RnntDecoder::StepResult RnntDecoder::runFusedStep(const platform::MLModel& fused,
                                                  const std::shared_ptr<MLMultiArray>& encoderStep) {
    const MLDictionaryFeatureProvider input({
        {"targets", MLFeatureValue::fromMultiArray(int32Array({1, 1}, lastToken_))},
        {"h_in", MLFeatureValue::fromMultiArray(hState_)},
        {"c_in", MLFeatureValue::fromMultiArray(cState_)},
        {"encoder_step", MLFeatureValue::fromMultiArray(encoderStep)},
    });
    const auto output = fused.prediction(input);
    StepResult result;
    result.token = readToken(*output);
    result.h = requireArray(*output, "h_out");
    result.c = requireArray(*output, "c_out");
    return result;
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int64_t /*timeOffset*/,
                                        int64_t skipFrames, std::optional<int64_t> validOutLen) {
    const auto& shape = encoderOutput.shape();
    // Only the rank and the batch size are checked; H and T are taken from the shape as given.
    if (shape.size() != 3 || shape[0] < 1) {
        throw ASRError::processingFailed("Encoder output must be [batch, hidden, time]");
    }
    const int64_t H = shape[1];
    const int64_t T = shape[2];
    // validOutLen can only shorten the range: with T = 4, validOutLen 2 decodes frames 0 and 1,
    // while validOutLen 9 still stops at frame 4.
    const int64_t end = validOutLen ? std::min(T, *validOutLen) : T;

    DecodeResult result;
    // A negative skipFrames starts at frame 0, and frames at or past end are never touched.
    for (int64_t t = std::max<int64_t>(skipFrames, 0); t < end; ++t) {
        const auto encoderStep = extractEncoderStep(encoderOutput, t, H);
        // At most maxSymbolsPerStep (2) tokens come from one frame; after two non-blank tokens the
        // loop moves to the next frame even without seeing a blank.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            StepResult step = fusedModel_ ? runFusedStep(*fusedModel_, encoderStep) : runReferenceStep(encoderStep);
            if (step.token == eouId) {
                result.eouDetected = true;
                // Returns at once with the tokens emitted so far; the EOU token is not recorded,
                // does not become lastToken_, and the later frames stay undecoded.
                return result;
            }
            // A blank ends this frame without touching the state, so the next frame starts from
            // the same token and states.
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            // Frame indices count from the start of encoderOutput, skipped frames included.
            result.tokenFrames.push_back(t);
            lastToken_ = step.token;
            hState_ = std::move(step.h);
            cState_ = std::move(step.c);
        }
    }
    return result;
}

}  // namespace sonavex
