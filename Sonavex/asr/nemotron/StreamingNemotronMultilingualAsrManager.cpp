#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <cstdio>

#include "Platform/system/ProcessInfo.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/asr/nemotron/NemotronArrays.hpp"
#include "Sonavex/asr/streaming/EncoderCacheManager.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"

namespace sonavex {

using Lock = std::lock_guard<std::recursive_mutex>;
using platform::MLMultiArrayDataType;

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<platform::MLModelConfiguration> configuration)
    : mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(platform::MLComputeUnits::cpuAndNeuralEngine))),
      lastToken_(static_cast<int32_t>(model_.config.blankIdx)),
      currentPromptId_(static_cast<int32_t>(model_.config.defaultPromptId)) {}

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

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard data(dataMutex_);
    partialCallback_ = std::move(callback);
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard data(dataMutex_);
    return firstDetectedLanguage_;
}

#define SONAVEX_GETTER(type, name, field)                              \
    type StreamingNemotronMultilingualAsrManager::name() const {       \
        Lock lock(engineMutex_);                                       \
        return field;                                                  \
    }
SONAVEX_GETTER(uint64_t, prepNanos, prepNanos_)
SONAVEX_GETTER(uint64_t, encNanos, encNanos_)
SONAVEX_GETTER(uint64_t, decNanos, decNanos_)
SONAVEX_GETTER(int64_t, chunkCount, chunkCount_)
SONAVEX_GETTER(int64_t, vadSkipCount, vadSkipCount_)
SONAVEX_GETTER(int64_t, specWindowsTotal, specWindowsTotal_)
SONAVEX_GETTER(int64_t, specWindowsAllBlank, specWindowsAllBlank_)
SONAVEX_GETTER(int64_t, specWindowsHitNonBlank, specWindowsHitNonBlank_)
SONAVEX_GETTER(int64_t, detectedBlankSpanCount, detectedBlankSpanCount_)
SONAVEX_GETTER(int64_t, blankRescueCount, blankRescueCount_)
SONAVEX_GETTER(int64_t, jointNoEncProjBatchedK, model_.jointNoEncProjBatchedK)
SONAVEX_GETTER(std::optional<std::filesystem::path>, modelDirectory, model_.directory)
SONAVEX_GETTER(int32_t, lastToken, lastToken_)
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
    return encoderState_ != nullptr;
}

std::optional<int32_t> StreamingNemotronMultilingualAsrManager::cacheLength() const {
    Lock lock(engineMutex_);
    if (!stream_.cacheLen || stream_.cacheLen->count() < 1) return std::nullopt;
    return static_cast<int32_t>(stream_.cacheLen->get(int64_t{0}));
}

bool StreamingNemotronMultilingualAsrManager::hasPredictionOptions(const std::string& stem) const {
    Lock lock(engineMutex_);
    if (stem == "encoder") return encoderPredictionOptions_.has_value();
    if (stem == "decoder") return decoderPredictionOptions_.has_value();
    if (stem == "joint") return jointPredictionOptions_.has_value();
    if (stem == "decoder_joint") return decoderJointPredictionOptions_.has_value();
    if (stem == "decoder_joint_argmax") return decoderJointArgmaxPredictionOptions_.has_value();
    if (stem == "decoder_joint_noencproj") return decoderJointNoEncProjPredictionOptions_.has_value();
    if (stem == "joint_noencproj_batched") return jointNoEncProjBatchedPredictionOptions_.has_value();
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

void StreamingNemotronMultilingualAsrManager::resetStatesForRescue() {
    Lock lock(engineMutex_);
    resetEncoderAndDecoderStateLocked();
}

void StreamingNemotronMultilingualAsrManager::resetEncoderAndDecoderStateLocked() {
    auto caches =
        EncoderCacheManager::createInitialCaches({model_.config.cacheChannelShape, model_.config.cacheTimeShape, {1}});
    stream_.cacheChannel = caches.channel;
    stream_.cacheTime = caches.time;
    stream_.cacheLen = caches.len;
    // The platform level is a runtime value: stateful encoders need 15 or later.
    if (model_.encoder && platform::process::isOperatingSystemAtLeast({15, 0}) &&
        !model_.encoder->modelDescription().stateDescriptionsByName.empty())
        encoderState_ = model_.encoder->makeState();
    stream_.cacheLen->data<int32_t>()[0] = 1;
    stream_.melCache.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    const std::vector<int64_t> stateShape{model_.config.decoderLayers, 1, model_.config.decoderHidden};
    stream_.h = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    stream_.c = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    lastToken_ = static_cast<int32_t>(model_.config.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::resetRescueStateLocked() {
    rescueFrameCursor_ = 0;
    rescueSpanStartFrame_ = 0;
    rescueSpanLastSpeechFrame_ = 0;
    rescueSpanSpeechWindows_ = 0;
    rescueSpanPreRollFrames_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanOpen_ = false;
    rescueSpanOverflowed_ = false;
    inBlankRescue_ = false;
    rescueSpanAudio_.clear();
    rescuePreRollTail_.clear();
    detectedBlankSpanCount_ = 0;
    blankRescueCount_ = 0;
}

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
    if (vocabularyTerms_.empty() || !model_.tokenizer) {
        vocabularyBias_.reset();
        return;
    }
    if (!model_.decoderJointNoEncProj && model_.decoderJointArgmax && !model_.decoderJoint &&
        !(model_.decoder && model_.joint)) {
        // The only step decoder gives ids; the bias needs logits.
        loadLogitsStepDecoderForVocabularyLocked();
        if (!model_.decoderJoint) {
            vocabularyBias_.reset();
            return;
        }
    }
    size_t heavy = 0;
    for (const auto& term : vocabularyTerms_)
        if (term.weight() && *term.weight() > NemotronVocabularyBias::weightLimit) ++heavy;
    if (heavy > 0)
        logger_.info("Custom vocabulary: " + std::to_string(heavy) + " term(s) with weight > " +
                     platform::text::formatFloat(NemotronVocabularyBias::weightLimit) + " use the default boost " +
                     platform::text::formatFloat(NemotronVocabularyBias::defaultBoost));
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
    nemotron_arrays::requireBlankScored(logits.count(), model_.config.blankIdx);
    const int64_t argmax = nemotron_arrays::argmax(logits);
    if (!vocabularyBias_ || logits.count() == 0) return argmax;
    const auto& candidates = vocabularyBias_->candidates();
    if (candidates.empty()) return argmax;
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
    if (best != argmax)
        logBiasFlip(argmax, static_cast<float>(logits.get(argmax)), best, static_cast<float>(logits.get(best)));
    return best;
}

void StreamingNemotronMultilingualAsrManager::logBiasFlip(int64_t argmax, float argmaxScore, int64_t chosen,
                                                          float chosenScore) const {
    if (!nemotronBiasLogEnabled()) return;
    auto piece = [&](int64_t id) -> std::string {
        if (id == argmax && id == model_.config.blankIdx) return "<blank>";
        if (!model_.tokenizer) return "?";
        return model_.tokenizer->rawToken(id).value_or("?");
    };
    const std::string line = "bias-flip: '" + piece(argmax) + "'(" + platform::text::formatFloat(argmaxScore) +
                             ") -> '" + piece(chosen) + "'(" + platform::text::formatFloat(chosenScore) + ")\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace sonavex
