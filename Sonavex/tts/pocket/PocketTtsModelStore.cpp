/*
 * Implements the model store: resolving per-component compute units, loading one language pack's
 * models once, and serving them and their discovered feature names through locked accessors.
 * loadIfNeeded runs under loadMutex_, downloads the pack, picks the stateless or the state
 * pipeline by placement, loads the constants, and publishes everything under fieldsMutex_.
 * Accessors copy a field under that lock and throw modelNotFound when it is absent. Cloning has
 * its own path: loadMimiEncoderIfNeeded chooses a pack-local or shared encoder under a separate
 * mutex. cloneVoice then adds a speaker projection read from two raw float files, but only for the
 * shared encoder.
 */
#include "Sonavex/tts/pocket/PocketTtsModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Platform/ml/ComputeUnitsName.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "Sonavex/hub/names/PocketTtsNames.hpp"
#include "Sonavex/tts/pocket/PocketTtsResourceDownloader.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;
using platform::MLModel;
using platform::MLModelConfiguration;

namespace {

// Formats the seconds elapsed since start with two decimals; 1.234 s becomes "1.23". 32 bytes
// leave room for any realistic load time.
std::string seconds(std::chrono::steady_clock::time_point start) {
    const double s = platform::secondsSince(start);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", s);
    return text;
}

// functionName stays empty except in the state pipeline. There it picks the prefill or generate
// function of the one multifunction model file.
MLModelConfiguration configuration(MLComputeUnits units, std::optional<std::string> functionName = std::nullopt) {
    MLModelConfiguration c;
    c.computeUnits = units;
    c.functionName = std::move(functionName);
    return c;
}

// Returns a reference into the optional. Each caller copies it into its return value while still
// holding fieldsMutex_.
template <class T>
const T& require(const std::optional<T>& value, const char* detail) {
    if (!value) throw PocketTTSError::modelNotFound(detail);
    return *value;
}

// The constraint admits types comparable with nullptr, such as ModelPtr. When both overloads
// apply, the optional one wins as the more specialized template.
template <class T>
const T& require(const T& pointer, const char* detail)
    requires requires { pointer == nullptr; }
{
    if (pointer == nullptr) throw PocketTTSError::modelNotFound(detail);
    return pointer;
}

}  // namespace

// When the platform has no name for the value, the raw integer is shown, e.g. "unknown(7)" for an
// unnamed value 7.
std::string pocketTtsLabel(MLComputeUnits units) {
    const std::string name = platform::computeUnitsName(units, "");
    return name.empty() ? "unknown(" + std::to_string(static_cast<int64_t>(units)) + ")" : name;
}

// Order is conditioner, flowLM, flowDecoder, mimiDecoder, mimiEncoder. No component is given a
// neural-engine setting, and the Mimi decoder runs on the CPU alone.
PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
    return {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly,
            MLComputeUnits::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(MLComputeUnits units) { return {units, units, units, units, units}; }

// Only flowLM's default depends on placement: gpu gives all, and every other placement gives
// cpuAndNeuralEngine. For example, defaults() with ane resolves to {all, cpuAndNeuralEngine, all,
// cpuOnly}. mimiEncoder is not part of Resolved; loadMimiEncoderIfNeeded supplies its default.
PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
    const MLComputeUnits flowDefault =
        placement == PocketTtsModelPlacement::gpu ? MLComputeUnits::all : MLComputeUnits::cpuAndNeuralEngine;
    return {conditioner.value_or(MLComputeUnits::all), flowLM.value_or(flowDefault),
            flowDecoder.value_or(MLComputeUnits::all), mimiDecoder.value_or(MLComputeUnits::cpuOnly)};
}

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits)
    : language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits) {}

// Either field marks a finished load: condStepModel_ is set only by the stateless path and
// stateModelsStore_ only by the state path.
bool PocketTtsModelStore::isLoaded() const {
    std::lock_guard lock(fieldsMutex_);
    return condStepModel_ != nullptr || stateModelsStore_.has_value();
}

// loadMutex_ is held for the whole download and load. A second caller blocks here, then sees
// isLoaded and returns without loading twice.
void PocketTtsModelStore::loadIfNeeded() {
    std::lock_guard load(loadMutex_);
    if (isLoaded()) return;

    const fs::path languageRoot =
        PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    {
        std::lock_guard lock(fieldsMutex_);
        // The root is stored as soon as the download succeeds, before any model loads. voiceData,
        // repoDir, isMimiEncoderAvailable and loadSpeakerProjection read it; isLoaded does not.
        languageRootDirectory_ = languageRoot;
    }
    logger_.info("Loading PocketTTS models (language=" + std::string(language_.rawValue()) +
                 ", precision=" + std::string(precisionName(precision_)) + ")...");

    Loaded loaded;
    if (placement_ == PocketTtsModelPlacement::aneState) {
        // The state pipeline needs platform level 15.0 or later; older systems fail before any
        // model is read.
        if (!platform::process::isOperatingSystemAtLeast({15, 0}))
            throw PocketTTSError::processingFailed(
                "PocketTTS \"ane-state\" placement requires a model runtime with state and multifunction models.");
        loaded = loadStatePipeline(languageRoot);
    } else {
        loaded = loadStatelessModels(languageRoot);
    }
    // Both pipelines load the pack's constants from the same root.
    loaded.constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(languageRoot));

    // Every field is published in one lock hold, so readers see either nothing or a complete load.
    // Prefill and step share one conditioner model and one set of layer keys. After a state load,
    // the stateless fields stay null and their accessors throw.
    std::lock_guard lock(fieldsMutex_);
    condStepModel_ = loaded.condModel;
    condPrefillModel_ = loaded.condModel;
    flowlmStepModel_ = loaded.flowlmStepModel;
    flowDecoderModel_ = loaded.flowDecoderModel;
    mimiDecoderModel_ = loaded.mimiDecoderModel;
    stateModelsStore_ = loaded.stateModels;
    condLayerKeys_ = loaded.condLayerKeys;
    condPrefillLayerKeys_ = loaded.condLayerKeys;
    flowlmLayerKeys_ = loaded.flowlmLayerKeys;
    mimiDecoderKeysCache_ = loaded.mimiKeys;
    constantsBundle_ = loaded.constants;
}

PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatelessModels(const fs::path& languageRoot) const {
    const auto start = std::chrono::steady_clock::now();
    const PocketTtsComputeUnits::Resolved units = computeUnits_.resolved(placement_);
    // The ane placement uses its own conditioner and step files, with layer keys built from the
    // layer count instead of read from the models.
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    const std::string condFile(ane ? Names::condPrefillAneFile : Names::condPrefillFile);
    const std::string stepFile(ane ? Names::flowlmStepAneFile : Names::flowlmStepFile(precision_));
    // Order matters: models[0..3] below are assigned by position in this list.
    const std::vector<std::pair<std::string, MLModelConfiguration>> files{
        {condFile, configuration(units.conditioner)},
        {stepFile, configuration(units.flowLM)},
        {std::string(Names::flowDecoderFusedFile), configuration(units.flowDecoder)},
        {std::string(Names::mimiDecoderFile), configuration(units.mimiDecoder)},
    };
    std::vector<ModelPtr> models;
    for (const auto& [name, config] : files) {
        models.push_back(MLModel::load(languageRoot / name, config));
        logger_.info("Loaded " + name + " (computeUnits=" + pocketTtsLabel(config.computeUnits) + ")");
    }
    Loaded loaded;
    loaded.condModel = models[0];
    loaded.flowlmStepModel = models[1];
    loaded.flowDecoderModel = models[2];
    loaded.mimiDecoderModel = models[3];

    const int64_t layers = language_.transformerLayers();
    using Kind = PocketTtsLayerKeys::ModelKind;
    if (ane) {
        loaded.condLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioner);
        loaded.flowlmLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
    } else {
        // Other placements read the per-layer feature names from each loaded model's description,
        // for the language's transformer layer count.
        loaded.condLayerKeys = PocketTtsLayerKeys::discover(*loaded.condModel, Kind::conditioner, layers,
                                                            std::string(Names::condPrefill));
        loaded.flowlmLayerKeys = PocketTtsLayerKeys::discover(*loaded.flowlmStepModel, Kind::flowLM, layers,
                                                              std::string(Names::flowlmStep));
    }
    loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
    logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
    return loaded;
}

PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatePipeline(const fs::path& languageRoot) const {
    const auto start = std::chrono::steady_clock::now();
    // Uses the flowLM setting with its own cpuAndNeuralEngine default rather than resolved(), and
    // ignores the conditioner and flow-decoder settings.
    const MLComputeUnits units = computeUnits_.flowLM.value_or(MLComputeUnits::cpuAndNeuralEngine);
    const fs::path stateFile = languageRoot / Names::pocketStateFile;
    Loaded loaded;
    // The same file is loaded twice, once per function, giving two independent model handles.
    loaded.stateModels = PocketTtsStateModels{
        MLModel::load(stateFile, configuration(units, std::string(Names::StateFunction::prefill))),
        MLModel::load(stateFile, configuration(units, std::string(Names::StateFunction::generate)))};
    logger_.info("Loaded " + std::string(Names::pocketStateFile) + " (functions: prefill, generate; computeUnits=" +
                 pocketTtsLabel(units) + ")");
    // The Mimi decoder is the only stateless model this path loads; its keys are still discovered
    // from it.
    const MLComputeUnits mimiUnits = computeUnits_.mimiDecoder.value_or(MLComputeUnits::cpuOnly);
    loaded.mimiDecoderModel = MLModel::load(languageRoot / Names::mimiDecoderFile, configuration(mimiUnits));
    loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
    logger_.info("Loaded " + std::string(Names::mimiDecoderFile) + " (computeUnits=" + pocketTtsLabel(mimiUnits) + ")");
    logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
    return loaded;
}

PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(fieldsMutex_);
    return require(stateModelsStore_, "PocketTTS state models not loaded");
}
PocketTtsModelStore::ModelPtr PocketTtsModelStore::condStep() const {
    std::lock_guard lock(fieldsMutex_);
    return require(condStepModel_, "PocketTTS cond_step model not loaded");
}
PocketTtsModelStore::ModelPtr PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(fieldsMutex_);
    return require(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(fieldsMutex_);
    return condPrefillModel_ != nullptr;
}
// Unlike its neighbours, this accessor returns the optional as is and never throws.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(fieldsMutex_);
    return condPrefillLayerKeys_;
}
PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(fieldsMutex_);
    return require(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}
PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(fieldsMutex_);
    return require(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}
PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(fieldsMutex_);
    return require(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}
PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(fieldsMutex_);
    return require(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}
PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(fieldsMutex_);
    return require(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(fieldsMutex_);
    return require(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(fieldsMutex_);
    return require(constantsBundle_, "PocketTTS constants not loaded");
}
fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(fieldsMutex_);
    return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

// The cache check and the root read share one lock hold; the download runs outside the lock. Two
// first calls for one name can both reach the downloader, and the later result is the one cached.
// Without a stored root this throws, so loadIfNeeded must have reached its download step.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    fs::path root;
    {
        std::lock_guard lock(fieldsMutex_);
        if (auto it = voiceCache_.find(voice); it != voiceCache_.end()) return it->second;
        root = require(languageRootDirectory_, "PocketTTS repository not loaded");
    }
    PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
    std::lock_guard lock(fieldsMutex_);
    voiceCache_[voice] = data;
    return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    // A separate mutex keeps encoder loading from waiting on, or blocking, the main model load.
    std::lock_guard load(encoderLoadMutex_);
    {
        std::lock_guard lock(fieldsMutex_);
        if (mimiEncoderModel_) return;
    }
    const auto start = std::chrono::steady_clock::now();
    // The encoder's compute units default to cpuAndGPU when unset.
    const MLModelConfiguration config = configuration(computeUnits_.mimiEncoder.value_or(MLComputeUnits::cpuAndGPU));
    ModelPtr encoder;
    bool packLocal = false;
    // Only packs other than English try a pack-local encoder. An empty result from the downloader
    // falls through to the shared one.
    if (language_ != PocketTtsLanguage::english) {
        if (auto bundle = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_)) {
            logger_.info("Loading pack-local Mimi encoder (" + std::string(language_.rawValue()) + ")...");
            encoder = MLModel::load(*bundle, config);
            packLocal = true;
        }
    }
    if (!encoder) {
        const fs::path bundle = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
        try {
            encoder = MLModel::load(bundle, config);
        } catch (...) {
            // A shared encoder that looks whole but will not load is fetched again once, when the network may be used.
            const std::exception_ptr error = std::current_exception();
            // Offline mode or a cancellation rethrows at once. Otherwise the bundle is deleted and
            // fetched again. A second load failure propagates, so there is exactly one retry.
            if (ModelHub::offlineMode() || RetryPolicy::isCancellation(error)) throw;
            logger_.warning("Shared Mimi encoder failed to load (" + describe(error) + "); downloading it again");
            platform::fs::removeAll(bundle);
            encoder = MLModel::load(PocketTtsResourceDownloader::ensureMimiEncoder(directory_), config);
        }
    }
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
    std::lock_guard lock(fieldsMutex_);
    // packLocal decides later whether cloneVoice applies a speaker projection.
    mimiEncoderModel_ = std::move(encoder);
    mimiEncoderIsPackLocal_ = packLocal;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(fieldsMutex_);
    return require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::optional<fs::path> root;
    {
        std::lock_guard lock(fieldsMutex_);
        root = languageRootDirectory_;
    }
    // Before any download has recorded a root, cloning is reported unavailable.
    if (!root) return false;
    // Complete bundles only: a cut download leaves a folder that would not load.
    if (ModelCache::incompleteFiles(*root, {std::string(Names::mimiEncoderV3File)}).empty()) return true;
    return ModelCache::incompleteFiles(root->parent_path().parent_path(), {std::string(Names::mimiEncoderFile)}).empty();
}

std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::loadSpeakerProjection() {
    std::optional<fs::path> root;
    {
        std::lock_guard lock(fieldsMutex_);
        // Only a successful load is cached; a failed attempt is retried on the next call.
        if (speakerProjectionCache_) return speakerProjectionCache_;
        root = languageRootDirectory_;
    }
    if (!root) {
        // Without a root, only 24-layer languages go on; others get no projection.
        if (language_.transformerLayers() != 24) return std::nullopt;
        // Before initialize(): a 24-layer pack needs its projection, or the same voice would differ before and after
        // loading. Take the pack where loading puts it; when its projection files are not there, refuse.
        const fs::path pack = PocketTtsResourceDownloader::repositoryDirectory(directory_) / language_.repoSubdirectory();
        if (!platform::fs::exists(pack.parent_path().parent_path() / Names::encoderRecoverPinvFile) ||
            !platform::fs::exists(pack / Names::constantsBinDir / Names::speakerProjWeightFile))
            throw PocketTTSError::processingFailed("Voice cloning for " + std::string(language_.rawValue()) +
                                                   " needs the language pack's speaker projection; call initialize() "
                                                   "first.");
        root = pack;
    }
    // 1024 x 32 = 32768 floats per file, so each file must be exactly 131072 bytes.
    constexpr int64_t count = 1024 * 32;
    auto pinv = loadFloatBin(root->parent_path().parent_path() / Names::encoderRecoverPinvFile, count);
    // The target file is read only when the inverse loaded; either failing yields no projection.
    auto target = pinv ? loadFloatBin(*root / Names::constantsBinDir / Names::speakerProjWeightFile, count) : std::nullopt;
    if (!pinv || !target) {
        // The message depends on the pack. For 24-layer packs cloning proceeds without a
        // projection. Other packs, except English, get a hint about the pack-local encoder.
        // English packs that are not 24-layer log nothing.
        if (language_.transformerLayers() == 24) {
            logger_.warning("PocketTTS speaker projection assets missing for " + std::string(language_.rawValue()) +
                            "; cloned voices use the shared encoder's conditioning unchanged.");
        } else if (language_ != PocketTtsLanguage::english) {
            logger_.warning("Live cloning for " + std::string(language_.rawValue()) +
                            " needs the pack-local mimi_encoderv3.mlmodelc of its 24-layer variant.");
        }
        return std::nullopt;
    }
    std::lock_guard lock(fieldsMutex_);
    speakerProjectionCache_ = PocketTtsVoiceCloner::SpeakerProjection{std::move(*pinv), std::move(*target)};
    return speakerProjectionCache_;
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& recording) {
    // Throws when loadMimiEncoderIfNeeded has not run; cloning never loads the encoder itself.
    ModelPtr encoder = mimiEncoder();
    // A pack-local encoder gets no projection. The shared one gets whatever loadSpeakerProjection
    // returns, which may be nothing or may throw before initialize().
    const auto projection = usesPackLocalEncoder() ? std::nullopt : loadSpeakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(recording), *encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) {
    ModelPtr encoder = mimiEncoder();
    const auto projection = usesPackLocalEncoder() ? std::nullopt : loadSpeakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection);
}

bool PocketTtsModelStore::usesPackLocalEncoder() const {
    std::lock_guard lock(fieldsMutex_);
    return mimiEncoderIsPackLocal_;
}

std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const fs::path& file, int64_t expectedCount) {
    std::optional<std::string> bytes = platform::fs::tryReadFile(file);
    if (!bytes) return std::nullopt;
    // A negative count or any size mismatch is rejected with a warning. For 32768 expected floats
    // the file must be exactly 131072 bytes.
    if (expectedCount < 0 || static_cast<uint64_t>(bytes->size()) != static_cast<uint64_t>(expectedCount) * 4) {
        // The method is static, so it logs through a local logger with the same subsystem and
        // category as the member one.
        AppLogger("com.sonavex.tts", "PocketTtsModelStore")
            .warning("PocketTTS projection file " + file.filename().string() + " has " + std::to_string(bytes->size()) +
                     " bytes, expected " + std::to_string(expectedCount * 4) + "; ignoring.");
        return std::nullopt;
    }
    // The bytes are copied as is, so they are read in the host's float byte order. The empty check
    // skips memcpy when the expected count is zero.
    std::vector<float> values(static_cast<size_t>(expectedCount));
    if (!values.empty()) std::memcpy(values.data(), bytes->data(), bytes->size());
    return values;
}

}  // namespace sonavex
