#pragma once
// One compiled LS-EEND model and its input record.
//
// The input record presents the chunk's features, its validity mask and the six recurrent state tensors under the
// model's input names, and binds the model's outputs to preallocated arrays: "probs" to `outputProbs`, and each
// "<state>_new" output to the very tensor that feeds input "<state>". After a prediction the record therefore already
// holds the state for the next chunk; nothing is copied between calls.
//
// Inputs: "features" [1, melFrames, nMels], "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv",
// "dec_scale" (LSEENDState's shapes), "valid_mask" [chunkSize]; outputs "probs" [1, chunkSize, maxSpeakers] and the
// six "_new" state outputs. The creator-defined metadata entry "config" holds the description as JSON text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Sonavex/diarization/streaming/LSEENDTypes.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/hub/names/DiarizationNames.hpp"

namespace sonavex {

class LSEENDInput final : public platform::MLFeatureProvider {
public:
    // Without a state a fresh all-zero one is made. Allocation errors are passed on.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // Adopts the record's tensors and re-points the output backings at them.
    void setState(LSEENDState state);

    int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(int64_t frames) { warmupFrames_ = frames; }

    const std::shared_ptr<platform::MLMultiArray>& melFeatures() const { return melFeatures_; }
    const std::shared_ptr<platform::MLMultiArray>& decoderMask() const { return decoderMask_; }
    const std::shared_ptr<platform::MLMultiArray>& outputProbs() const { return outputProbs_; }
    const platform::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    // Every element of the six state tensors to 0, in place.
    void resetState();
    // Copies the mask, then the features (each must match its array's element count, else invalidInputSize; the mask
    // is already copied when the features are refused). Without an explicit warm-up count, the mask's zero entries.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<int64_t> warmupFrames = std::nullopt);

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    void refreshOutputBackings();

    LSEENDState state_;
    std::shared_ptr<platform::MLMultiArray> melFeatures_;
    std::shared_ptr<platform::MLMultiArray> decoderMask_;
    std::shared_ptr<platform::MLMultiArray> outputProbs_;
    platform::MLPredictionOptions predictionOptions_;
    int64_t warmupFrames_ = 0;
};

class LSEENDModel {
public:
    // Loads the compiled bundle and reads its description: a missing "config" entry is initializationFailed ("No
    // `config` found in model metadata"), unreadable JSON the reader's error, a description the stack cannot run
    // initializationFailed. Runtime load errors are passed on.
    LSEENDModel(const std::filesystem::path& modelURL, platform::MLComputeUnits computeUnits);
    virtual ~LSEENDModel();
    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    // One prediction under the model's lock; returns (chunkSize - warmupFrames) frames x maxSpeakers probabilities,
    // frame-major, empty when no frame is left. The state tensors of the input advance in place.
    virtual std::vector<float> predict(LSEENDInput& input);

    // Finds the variant's bundle for the step in the model cache (base: `cacheDirectory`, else the toolkit's models
    // folder), downloading the bundle's folder of the repository when it is absent, then loads it. No purge and no
    // second attempt.
    // `progressHandler` is accepted and not called.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuOnly,
        const DownloadProgressHandler& progressHandler = {});

    const LSEENDMetadata& metadata() const { return metadata_; }
    const std::shared_ptr<platform::MLModel>& model() const { return model_; }

private:
    LSEENDMetadata metadata_;
    std::shared_ptr<platform::MLModel> model_;
    std::mutex lock_;
};

}  // namespace sonavex
