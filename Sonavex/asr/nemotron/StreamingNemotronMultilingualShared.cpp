// Shared multilingual models (one load, several engines) and the variant download with its tokenizer repair.
#include "Platform/system/Files.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using Lock = std::lock_guard<std::mutex>;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {
// Uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing.
bool itemExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A function-local static built on first use; the static and free functions here log through it,
// while a manager instance logs through its own logger_.
const AppLogger& sharedLogger() {
    static const AppLogger logger("NemotronMultilingualStreaming");
    return logger;
}

// The compiled bundle, or the package compiled to the runtime's temporary place (not kept beside it).
std::shared_ptr<platform::MLModel> loadSharedModel(const fs::path& directory, const std::string& stem,
                                                   const platform::MLModelConfiguration& configuration, bool logged) {
    // Returns the compiled bundle when it exists, otherwise compiles and loads the package,
    // otherwise null; the caller decides whether a null means a required model is missing or an
    // optional one is absent. The flag only controls the info line.
    const std::string compiled = stem + ".mlmodelc";
    const std::string package = stem + ".mlpackage";
    if (itemExists(directory / compiled)) {
        auto model = platform::MLModel::load(directory / compiled, configuration);
        if (logged) sharedLogger().info("Loaded shared " + compiled);
        return model;
    }
    if (itemExists(directory / package)) {
        auto model = platform::MLModel::load(platform::MLModel::compileModel(directory / package), configuration);
        if (logged) sharedLogger().info("Compiled + loaded shared " + package);
        return model;
    }
    return nullptr;
}

// Reads K, the number of frames one batched joint call scores, from dimension 1 of the model's
// declared encoder_proj input: a declared shape [1, 4, W] gives 4. A missing model or input, a
// non-array input, rank below 2 or a dimension under 1 give nullopt, and loadFromShared then
// leaves its K as it was.
std::optional<int64_t> batchedWindow(const std::shared_ptr<platform::MLModel>& batched) {
    if (!batched) return std::nullopt;
    const auto& inputs = batched->modelDescription().inputDescriptionsByName;
    auto it = inputs.find("encoder_proj");
    if (it == inputs.end() || !it->second.multiArrayConstraint) return std::nullopt;
    const auto& shape = it->second.multiArrayConstraint->shape;
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}
}  // namespace

// Loads every model once so several managers can adopt the same shared pointers through
// loadFromShared. The steps run in order: metadata config, the required encoder and its cache
// shapes, the optional decoder models, validation of the decode path, then the tokenizer. It
// throws when metadata.json or the encoder is missing or when no decode path exists.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, const std::optional<platform::MLModelConfiguration>& configuration) {
    // Without a caller configuration the models load for CPU and Neural Engine; the chosen base is
    // stored so adopting managers carry the same configuration.
    const platform::MLModelConfiguration base = configuration.value_or(
        MLModelConfigurationUtils::defaultConfiguration(platform::MLComputeUnits::cpuAndNeuralEngine));
    sharedLogger().info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");
    const fs::path metadata = directory / "metadata.json";
    if (!itemExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    SharedNemotronMultilingualModels shared;
    shared.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    sharedLogger().info("Loaded multilingual config: " + std::to_string(shared.config.chunkMs) +
                        "ms chunks, vocab=" + std::to_string(shared.config.vocabSize) + ", " +
                        std::to_string(shared.config.numPrompts) + " prompts");
    shared.encoder = loadSharedModel(directory, "encoder", base, false);
    if (!shared.encoder)
        throw ASRError::processingFailed("Neither encoder.mlmodelc nor encoder.mlpackage found in " +
                                         directory.string());
    // Checks the encoder's declared cache inputs against the channel and time shapes from metadata
    // before anything else is loaded.
    nemotron_arrays::requireEncoderCacheShapes(shared.encoder->modelDescription(), shared.config.cacheChannelShape,
                                               shared.config.cacheTimeShape);
    // Stateful needs both OS 15 or later and declared state descriptions; adopting managers then
    // make their own state and pass no cache_channel or cache_time arrays.
    shared.encoderIsStateful = platform::process::isOperatingSystemAtLeast({15, 0}) &&
                               !shared.encoder->modelDescription().stateDescriptionsByName.empty();
    shared.decoder = loadSharedModel(directory, "decoder", base, true);
    shared.joint = loadSharedModel(directory, "joint", base, true);
    // At most one fused decoder is loaded, by preference: the argmax variant, then the
    // no-encoder-projection variant, then plain decoder_joint. The empty branches do nothing
    // because the assignment inside each condition does the work and stops the search at the first
    // file found.
    if ((shared.decoderJointArgmax = loadSharedModel(directory, "decoder_joint_argmax", base, false))) {
    } else if ((shared.decoderJointNoEncProj = loadSharedModel(directory, "decoder_joint_noencproj", base, false))) {
    } else {
        shared.decoderJoint = loadSharedModel(directory, "decoder_joint", base, false);
    }
    // The batched joint's compute units can differ from the others, as computeUnitOverride picks
    // them from SONAVEX_JOINT_BATCHED_CU.
    shared.jointNoEncProjBatched = loadSharedModel(
        directory, "joint_noencproj_batched", computeUnitOverride("SONAVEX_JOINT_BATCHED_CU", base, sharedLogger()),
        false);
    // A decode path is any one fused model, or the bare decoder and joint together; one of the
    // pair alone does not count.
    const bool fused = shared.decoderJoint || shared.decoderJointArgmax || shared.decoderJointNoEncProj;
    const bool bare = shared.decoder && shared.joint;
    if (!fused && !bare)
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    // The speculative path feeds the bare decoder's output to the batched joint, so the batched
    // asset is rejected unless the bare decoder and joint are both present.
    if (shared.jointNoEncProjBatched && !bare)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 needs both. Either "
            "add them or remove the smart-spec asset.");
    // The blank index is checked against every present model that returns logits;
    // decoder_joint_argmax returns a token id and is left out.
    requireBlankInJointOutputs(shared.config.blankIdx, {shared.joint, shared.decoderJoint, shared.decoderJointNoEncProj,
                                                        shared.jointNoEncProjBatched});
    shared.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                             shared.config.langTagTokenIds);
    shared.mlConfiguration = base;
    return shared;
}

// Adopts models from preloadShared without loading anything. Under the engine lock it resets the
// last token to blank and the prompt to the config default, gives this manager its own two mel
// extractors, releases its previous models and then points at the shared ones.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    Lock lock(engineMutex_);
    mlConfiguration_ = shared.mlConfiguration;
    model_.config = shared.config;
    stream_.lastToken = static_cast<int32_t>(model_.config.blankIdx);
    currentPromptId_ = static_cast<int32_t>(model_.config.defaultPromptId);
    buffers_.melExtractor = std::make_shared<NemotronMelExtractor>(model_.config.melFeatures);
    buffers_.prefetchMelExtractor = std::make_shared<NemotronMelExtractor>(model_.config.melFeatures);
    releaseModelsLocked();
    model_.encoder = shared.encoder;
    model_.decoder = shared.decoder;
    model_.joint = shared.joint;
    model_.decoderJoint = shared.decoderJoint;
    model_.decoderJointArgmax = shared.decoderJointArgmax;
    model_.decoderJointNoEncProj = shared.decoderJointNoEncProj;
    model_.jointNoEncProjBatched = shared.jointNoEncProjBatched;
    model_.tokenizer = shared.tokenizer;
    {
        std::lock_guard data(dataMutex_);
        // getPartialTranscript reads only this copy under the data lock, so partial reads see the
        // new tokenizer only once it is published here.
        publishedTokenizer_ = model_.tokenizer;
    }
    // K comes from the batched model's declared input; without that model or a readable shape the
    // previous value stays.
    if (auto k = batchedWindow(model_.jointNoEncProjBatched)) model_.jointNoEncProjBatchedK = *k;
    // Each manager makes its own encoder state from the shared model, so engines sharing an
    // encoder keep separate streaming state.
    if (platform::process::isOperatingSystemAtLeast({15, 0}) && shared.encoderIsStateful)
        stream_.encoderState = model_.encoder->makeState();
    // Terms set earlier follow the adopted tokenizer.
    prepareDecodingLocked();
    logger_.info("Nemotron multilingual manager initialized from shared models (" +
                 std::to_string(model_.config.chunkMs) + "ms chunks).");
}

// Picks the repository subfolder by a case-insensitive prefix test: "es-MX" and "EN" give "latin",
// while "ja" and the empty string give "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
    const std::string lower = platform::text::lowercased(languageCode);
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"})
        if (lower.rfind(prefix, 0) == 0) return "latin";
    return "multilingual";
}

// True only when tokenizer.json is a flat object of string values and some decimal key maps to
// "<blank>" with an id other than the metadata's blankIdx: with blankIdx 9, a key "7" gives true
// while a lone "9" gives false. An unreadable or unparsable file, a non-object, any non-string
// value or any exception reads as false, so a doubtful file is kept.
bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                            const fs::path& metadataPath) noexcept {
    try {
        const auto config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
        const auto text = platform::fs::tryReadFile(tokenizerPath);
        if (!text) return false;
        const auto vocabulary = platform::json::tryParse(*text);
        if (!vocabulary || !vocabulary->is_object()) return false;
        for (const auto& [key, value] : vocabulary->items())
            if (!value.is_string()) return false;
        for (const auto& [key, value] : vocabulary->items()) {
            if (value.get<std::string>() != "<blank>") continue;
            // A decimal id: optional sign, digits only, within 64 bits.
            size_t i = key.empty() || (key[0] != '+' && key[0] != '-') ? 0 : 1;
            if (i == key.size()) continue;
            bool digits = true;
            for (size_t j = i; j < key.size(); ++j) digits = digits && key[j] >= '0' && key[j] <= '9';
            if (!digits) continue;
            errno = 0;
            char* end = nullptr;
            const long long id = std::strtoll(key.c_str(), &end, 10);
            // Out-of-range keys are skipped, not compared as the clamped value strtoll returns.
            if (errno == ERANGE) continue;
            if (id != config.blankIdx) return true;
        }
    } catch (...) {
    }
    return false;
}

// Downloads the variant when any of its three required items is incomplete; otherwise it checks
// the cached tokenizer for the wrong blank entry and tries to replace it. For ("fr-FR", 160) the
// variant is "latin/160ms" under the repository folder of the given or default models directory.
// Every non-throwing path returns the folder, even when the repair fails.
fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  const DownloadProgressHandler& progressHandler) {
    const AppLogger& logger = sharedLogger();
    const std::string variant = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const Repo repo = Repo::nemotronMultilingual;
    const fs::path root = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path repoFolder = root / repo.folderName();
    const fs::path folder = repoFolder / variant;
    // Downloads only the variant's subdirectory into the repository folder; the predicate passed
    // last matches any path containing ".mlpackage".
    auto fetch = [&] {
        ModelHub::download(repo, ModelHub::Subdirectory{variant}, repoFolder, DownloadConfig::defaults(),
                           progressHandler,
                           [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
    };
    // Complete means the side files and a whole encoder bundle: a download cut after "metadata.json" is resumed.
    const bool cached =
        ModelCache::incompleteFiles(folder, {"metadata.json", "tokenizer.json", "encoder.mlmodelc"}).empty();
    // A fresh or resumed download returns at once: the tokenizer check runs only on a variant that
    // was already complete.
    if (!cached) {
        logger.info("Downloading multilingual variant " + variant + " (.mlmodelc only)...");
        fetch();
        return folder;
    }
    const fs::path vocabulary = folder / "tokenizer.json";
    if (!tokenizerHasCorruptBlankEntry(vocabulary, folder / "metadata.json")) {
        logger.info("Using cached multilingual variant at " + folder.string());
        return folder;
    }
    logger.warning("Cached tokenizer.json at " + vocabulary.string() +
                   " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file");
    // The tokenizer is moved aside, not deleted, so the download sees it missing and fetches it
    // again while the old copy can still be put back.
    fs::path aside = vocabulary;
    aside += ".corrupt";
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    fs::rename(vocabulary, aside);  // a failure here is thrown
    try {
        fetch();
    } catch (...) {
        const std::string reason = describe(std::current_exception());
        std::error_code restore;
        // Putting it back is best effort: its error is ignored and the folder is returned with the
        // old tokenizer in place.
        fs::rename(aside, vocabulary, restore);
        logger.warning("Could not re-download tokenizer.json (" + reason + "); keeping the cached copy");
        return folder;
    }
    fs::remove_all(aside, ignored);
    logger.info("Repaired tokenizer.json for " + variant);
    return folder;
}

// Downloads or repairs the variant first, then loads it; a failure in either step propagates.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<platform::MLModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler) {
    const fs::path folder = downloadVariant(languageCode, chunkMs, to, progressHandler);
    return preloadShared(folder, configuration);
}

}  // namespace sonavex
