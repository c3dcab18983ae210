// Loading of the multilingual engine: compute-unit overrides, prediction options, bundle location with
// compile-and-cache, the folder load and the warm-up.
#include <atomic>
#include <unistd.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/NemotronArrays.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/hub/ModelHub.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using Lock = std::lock_guard<std::mutex>;
using platform::MLDictionaryFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {
// Uses the error_code overload, so a filesystem error such as a permission failure counts as "not
// present" instead of throwing.
bool bundleItemExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Joined with the process id in the staging name, so each compile in this process gets its own
// scratch directory, even when two folders compile at once.
std::atomic<uint64_t> gStagingCounter{0};
}  // namespace

// Reads the environment variable and matches it regardless of case; for example "cpu_and_ne" is
// uppercased to "CPU_AND_NE" and selects cpuAndNeuralEngine. On a match the result is a new
// default configuration carrying only the chosen compute units, not a copy of base.
platform::MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    const std::string& name, const platform::MLModelConfiguration& base, const AppLogger& logger) {
    const auto value = platform::env::get(name);
    // An unset variable leaves the caller's configuration untouched.
    if (!value) return base;
    const std::string upper = platform::text::uppercased(*value);
    std::optional<platform::MLComputeUnits> units;
    if (upper == "CPU" || upper == "CPU_ONLY") units = platform::MLComputeUnits::cpuOnly;
    if (upper == "CPU_AND_NE") units = platform::MLComputeUnits::cpuAndNeuralEngine;
    if (upper == "CPU_AND_GPU") units = platform::MLComputeUnits::cpuAndGPU;
    if (upper == "ALL") units = platform::MLComputeUnits::all;
    // An unrecognised value is logged and ignored, so a mistyped override never stops a load.
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + upper + "; ignoring");
        return base;
    }
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = *units;
    // The log shows the enum's integer value, not its name.
    logger.info(name + "=" + upper + " → MLComputeUnits." + std::to_string(static_cast<int64_t>(*units)));
    return configuration;
}

// Outputs that are carried into the next step as inputs. makePredictionOptions skips them, so no
// preallocated backing is set for these names.
const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// Preallocates one backing array per output whose shape is fully known, so predictions can write
// into fixed buffers. Returns nullopt for a null model or when nothing could be backed, and
// callers then predict without options.
std::optional<platform::MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const ModelPtr& model) {
    if (!model) return std::nullopt;
    platform::MLPredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames().count(name)) continue;
        if (!description.multiArrayConstraint) continue;
        const auto& shape = description.multiArrayConstraint->shape;
        // A dimension below 1 marks a flexible or unknown axis, which cannot be preallocated; for
        // example {1, -1} is skipped while {1, 1025, 1} is backed.
        if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 1; })) continue;
        // A failed allocation drops only that output; the others keep their backings.
        try {
            options.outputBackings[name] = MLMultiArray::make(shape, description.multiArrayConstraint->dataType);
        } catch (...) {
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// Tries the compiled bundle first, then requires the package, then looks for an earlier compile
// cached as "<stem>.mlmodelc", and only then compiles. For "encoder.mlpackage" the stem is
// "encoder", so the cache is "encoder.mlmodelc".
fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& folder, const std::string& compiled,
                                                                    const std::string& uncompiled) const {
    const fs::path compiledURL = folder / compiled;
    if (bundleItemExists(compiledURL)) return compiledURL;
    const fs::path packageURL = folder / uncompiled;
    if (!bundleItemExists(packageURL))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + folder.string());
    const std::string cacheName = fs::path(uncompiled).stem().string() + ".mlmodelc";
    const fs::path cacheURL = folder / cacheName;
    if (bundleItemExists(cacheURL)) return cacheURL;

    // One compilation per folder: a second engine waits here and then finds the stored bundle.
    ModelHub::FolderLock lock(folder);
    // Checked again under the lock, because the holder we waited for may have just put the bundle
    // in place.
    if (bundleItemExists(cacheURL)) return cacheURL;
    logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    const fs::path temporary = platform::MLModel::compileModel(packageURL);
    // A hidden name such as ".encoder.mlmodelc.partial-4242-0"; the pid and counter keep
    // concurrent stagings apart.
    const fs::path staging = folder / ("." + cacheName + ".partial-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(gStagingCounter.fetch_add(1)));
    try {
        // Copied under a temporary name and renamed into place, so no half-written bundle is ever visible.
        fs::copy(temporary, staging, fs::copy_options::recursive);
        // A rename cannot replace a non-empty directory, so any bundle already at the target is
        // cleared first.
        if (bundleItemExists(cacheURL)) fs::remove_all(cacheURL);
        fs::rename(staging, cacheURL);
        std::error_code ignored;
        // Cleanup of the compiler's output ignores errors, so a failed delete cannot turn a
        // finished cache into the fallback path.
        fs::remove_all(temporary, ignored);
        return cacheURL;
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + e.what() +
                        "); using temp path.");
        return temporary;
    }
}

// Public entry: takes engineMutex_; every *Locked method expects that mutex to be held already.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    Lock lock(engineMutex_);
    loadModelsLocked(directory);
}

// Drops every model, the encoder state and every option set, so a later load starts empty. It
// leaves the tokenizer and the per-step buffers alone.
void StreamingNemotronMultilingualAsrManager::releaseModelsLocked() {
    model_.encoder.reset();
    model_.decoder.reset();
    model_.joint.reset();
    model_.decoderJoint.reset();
    model_.decoderJointArgmax.reset();
    model_.decoderJointNoEncProj.reset();
    model_.jointNoEncProjBatched.reset();
    stream_.encoderState.reset();
    // 8 is the batch width used unless the batched joint's input shape supplies another.
    model_.jointNoEncProjBatchedK = 8;
    buffers_.encoderOptions.reset();
    buffers_.decoderOptions.reset();
    buffers_.jointOptions.reset();
    buffers_.decoderJointOptions.reset();
    buffers_.decoderJointArgmaxOptions.reset();
    buffers_.decoderJointNoEncProjOptions.reset();
    buffers_.jointNoEncProjBatchedOptions.reset();
}

// Returns nullptr only when neither bundle form exists. Once one exists, errors from locating,
// compiling or loading propagate. A null variable means the shared configuration with no
// environment override.
StreamingNemotronMultilingualAsrManager::ModelPtr StreamingNemotronMultilingualAsrManager::loadOptional(
    const fs::path& directory, const std::string& stem, const char* variable) {
    const std::string compiled = stem + ".mlmodelc";
    const std::string package = stem + ".mlpackage";
    if (!bundleItemExists(directory / compiled) && !bundleItemExists(directory / package)) return nullptr;
    const fs::path bundle = locateModelBundle(directory, compiled, package);
    const auto configuration = variable ? computeUnitOverride(variable, mlConfiguration_, logger_) : mlConfiguration_;
    return platform::MLModel::load(bundle, configuration);
}

void StreamingNemotronMultilingualAsrManager::loadModelsLocked(const fs::path& directory) {
    logger_.info("Loading Nemotron multilingual models from " + directory.string() + "...");
    // A reload starts from no models: the layout conditions below must not see another folder's decoders.
    releaseModelsLocked();
    // The tokenizer is also withdrawn from readers that only take dataMutex_, so none of them sees
    // the old folder's tokenizer during a reload.
    model_.tokenizer.reset();
    {
        std::lock_guard data(dataMutex_);
        publishedTokenizer_.reset();
    }
    // Kept so loadLogitsStepDecoderForVocabularyLocked can later load from the same folder.
    model_.directory = directory;

    const fs::path metadata = directory / "metadata.json";
    if (!bundleItemExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    model_.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    // Decoding restarts from the blank token and the metadata's default prompt.
    stream_.lastToken = static_cast<int32_t>(model_.config.blankIdx);
    currentPromptId_ = static_cast<int32_t>(model_.config.defaultPromptId);
    logger_.info("Loaded multilingual config: " + std::to_string(model_.config.chunkMs) + "ms chunks, vocab=" +
                 std::to_string(model_.config.vocabSize) + ", " + std::to_string(model_.config.numPrompts) +
                 " prompts, default=" + std::to_string(model_.config.defaultPromptId));

    // Two separate extractors with the same feature count, one of them for prefetching.
    buffers_.melExtractor = std::make_shared<NemotronMelExtractor>(model_.config.melFeatures);
    buffers_.prefetchMelExtractor = std::make_shared<NemotronMelExtractor>(model_.config.melFeatures);

    // Unlike the optional models, the encoder is required: locateModelBundle throws if neither
    // bundle is present.
    const fs::path encoderBundle = locateModelBundle(directory, "encoder.mlmodelc", "encoder.mlpackage");
    model_.encoder =
        platform::MLModel::load(encoderBundle, computeUnitOverride("SONAVEX_ENCODER_CU", mlConfiguration_, logger_));
    // Checks the encoder's cache inputs against the metadata shapes before any audio runs.
    nemotron_arrays::requireEncoderCacheShapes(model_.encoder->modelDescription(), model_.config.cacheChannelShape,
                                               model_.config.cacheTimeShape);
    // A state object is made only on OS 15 or later and only if the encoder declares state;
    // otherwise encoderState stays null from the release above.
    if (platform::process::isOperatingSystemAtLeast({15, 0}) &&
        !model_.encoder->modelDescription().stateDescriptionsByName.empty())
        stream_.encoderState = model_.encoder->makeState();

    model_.decoder = loadOptional(directory, "decoder", "SONAVEX_DECODER_CU");
    model_.joint = loadOptional(directory, "joint", "SONAVEX_JOINT_CU");
    // Decoder-joint preference: the argmax variant; if it is absent, the no-encoder-projection
    // variant; only if both are absent, plain decoder_joint. decoder and joint load independently
    // of this chain.
    model_.decoderJointArgmax = loadOptional(directory, "decoder_joint_argmax", "SONAVEX_DECODERJOINT_CU");
    if (!model_.decoderJointArgmax)
        model_.decoderJointNoEncProj = loadOptional(directory, "decoder_joint_noencproj", nullptr);
    if (!model_.decoderJointArgmax && !model_.decoderJointNoEncProj)
        model_.decoderJoint = loadOptional(directory, "decoder_joint", nullptr);
    model_.jointNoEncProjBatched = loadOptional(directory, "joint_noencproj_batched", "SONAVEX_JOINT_BATCHED_CU");

    // K is read from axis 1 of encoder_proj; for example {1, 4, 640} gives K = 4. A missing input
    // or unknown axis keeps the default of 8.
    if (model_.jointNoEncProjBatched) {
        const auto& inputs = model_.jointNoEncProjBatched->modelDescription().inputDescriptionsByName;
        auto it = inputs.find("encoder_proj");
        if (it != inputs.end() && it->second.multiArrayConstraint && it->second.multiArrayConstraint->shape.size() >= 2 &&
            it->second.multiArrayConstraint->shape[1] >= 1) {
            model_.jointNoEncProjBatchedK = it->second.multiArrayConstraint->shape[1];
            logger_.info("Smart-spec K = " + std::to_string(model_.jointNoEncProjBatchedK) +
                         " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }

    // Only "0", "false" or "no" (any case) count as disabling; an unset or other value leaves the
    // feature on whenever the batched joint loaded. This block only logs the outcome.
    const auto speculative = platform::env::get("SONAVEX_ENABLE_SMART_SPECULATIVE");
    const std::string lowered = speculative ? platform::text::lowercased(*speculative) : "";
    if (speculative && (lowered == "0" || lowered == "false" || lowered == "no")) {
        logger_.info("Smart-spec: explicitly disabled via SONAVEX_ENABLE_SMART_SPECULATIVE=" + *speculative);
    } else if (!model_.jointNoEncProjBatched) {
        logger_.info("Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop");
    } else {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" +
                     std::to_string(model_.jointNoEncProjBatchedK) + ")");
    }

    // The argmax decoder is not in this list, so its outputs are not checked.
    requireBlankInJointOutputs(model_.config.blankIdx, {model_.joint, model_.decoderJoint, model_.decoderJointNoEncProj,
                                                        model_.jointNoEncProjBatched});

    // Built before it is published under dataMutex_, so readers never see a partly constructed
    // tokenizer.
    model_.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                             model_.config.langTagTokenIds);
    {
        std::lock_guard data(dataMutex_);
        publishedTokenizer_ = model_.tokenizer;
    }
    // Runs after the tokenizer is in place, since the vocabulary bias is rebuilt here. Warm-up
    // follows because it needs the states reset here and uses the batched joint's options made
    // here.
    prepareDecodingLocked();

    warmupModelsLocked();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(model_.config.chunkMs) +
                 "ms chunks).");
}

// Every model that scores the vocabulary declares its width in the last axis of "logits": a blank id past it could
// never be chosen, and the stream would decode every frame into tokens. Refused here, before any audio.
void StreamingNemotronMultilingualAsrManager::requireBlankInJointOutputs(int64_t blank,
                                                                        std::initializer_list<ModelPtr> models) {
    // Example: blank_idx 1024 with a logits last axis of 1024 fails, since ids run 0..1023; a last
    // axis of 1025 passes.
    for (const ModelPtr& model : models) {
        if (!model) continue;
        const auto& outputs = model->modelDescription().outputDescriptionsByName;
        const auto logits = outputs.find("logits");
        // Models without a "logits" output, or with an unknown width, are skipped rather than
        // refused.
        if (logits == outputs.end() || !logits->second.multiArrayConstraint) continue;
        const auto& shape = logits->second.multiArrayConstraint->shape;
        if (shape.empty() || shape.back() < 1) continue;
        if (shape.back() <= blank)
            throw ASRError::processingFailed("metadata.json \"blank_idx\" " + std::to_string(blank) +
                                             " lies outside the joint output of " + std::to_string(shape.back()) +
                                             " scores");
    }
}

// Loads decoder_joint on demand when the load chain skipped it. It does nothing if one is already
// loaded, no folder was ever loaded, or neither bundle form exists. It uses the shared
// configuration with no environment override.
void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabularyLocked() {
    if (model_.decoderJoint || !model_.directory) return;
    const fs::path& folder = *model_.directory;
    if (!bundleItemExists(folder / "decoder_joint.mlmodelc") && !bundleItemExists(folder / "decoder_joint.mlpackage")) return;
    // A failure is logged and leaves decoderJoint null instead of propagating.
    try {
        const fs::path bundle = locateModelBundle(folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
        model_.decoderJoint = platform::MLModel::load(bundle, mlConfiguration_);
    } catch (...) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + folder.string() + ": " +
                        describe(std::current_exception()));
        model_.decoderJoint.reset();
    }
}

// Public entry that takes engineMutex_ before warming.
void StreamingNemotronMultilingualAsrManager::warmupModels() {
    Lock lock(engineMutex_);
    warmupModelsLocked();
}

// Runs one throwaway prediction per loaded model with freshly made inputs. It needs the carried
// state arrays, and silently does nothing if any is missing. Every failure is swallowed, so
// warm-up can never fail a load.
void StreamingNemotronMultilingualAsrManager::warmupModelsLocked() {
    if (!model_.encoder || !stream_.carried.cacheChannel || !stream_.carried.cacheTime || !stream_.carried.cacheLen ||
        !stream_.carried.h || !stream_.carried.c)
        return;
    auto attempt = [](auto&& run) {
        try {
            run();
        } catch (...) {
        }
    };
    // A full window: the mel length equals totalMelFrames and the prompt is the current one.
    attempt([&] {
        auto mel = MLMultiArray::make({1, model_.config.melFeatures, model_.config.totalMelFrames},
                                      MLMultiArrayDataType::float32);
        auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        melLength->data<int32_t>()[0] = static_cast<int32_t>(model_.config.totalMelFrames);
        auto prompt = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        prompt->data<int32_t>()[0] = currentPromptId_;
        model_.encoder->prediction(MLDictionaryFeatureProvider({{"mel", mel},
                                                                {"mel_length", melLength},
                                                                {"cache_channel", stream_.carried.cacheChannel},
                                                                {"cache_time", stream_.carried.cacheTime},
                                                                {"cache_len", stream_.carried.cacheLen},
                                                                {"prompt_id", prompt}}));
    });
    // If the shared step inputs cannot be made, no decoder warm-up runs at all.
    ArrayPtr token, tokenLength, encoderStep;
    try {
        token = nemotron_arrays::tokenArray(static_cast<int32_t>(model_.config.blankIdx));
        tokenLength = nemotron_arrays::tokenLengthArray();
        encoderStep = MLMultiArray::make({1, model_.config.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (...) {
        return;
    }
    const std::map<std::string, platform::MLFeatureValue> step{{"token", token},
                                                               {"token_length", tokenLength},
                                                               {"h_in", stream_.carried.h},
                                                               {"c_in", stream_.carried.c},
                                                               {"encoder", encoderStep}};
    // Follows the same preference as the load chain. The no-encoder-projection decoder joint gets
    // no warm-up call here.
    if (model_.decoderJointArgmax) {
        attempt([&] { model_.decoderJointArgmax->prediction(MLDictionaryFeatureProvider(step)); });
    } else if (model_.decoderJoint) {
        attempt([&] { model_.decoderJoint->prediction(MLDictionaryFeatureProvider(step)); });
    } else if (model_.decoder && model_.joint) {
        attempt([&] {
            model_.decoder->prediction(MLDictionaryFeatureProvider({{"token", token},
                                                                    {"token_length", tokenLength},
                                                                    {"h_in", stream_.carried.h},
                                                                    {"c_in", stream_.carried.c}}));
        });
        attempt([&] {
            auto decoderZeros = MLMultiArray::make({1, encoderProjWidth, 1}, MLMultiArrayDataType::float32);
            model_.joint->prediction(
                MLDictionaryFeatureProvider({{"encoder", encoderStep}, {"decoder", decoderZeros}}));
        });
    }
    if (model_.jointNoEncProjBatched) {
        attempt([&] {
            auto proj =
                MLMultiArray::make({1, model_.jointNoEncProjBatchedK, encoderProjWidth}, MLMultiArrayDataType::float32);
            auto decoderZeros = MLMultiArray::make({1, encoderProjWidth, 1}, MLMultiArrayDataType::float32);
            const MLDictionaryFeatureProvider input({{"encoder_proj", proj}, {"decoder", decoderZeros}});
            // Uses the preallocated output buffers when they exist, so warm-up follows the same
            // path as real steps.
            if (buffers_.jointNoEncProjBatchedOptions) {
                model_.jointNoEncProjBatched->prediction(input, *buffers_.jointNoEncProjBatchedOptions);
            } else {
                model_.jointNoEncProjBatched->prediction(input);
            }
        });
    }
}

// Once the models and the tokenizer are in place: vocabulary bias for the tokenizer, fresh states, prediction options
// per model, and the per-step buffers (a buffer that cannot be made is built per step instead).
void StreamingNemotronMultilingualAsrManager::prepareDecodingLocked() {
    // Options come out nullopt for models that are absent, so each option set matches its model.
    rebuildVocabularyBiasLocked();
    resetStatesLocked();
    buffers_.encoderOptions = makePredictionOptions(model_.encoder);
    buffers_.decoderOptions = makePredictionOptions(model_.decoder);
    buffers_.jointOptions = makePredictionOptions(model_.joint);
    buffers_.decoderJointOptions = makePredictionOptions(model_.decoderJoint);
    buffers_.decoderJointArgmaxOptions = makePredictionOptions(model_.decoderJointArgmax);
    buffers_.decoderJointNoEncProjOptions = makePredictionOptions(model_.decoderJointNoEncProj);
    buffers_.jointNoEncProjBatchedOptions = makePredictionOptions(model_.jointNoEncProjBatched);

    // Each buffer is made in its own try, so one failed allocation does not stop the others; a
    // null buffer is built per step instead.
    try {
        buffers_.encoderStep = MLMultiArray::make({1, model_.config.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (...) {
        buffers_.encoderStep.reset();
    }
    try {
        buffers_.encoderProjStep = MLMultiArray::make({1, 1, encoderProjWidth}, MLMultiArrayDataType::float32);
    } catch (...) {
        buffers_.encoderProjStep.reset();
    }
    try {
        // One token per step, so the length array is fixed at 1. tokenLength is only set once both
        // arrays were made.
        buffers_.tokenInput = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->data<int32_t>()[0] = 1;
        buffers_.tokenLength = length;
    } catch (...) {
    }
}

}  // namespace sonavex
