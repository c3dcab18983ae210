/*
 * Implements the multilingual engine's accessors, stream-state resets, custom-vocabulary bias and
 * biased token choice. Each public operation here takes engineMutex_ once and hands over to a
 * ...Locked helper that assumes the lock is held. The callback setter and detectedLanguage take
 * only dataMutex_, so they never wait for a chunk. A reset rebuilds the carried encoder caches,
 * the decoder state and the rescue tracker from the loaded config. The bias is rebuilt whenever
 * the terms change, and selectTokenLocked consults it on every greedy step.
 */
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <cstdio>

#include "Platform/system/ProcessInfo.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/asr/nemotron/NemotronArrays.hpp"
#include "Sonavex/asr/streaming/EncoderCacheManager.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"

namespace sonavex {

using Lock = std::lock_guard<std::mutex>;
using platform::MLMultiArrayDataType;

// Loads nothing. model_ is declared before currentPromptId_, so model_.config is already built
// when the default prompt id is read from it.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<platform::MLModelConfiguration> configuration)
    : mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(platform::MLComputeUnits::cpuAndNeuralEngine))),
      currentPromptId_(static_cast<int32_t>(model_.config.defaultPromptId)) {
    // Starting on the blank id matches what resetEncoderAndDecoderStateLocked sets, so a fresh
    // engine and a reset stream begin from the same token.
    stream_.lastToken = static_cast<int32_t>(model_.config.blankIdx);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    Lock lock(engineMutex_);
    return model_.config;
}

platform::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    Lock lock(engineMutex_);
    return mlConfiguration_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    Lock lock(engineMutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
    Lock lock(engineMutex_);
    appendTerminalPunctuation_ = on;
}

// Only the small lock is taken, so the callback can be replaced while a chunk runs or from inside
// a delivered partial.
void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard data(dataMutex_);
    partialCallback_ = std::move(callback);
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard data(dataMutex_);
    return firstDetectedLanguage_;
}

// Each generated getter waits on the engine mutex, so it returns a value between operations, never
// one half-updated by a chunk.
#define SONAVEX_GETTER(type, name, field)                              \
    type StreamingNemotronMultilingualAsrManager::name() const {       \
        Lock lock(engineMutex_);                                       \
        return field;                                                  \
    }
SONAVEX_GETTER(uint64_t, prepNanos, stats_.prepNanos)
SONAVEX_GETTER(uint64_t, encNanos, stats_.encNanos)
SONAVEX_GETTER(uint64_t, decNanos, stats_.decNanos)
SONAVEX_GETTER(int64_t, chunkCount, stats_.chunkCount)
SONAVEX_GETTER(int64_t, vadSkipCount, stats_.vadSkipCount)
SONAVEX_GETTER(int64_t, specWindowsTotal, stats_.specWindowsTotal)
SONAVEX_GETTER(int64_t, specWindowsAllBlank, stats_.specWindowsAllBlank)
SONAVEX_GETTER(int64_t, specWindowsHitNonBlank, stats_.specWindowsHitNonBlank)
SONAVEX_GETTER(int64_t, detectedBlankSpanCount, stream_.rescue.detectedSpanCount)
SONAVEX_GETTER(int64_t, blankRescueCount, stream_.rescue.rescueCount)
SONAVEX_GETTER(int64_t, jointNoEncProjBatchedK, model_.jointNoEncProjBatchedK)
SONAVEX_GETTER(std::optional<std::filesystem::path>, modelDirectory, model_.directory)
SONAVEX_GETTER(int32_t, lastToken, stream_.lastToken)
SONAVEX_GETTER(int32_t, currentPromptId, currentPromptId_)
SONAVEX_GETTER(std::shared_ptr<const NemotronMultilingualTokenizer>, tokenizer, model_.tokenizer)
#undef SONAVEX_GETTER

StreamingNemotronMultilingualAsrManager::LoadedModels StreamingNemotronMultilingualAsrManager::loadedModels() const {
    Lock lock(engineMutex_);
    return {model_.encoder,
            model_.decoder,
            model_.joint,
            model_.decoderJoint,
            model_.decoderJointArgmax,
            model_.decoderJointNoEncProj,
            model_.jointNoEncProjBatched};
}

bool StreamingNemotronMultilingualAsrManager::hasEncoderState() const {
    Lock lock(engineMutex_);
    return stream_.encoderState != nullptr;
}

// Absent when no cache length is allocated yet or it holds no element; otherwise element 0,
// narrowed to int32.
std::optional<int32_t> StreamingNemotronMultilingualAsrManager::cacheLength() const {
    Lock lock(engineMutex_);
    if (!stream_.carried.cacheLen || stream_.carried.cacheLen->count() < 1) return std::nullopt;
    return static_cast<int32_t>(stream_.carried.cacheLen->get(int64_t{0}));
}

// Stems are the model file names; any other string yields false rather than an error.
bool StreamingNemotronMultilingualAsrManager::hasPredictionOptions(const std::string& stem) const {
    Lock lock(engineMutex_);
    if (stem == "encoder") return buffers_.encoderOptions.has_value();
    if (stem == "decoder") return buffers_.decoderOptions.has_value();
    if (stem == "joint") return buffers_.jointOptions.has_value();
    if (stem == "decoder_joint") return buffers_.decoderJointOptions.has_value();
    if (stem == "decoder_joint_argmax") return buffers_.decoderJointArgmaxOptions.has_value();
    if (stem == "decoder_joint_noencproj") return buffers_.decoderJointNoEncProjOptions.has_value();
    if (stem == "joint_noencproj_batched") return buffers_.jointNoEncProjBatchedOptions.has_value();
    return false;
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
    Lock lock(engineMutex_);
    resetStatesLocked();
}

void StreamingNemotronMultilingualAsrManager::resetRescueState() {
    Lock lock(engineMutex_);
    resetRescueStateLocked();
}

void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    resetEncoderAndDecoderStateLocked();
    resetRescueStateLocked();
}

// Clears only the encoder and decoder state: the rescue tracker and its counts must survive,
// because the rescue runs while a span is being tracked.
void StreamingNemotronMultilingualAsrManager::resetStatesForRescue() {
    Lock lock(engineMutex_);
    resetEncoderAndDecoderStateLocked();
}

void StreamingNemotronMultilingualAsrManager::resetEncoderAndDecoderStateLocked() {
    // Shapes come from the loaded metadata; the cache length is a one-element array.
    auto caches =
        EncoderCacheManager::createInitialCaches({model_.config.cacheChannelShape, model_.config.cacheTimeShape, {1}});
    stream_.carried.cacheChannel = caches.channel;
    stream_.carried.cacheTime = caches.time;
    stream_.carried.cacheLen = caches.len;
    // The platform level is a runtime value: stateful encoders need 15 or later.
    if (model_.encoder && platform::process::isOperatingSystemAtLeast({15, 0}) &&
        !model_.encoder->modelDescription().stateDescriptionsByName.empty())
        stream_.encoderState = model_.encoder->makeState();
    // The length is forced to 1 whatever createInitialCaches put there.
    stream_.carried.cacheLen->data<int32_t>()[0] = 1;
    // Dropping the mel cache and both prefetched outputs keeps the next chunk from prepending old
    // audio or reusing an encoder run of the previous stream.
    stream_.carried.melCache.reset();
    stream_.prefetchedEncoded.reset();
    stream_.prefetchedEncoderProj.reset();
    // Zeroed decoder state of shape decoderLayers x 1 x decoderHidden, e.g. 2 x 1 x 640 for a
    // two-layer, 640-wide network.
    const std::vector<int64_t> stateShape{model_.config.decoderLayers, 1, model_.config.decoderHidden};
    stream_.carried.h = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    stream_.carried.c = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    stream_.lastToken = static_cast<int32_t>(model_.config.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::resetRescueStateLocked() {
    // Value-initialising the tracker also zeroes detectedSpanCount and rescueCount, which count
    // per stream.
    stream_.rescue = {};
}

// Terms are kept even when no tokenizer is loaded; the bias is then empty until a rebuild finds
// one.
void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    Lock lock(engineMutex_);
    vocabularyTerms_ = std::move(terms);
    rebuildVocabularyBiasLocked();
}

bool StreamingNemotronMultilingualAsrManager::hasVocabularyBias() const {
    Lock lock(engineMutex_);
    return vocabularyBias_ != nullptr;
}

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
    Lock lock(engineMutex_);
    return vocabularyBias_ && (model_.decoderJoint || (model_.decoder && model_.joint));
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBiasLocked() {
    // No terms or no tokenizer means no bias, so selectTokenLocked falls back to the plain argmax.
    if (vocabularyTerms_.empty() || !model_.tokenizer) {
        vocabularyBias_.reset();
        return;
    }
    // Only the argmax-only step decoder is present, e.g. a folder with decoder_joint_argmax alone.
    // The bias needs scores, so decoder_joint is loaded; if that fails the bias is dropped rather
    // than ignored silently.
    if (!model_.decoderJointNoEncProj && model_.decoderJointArgmax && !model_.decoderJoint &&
        !(model_.decoder && model_.joint)) {
        // The only step decoder gives ids; the bias needs logits.
        loadLogitsStepDecoderForVocabularyLocked();
        if (!model_.decoderJoint) {
            vocabularyBias_.reset();
            return;
        }
    }
    // Heavy terms are only counted for the log; every term still goes to
    // NemotronVocabularyBias::make.
    size_t heavy = 0;
    for (const auto& term : vocabularyTerms_)
        if (term.weight() && *term.weight() > NemotronVocabularyBias::weightLimit) ++heavy;
    if (heavy > 0)
        logger_.info("Custom vocabulary: " + std::to_string(heavy) + " term(s) with weight > " +
                     platform::text::formatFloat(NemotronVocabularyBias::weightLimit) + " use the default boost " +
                     platform::text::formatFloat(NemotronVocabularyBias::defaultBoost));
    // Only ids in [0, vocabSize) are kept; emplace keeps the first piece for a repeated id, and
    // the map orders them by id.
    std::map<int64_t, std::string> pieces;
    for (const auto& [id, piece] : model_.tokenizer->base().vocabulary())
        if (id >= 0 && id < model_.config.vocabSize) pieces.emplace(id, piece);
    vocabularyBias_ = NemotronVocabularyBias::make(vocabularyTerms_, pieces, NemotronVocabularyBias::defaultBoost);
}

int64_t StreamingNemotronMultilingualAsrManager::selectToken(const platform::MLMultiArray& logits) {
    Lock lock(engineMutex_);
    return selectTokenLocked(logits);
}

int64_t StreamingNemotronMultilingualAsrManager::selectTokenLocked(const platform::MLMultiArray& logits) {
    // Checks that the blank id has a score before any index is read.
    nemotron_arrays::requireBlankScored(logits.count(), model_.config.blankIdx);
    const int64_t argmax = nemotron_arrays::argmax(logits);
    if (!vocabularyBias_ || logits.count() == 0) return argmax;
    const auto& candidates = vocabularyBias_->candidates();
    if (candidates.empty()) return argmax;
    // The argmax competes with its raw score. For example, argmax logit 5.0 against a candidate at
    // 3.5 with boost 2.0 gives 5.5, so the candidate wins. With strict > a tie keeps the earlier
    // choice, and ids outside the logits are skipped.
    int64_t best = argmax;
    float score = static_cast<float>(logits.get(argmax));
    for (const auto& candidate : candidates) {
        if (candidate.tokenId < 0 || candidate.tokenId >= logits.count()) continue;
        const float boosted = candidate.boost + static_cast<float>(logits.get(candidate.tokenId));
        if (boosted > score) {
            best = candidate.tokenId;
            score = boosted;
        }
    }
    // Logged only when the bias changed the outcome; the scores shown are unboosted logits.
    if (best != argmax)
        logBiasFlip(argmax, static_cast<float>(logits.get(argmax)), best, static_cast<float>(logits.get(best)));
    return best;
}

void StreamingNemotronMultilingualAsrManager::logBiasFlip(int64_t argmax, float argmaxScore, int64_t chosen,
                                                          float chosenScore) const {
    // Does nothing unless the bias log switch is on, so normal runs pay no formatting cost.
    if (!nemotronBiasLogEnabled()) return;
    auto piece = [&](int64_t id) -> std::string {
        // "<blank>" is printed only for a blank argmax; a chosen blank goes through the tokenizer,
        // and an unknown id shows "?".
        if (id == argmax && id == model_.config.blankIdx) return "<blank>";
        if (!model_.tokenizer) return "?";
        return model_.tokenizer->rawToken(id).value_or("?");
    };
    const std::string line = "bias-flip: '" + piece(argmax) + "'(" + platform::text::formatFloat(argmaxScore) +
                             ") -> '" + piece(chosen) + "'(" + platform::text::formatFloat(chosenScore) + ")\n";
    // Written straight to standard error and flushed, outside logger_, so the line appears at once
    // and in order with other stderr output.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace sonavex
