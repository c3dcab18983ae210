#pragma once
// The static pieces of PocketTTS synthesis on the stateless placements (`gpu`, `ane`): text normalisation and
// chunking, the key/value cache and the transformer steps, seeded flow decoding, streaming Mimi decoding, and chunk
// generation, which hands every frame to a sink before the next step. The stream and session build on these.
//
// Every model output is read through typed, stride-aware access after a count check: a short or non-float output is
// PocketTTSError::processingFailed, never a read past the array.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/foundation/SentencePieceTokenizer.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstants.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"
#include "Sonavex/tts/pocket/PocketTtsKeys.hpp"
#include "Sonavex/tts/pocket/PocketTtsSeededRNG.hpp"

namespace sonavex {

class PocketTtsModelStore;

namespace PocketTtsSynthesizer {

using MLMultiArrayPtr = std::shared_ptr<platform::MLMultiArray>;
using ModelPtr = std::shared_ptr<platform::MLModel>;

struct TextChunk {
    std::string text;  // as cut from the input, not yet normalised
    bool isMidSentence = false;
    bool operator==(const TextChunk&) const = default;
};

struct NormalizedText {
    std::string text;
    int64_t framesAfterEos = 0;
};

const std::set<std::string>& abbreviations();
const std::set<std::string>& frenchAbbreviations();

int64_t voiceCachePosition(const PocketTtsVoiceData& voice);
int64_t effectiveMaxTokensPerChunk(int64_t requested, int64_t voiceCachePosition);
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);
// ceil((words / 2 + 2) * 12.5), at least 1; words are runs of non-whitespace.
int64_t estimateRequiredCacheFrames(std::string_view text);
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int64_t maxTokens, std::optional<int64_t> preferredMaxTokens,
                                             std::optional<int64_t> voiceCachePosition, PocketTtsLanguage language);
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                int64_t maxTokens, std::optional<int64_t> voiceCachePosition,
                                                PocketTtsLanguage language);
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               int64_t maxTokens, std::optional<int64_t> voiceCachePosition,
                                               PocketTtsLanguage language);

// Joint layout: caches [2, 1, 512, 16, 64] (keys, then values). Split layout: caches (keys) and vCaches (values),
// [1, 512, 16, 64] each. positions: [1] float counters. The arrays are shared; clone for an independent copy.
struct KVCacheState {
    std::vector<MLMultiArrayPtr> caches;
    std::optional<std::vector<MLMultiArrayPtr>> vCaches;
    std::vector<MLMultiArrayPtr> positions;
};

using FeatureMap = std::map<std::string, platform::MLFeatureValue>;

KVCacheState emptyKVCacheState(int64_t layers, bool splitKV);
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers, bool splitKV);
KVCacheState cloneKVCacheState(const KVCacheState& state);
void validateKVCacheCapacity(int64_t currentPosition, int64_t additionalPositions);
int64_t kvCachePosition(const KVCacheState& state);
MLMultiArrayPtr createConditioningToken(const std::vector<float>& source, int64_t offset, int64_t dim);
void addCacheInputs(FeatureMap& inputs, const KVCacheState& state, int64_t layers);
void extractCacheOutputs(const platform::MLFeatureProvider& output, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel);
// Splits `tokenCount` conditioning tokens (transformerDim floats each, read from `flatConditioning`; values it lacks
// stay zero) into blocks of at most condPrefillMaxTokens, the prefill model's fixed input, and hands each to `runBlock`
// as a zero-padded [1, condPrefillMaxTokens, transformerDim] array with its number of valid rows.
void forEachCondPrefillBlock(const std::vector<float>& flatConditioning, int64_t tokenCount,
                             const std::function<void(const MLMultiArrayPtr& conditioning, int64_t validRows)>&
                                 runBlock);
void runCondPrefill(const std::vector<float>& flatConditioning, int64_t tokenCount, KVCacheState& state,
                    const platform::MLModel& model, const PocketTtsLayerKeys& layerKeys);

struct FlowLMStepResult {
    MLMultiArrayPtr transformerOut;
    float eosLogit = 0;
};
FlowLMStepResult runFlowLMStep(const MLMultiArrayPtr& sequence, const MLMultiArrayPtr& bosEmb, KVCacheState& state,
                               const platform::MLModel& model, const PocketTtsLayerKeys& layerKeys);

struct PrefillModels {
    const platform::MLModel* model = nullptr;  // conditioning step
    const PocketTtsLayerKeys* layerKeys = nullptr;
    const platform::MLModel* prefillModel = nullptr;
    const PocketTtsLayerKeys* prefillLayerKeys = nullptr;  // absent: no fast prefill
    bool useFastPrefill = true;
};
// The text part of the conditioning, appended to a cache that already holds the voice.
void prefillText(KVCacheState& state, const std::vector<std::vector<float>>& textEmbeddings, const PrefillModels& models);
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const PrefillModels& models);

// The first `count` values of a float16/32/64 array through its strides; processingFailed naming `what` when the
// array holds fewer or is not a float array.
std::vector<float> readFloats(const platform::MLMultiArray& array, int64_t count, const std::string& what);
// A new float32 [1, dim] array of the first dim values.
MLMultiArrayPtr reshapeToFlat(const platform::MLMultiArray& array, int64_t dim);
std::vector<float> flowDecode(const platform::MLMultiArray& transformerOut, float temperature,
                              const platform::MLModel& model, SeededRNG& rng);

struct MimiState {
    std::map<std::string, MLMultiArrayPtr> tensors;
};
MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys);
std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const platform::MLModel& model,
                                  const PocketTtsMimiKeys& mimiKeys);
std::vector<float> readFloatArray(const platform::MLMultiArray& array, int64_t count);

struct AudioFrame {
    std::vector<float> samples;
    int64_t frameIndex = 0;  // from 0 within its chunk
    int64_t chunkIndex = 0;
    int64_t chunkCount = 0;
    std::optional<int64_t> utteranceIndex;
};

std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids, const PocketTtsConstantsBundle& constants);
// (words + 2) * 12.5 truncated; words split at U+0020.
int64_t estimateMaxFrames(std::string_view text);
MLMultiArrayPtr createNaNSequence();
MLMultiArrayPtr createSequenceFromLatent(const std::vector<float>& latent);
MLMultiArrayPtr createBosEmbedding(const std::vector<float>& bosEmbedding);

// Everything one chunk's generation reads. Pointers stay valid for the call.
struct ChunkModels {
    PrefillModels prefill;
    const platform::MLModel* flowLM = nullptr;
    const PocketTtsLayerKeys* flowLMKeys = nullptr;
    const platform::MLModel* flowDecoder = nullptr;
    const platform::MLModel* mimiDecoder = nullptr;
    const PocketTtsMimiKeys* mimiKeys = nullptr;
};

struct ChunkRequest {
    TextChunk chunk;
    int64_t chunkIndex = 0;
    int64_t chunkCount = 1;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    const PocketTtsConstantsBundle* constants = nullptr;
    const PocketTtsVoiceData* voice = nullptr;
    MLMultiArrayPtr bosEmbedding;  // [32], from createBosEmbedding
    // When set, each chunk starts from a clone of this voice-conditioned cache (sessions) instead of conditioning
    // the voice again.
    const KVCacheState* voiceCache = nullptr;
    float temperature = PocketTtsConstants::temperature;
};

// Receives (samples, frame index) before the next step starts.
using FrameSink = std::function<void(std::vector<float> samples, int64_t frameIndex)>;
// Asked before every step; true stops the chunk quietly (no end check).
using StopCheck = std::function<bool()>;

struct ChunkOutcome {
    int64_t frames = 0;        // frames delivered
    int64_t flowLMSteps = 0;   // flow-LM predictions run
    std::optional<int64_t> eosStep;
    int64_t conditionedPosition = 0;
    bool stopped = false;
};
// Generates one chunk with the generator and Mimi state carried across chunks. Throws processingFailed when the
// cache ran out before the text was spoken, and every error of the steps.
ChunkOutcome generateChunk(const ChunkRequest& request, const ChunkModels& models, SeededRNG& rng,
                           MimiState& mimiState, const FrameSink& sink, const StopCheck& shouldStop = {});

namespace Context {
// The store bound on this thread, or null.
PocketTtsModelStore* modelStore();
}  // namespace Context

// Binds a store on this thread for the binder's life and restores the previous binding (also on exceptions).
class ModelStoreBinding {
public:
    explicit ModelStoreBinding(PocketTtsModelStore* store);
    ~ModelStoreBinding();
    ModelStoreBinding(const ModelStoreBinding&) = delete;
    ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

private:
    PocketTtsModelStore* previous_;
};

template <class F>
decltype(auto) withModelStore(PocketTtsModelStore& store, F&& operation) {
    ModelStoreBinding binding(&store);
    return std::forward<F>(operation)();
}

}  // namespace PocketTtsSynthesizer
}  // namespace sonavex
