/*
 * Implements the input record and the model wrapper. The record answers the runtime's name lookups
 * with its own arrays, loadInputs fills the feature and mask arrays in place, and predict runs one
 * prediction and copies out the valid rows of probs. The state outputs are bound to the tensors
 * that feed the state inputs, so replacing the state must go through setState for those bindings
 * to follow.
 */
#include "Sonavex/diarization/streaming/LSEENDModel.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ml/ModelDescription.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

const std::set<std::string>& inputNames() {
    static const std::set<std::string> names = {"features", "enc_kv",     "enc_scale", "enc_conv_cache",
                                                "cnn_window", "dec_kv",   "dec_scale", "valid_mask"};
    return names;
}

// Contiguous float32 arrays take a direct memcpy and any other layout or type goes through assign;
// callers check the element count first.
void copyInto(MLMultiArray& array, std::span<const float> values) {
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
    } else {
        array.assign(values);
    }
}

}  // namespace

// state_ is declared first, so a given state is adopted before the three arrays are allocated, and
// the backings are bound only once all of them exist.
LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)),
      melFeatures_(MLMultiArray::make({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::make({metadata.chunkSize}, MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::float32, false)) {
    refreshOutputBackings();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    refreshOutputBackings();
}

// The backings refer to the current tensors, so setState rebuilds them; resetState zeroes in place
// and needs no rebuild.
void LSEENDInput::refreshOutputBackings() {
    predictionOptions_.outputBackings = {
        {"probs", outputProbs_},
        {"enc_kv_new", state_.encRetKv},
        {"enc_scale_new", state_.encRetScale},
        {"enc_conv_cache_new", state_.encConvCache},
        {"cnn_window_new", state_.cnnWindow},
        {"dec_kv_new", state_.decRetKv},
        {"dec_scale_new", state_.decRetScale},
    };
}

void LSEENDInput::resetState() { state_.reset(); }

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<int64_t> warmupFrames) {
    const auto maskCount = static_cast<int64_t>(decoderMask.size());
    if (maskCount != decoderMask_->count()) throw LSEENDError::inputSizeMismatch(maskCount, decoderMask_->count());
    copyInto(*decoderMask_, decoderMask);
    const auto featureCount = static_cast<int64_t>(melFeatures.size());
    if (featureCount != melFeatures_->count()) {
        throw LSEENDError::inputSizeMismatch(featureCount, melFeatures_->count());
    }
    copyInto(*melFeatures_, melFeatures);
    warmupFrames_ = warmupFrames ? *warmupFrames
                                 : static_cast<int64_t>(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

std::set<std::string> LSEENDInput::featureNames() const { return inputNames(); }

std::optional<platform::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return platform::MLFeatureValue(melFeatures_);
    if (name == "enc_kv") return platform::MLFeatureValue(state_.encRetKv);
    if (name == "enc_scale") return platform::MLFeatureValue(state_.encRetScale);
    if (name == "enc_conv_cache") return platform::MLFeatureValue(state_.encConvCache);
    if (name == "cnn_window") return platform::MLFeatureValue(state_.cnnWindow);
    if (name == "dec_kv") return platform::MLFeatureValue(state_.decRetKv);
    if (name == "dec_scale") return platform::MLFeatureValue(state_.decRetScale);
    if (name == "valid_mask") return platform::MLFeatureValue(decoderMask_);
    // Names outside inputNames get no value.
    return std::nullopt;
}

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, platform::MLComputeUnits computeUnits) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    model_ = platform::MLModel::load(modelURL, configuration);
    const auto& creatorDefined = model_->modelDescription().metadata.creatorDefined;
    // A missing creator-defined map and a map without config are both refused.
    if (!creatorDefined || !creatorDefined->contains("config")) {
        throw LSEENDError::initializationFailed("No `config` found in model metadata");
    }
    metadata_ = LSEENDMetadata::fromJson(creatorDefined->at("config"));
    metadata_.validate();
}

LSEENDModel::~LSEENDModel() = default;

std::vector<float> LSEENDModel::predict(LSEENDInput& input) {
    // The lock serialises predictions on this model; the input record itself is not locked.
    std::lock_guard guard(lock_);
    model_->prediction(input, input.predictionOptions());
    // A negative warm-up count (set by a caller) drops nothing rather than reading before the array.
    const int64_t warmup = std::max<int64_t>(0, input.warmupFrames());
    // With chunkSize 10 and warmup 2, valid is 8 and rows 2 through 9 are copied.
    const int64_t valid = metadata_.chunkSize - warmup;
    const int64_t speakers = metadata_.maxSpeakers;
    if (valid < 1 || speakers < 1) return {};
    const auto& probs = *input.outputProbs();
    const auto& strides = probs.strides();
    if (strides.empty() || strides.back() != 1) {
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. The model produced strides: " +
                                           platform::formatShape(strides) + ".");
    }
    // Rows sit frameStride floats apart, which can differ from maxSpeakers in an aligned layout; a
    // one-entry strides list falls back to maxSpeakers.
    const int64_t frameStride = strides.size() > 1 ? strides[1] : speakers;
    const float* data = probs.data<float>();
    std::vector<float> result(static_cast<size_t>(valid * speakers));
    for (int64_t r = 0; r < valid; ++r) {
        // Copying maxSpeakers floats per row packs the result frame-major without the stride gaps.
        std::memcpy(result.data() + r * speakers, data + (warmup + r) * frameStride,
                    static_cast<size_t>(speakers) * sizeof(float));
    }
    return result;
}

}  // namespace sonavex
