#pragma once
// Per-component compute units, and the model store: the thread-safe owner of one language pack's models (for one
// precision and placement), their discovered feature names, the pack's constants and the voices loaded so far.
//
// Locking: `fieldsMutex_` guards the fields and is never held across a download or a load; `loadMutex_` serialises
// loads, so callers that overlap share one load and find the store filled. A load stores everything at once, and
// only after every step has succeeded: a failed load leaves the store empty, so the next call tries again.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/names/PocketTtsModelOptions.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstants.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"
#include "Sonavex/tts/pocket/PocketTtsKeys.hpp"
#include "Sonavex/tts/pocket/PocketTtsVoiceCloner.hpp"

namespace sonavex {

using MLComputeUnits = platform::MLComputeUnits;

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown(<raw>)".
std::string pocketTtsLabel(MLComputeUnits units);

struct PocketTtsComputeUnits {
    std::optional<MLComputeUnits> conditioner;
    std::optional<MLComputeUnits> flowLM;  // also the state model of `aneState`
    std::optional<MLComputeUnits> flowDecoder;
    std::optional<MLComputeUnits> mimiDecoder;
    std::optional<MLComputeUnits> mimiEncoder;

    bool operator==(const PocketTtsComputeUnits&) const = default;

    static PocketTtsComputeUnits defaults() { return {}; }
    static PocketTtsComputeUnits avoidNeuralEngine();
    static PocketTtsComputeUnits uniform(MLComputeUnits units);

    struct Resolved {
        MLComputeUnits conditioner;
        MLComputeUnits flowLM;
        MLComputeUnits flowDecoder;
        MLComputeUnits mimiDecoder;
        bool operator==(const Resolved&) const = default;
    };
    // A set field wins; an absent one takes the placement's default.
    Resolved resolved(PocketTtsModelPlacement placement) const;
};

// The two functions of the `aneState` multifunction model.
struct PocketTtsStateModels {
    std::shared_ptr<platform::MLModel> prefill;
    std::shared_ptr<platform::MLModel> generate;
};

class PocketTtsModelStore {
public:
    using ModelPtr = std::shared_ptr<platform::MLModel>;

    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits = PocketTtsComputeUnits::defaults());
    PocketTtsModelStore(const PocketTtsModelStore&) = delete;
    PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

    // Downloads what is missing and loads everything, once. Throws the downloader's, the runtime's, the discovery
    // and the constants loader's errors; PocketTTSError::processingFailed for `aneState` below platform level 15.
    void loadIfNeeded();

    PocketTtsStateModels stateModels() const;
    ModelPtr condStep() const;
    ModelPtr condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    ModelPtr flowlmStep() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    ModelPtr flowDecoder() const;
    ModelPtr mimiDecoder() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    // Shared and immutable: copying the pointer is copying the bundle.
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    std::filesystem::path repoDir() const;
    // A voice by name, fetched through the downloader once and cached for the store's life.
    PocketTtsVoiceData voiceData(const std::string& voice);

    // Voice cloning. The encoder is loaded once (the pack's own for packs other than English when the downloader finds
    // it, else the shared one); cloning never loads it.
    void loadMimiEncoderIfNeeded();
    ModelPtr mimiEncoder() const;
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& recording);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> loadSpeakerProjection();

    // Floats of a raw little-endian float file of exactly 4 x expectedCount bytes; nothing otherwise.
    static std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& file, int64_t expectedCount);

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const { return computeUnits_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    // Everything one load produces, stored in one step.
    struct Loaded {
        ModelPtr condModel, flowlmStepModel, flowDecoderModel, mimiDecoderModel;
        std::optional<PocketTtsStateModels> stateModels;
        std::optional<PocketTtsLayerKeys> condLayerKeys, flowlmLayerKeys;
        std::optional<PocketTtsMimiKeys> mimiKeys;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
    };
    bool isLoaded() const;
    bool usesPackLocalEncoder() const;
    Loaded loadStatelessModels(const std::filesystem::path& languageRoot) const;
    Loaded loadStatePipeline(const std::filesystem::path& languageRoot) const;

    const AppLogger logger_{"com.sonavex.tts", "PocketTtsModelStore"};
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    const PocketTtsComputeUnits computeUnits_;

    std::mutex loadMutex_;
    std::mutex encoderLoadMutex_;
    ModelPtr mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
    mutable std::mutex fieldsMutex_;
    ModelPtr condStepModel_, condPrefillModel_, flowlmStepModel_, flowDecoderModel_, mimiDecoderModel_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_, condPrefillLayerKeys_, flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
};

}  // namespace sonavex
