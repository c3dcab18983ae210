// The key/value cache of the stateless transformers and the steps that append to it.
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/ml/Feature.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"

namespace sonavex::PocketTtsSynthesizer {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// kMax bounds every position counter; kDim is the float count of one conditioning token and of one
// cached key or value row per position.
constexpr int64_t kMax = PocketTtsConstants::kvCacheMaxLen;
constexpr int64_t kDim = PocketTtsConstants::transformerDim;
// The joint layout keeps keys and values in one array, keys in the first half of the leading
// dimension of 2; the split layout gives keys and values separate arrays of the shape below.
const std::vector<int64_t> kJointShape{2, 1, kMax, 16, 64};
const std::vector<int64_t> kSplitShape{1, kMax, 16, 64};

// A one-element float32 array that serves both as a layer's position counter and as the valid_len
// input, so the integers it holds are exact only up to 2^24.
MLMultiArrayPtr counter(double value) {
    auto a = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    a->set(int64_t{0}, value);
    return a;
}

// A prediction output as a multi-array, or null.
MLMultiArrayPtr outputArray(const platform::MLFeatureProvider& output, const std::string& name) {
    const std::optional<MLFeatureValue> value = output.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// Element 0 of a counter as an integer position; a value that is not finite or not a position is refused.
int64_t readCounter(const MLMultiArray& array) {
    // The range is tested on the float before the cast so that the conversion to an integer is
    // always defined; truncation maps 3.9 to 3 and -0.5 to 0. Negative results pass here and are
    // refused wherever validateKVCacheCapacity is applied.
    if (array.count() < 1) throw PocketTTSError::processingFailed("PocketTTS KV cache position counter is empty");
    const float value = static_cast<float>(array.get(int64_t{0}));
    if (!std::isfinite(value) || value < -2147483648.0f || value >= 2147483648.0f)
        throw PocketTTSError::processingFailed("PocketTTS KV cache position counter is not a valid position");
    return static_cast<int64_t>(value);  // truncation toward zero
}

// Sends one token of kDim floats, starting at offset, through the single-token model. Capacity for
// one position is checked before predicting, and the model's outputs then replace the layer arrays
// in state.
void conditioningStep(const std::vector<float>& source, int64_t offset, KVCacheState& state,
                      const platform::MLModel& model, const PocketTtsLayerKeys& keys) {
    auto token = createConditioningToken(source, offset, kDim);
    validateKVCacheCapacity(kvCachePosition(state), 1);
    FeatureMap inputs{{"conditioning", MLFeatureValue(token)}};
    addCacheInputs(inputs, state, static_cast<int64_t>(keys.cacheKeys.size()));
    const auto output = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    extractCacheOutputs(*output, state, keys, "cond_step");
}

// Built on first use and shared by every later call.
const AppLogger& pocketTtsKVCacheLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

}  // namespace

// Passes when position p lies in [0, kMax] and n more positions fit. The sum is tested as kMax - p
// >= n so that a huge n cannot overflow p + n. For example, p = kMax - 1 allows n = 1 but throws
// for n = 2.
void validateKVCacheCapacity(int64_t p, int64_t n) {
    if (p >= 0 && p <= kMax && n >= 0 && kMax - p >= n) return;
    throw PocketTTSError::processingFailed("PocketTTS KV cache capacity exceeded: position " + std::to_string(p) +
                                           ", requested " + std::to_string(n) +
                                           " additional position(s), capacity " + std::to_string(kMax));
}

// All layers advance together, so every counter must read the same position. The first layer's
// value is returned, and a state with no counters is refused rather than reported as position 0.
int64_t kvCachePosition(const KVCacheState& state) {
    if (state.positions.empty())
        throw PocketTTSError::processingFailed("PocketTTS KV cache state has no position counters");
    const int64_t first = readCounter(*state.positions.front());
    for (size_t i = 1; i < state.positions.size(); ++i)
        if (readCounter(*state.positions[i]) != first)
            throw PocketTTSError::processingFailed("PocketTTS KV cache layer positions are inconsistent");
    return first;
}

// Each layer's position counter starts at 0. In the split layout, caches holds the key arrays and
// vCaches the value arrays; in the joint layout vCaches stays nullopt, and addCacheInputs uses
// that to choose input names.
KVCacheState emptyKVCacheState(int64_t layers, bool splitKV) {
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (int64_t i = 0; i < layers; ++i) {
        state.caches.push_back(MLMultiArray::make(splitKV ? kSplitShape : kJointShape, MLMultiArrayDataType::float32));
        if (splitKV) state.vCaches->push_back(MLMultiArray::make(kSplitShape, MLMultiArrayDataType::float32));
        state.positions.push_back(counter(0));
    }
    return state;
}

// The snapshot must match the model's layer count and hold, per layer, exactly s * 2 * kDim
// floats: s key rows followed by s value rows. For s = 3 a layer holds 6 * kDim floats, and its
// value rows start at float 3 * kDim.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers, bool splitKV) {
    if (static_cast<int64_t>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const int64_t s = snapshot.cacheSeqLen;
    if (s > kMax)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(s) +
                                               " exceeds model capacity " + std::to_string(kMax));
    if (s < 0) throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(s) + " is negative");
    for (size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto count = static_cast<int64_t>(snapshot.layers[i].cache.size());
        if (count != s * 2 * kDim)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(count) + " floats, expected " +
                                                   std::to_string(s * 2 * kDim));
    }
    KVCacheState state = emptyKVCacheState(layers, splitKV);
    const size_t half = static_cast<size_t>(s * kDim);
    for (int64_t i = 0; i < layers; ++i) {
        const auto& layer = snapshot.layers[static_cast<size_t>(i)];
        float* keys = state.caches[static_cast<size_t>(i)]->data<float>();
        // In the joint layout the values start after kMax rows of keys, in the second half of the
        // leading dimension of 2.
        float* values = splitKV ? (*state.vCaches)[static_cast<size_t>(i)]->data<float>() : keys + kMax * kDim;
        // Skipped for s = 0 so that an empty vector's data pointer never reaches memcpy.
        if (half) {
            std::memcpy(keys, layer.cache.data(), half * sizeof(float));
            std::memcpy(values, layer.cache.data() + half, half * sizeof(float));
        }
        // The counter comes from the layer's own offset rather than from s, and it is rounded
        // through float32 because every counter is float32.
        state.positions[static_cast<size_t>(i)]->set(int64_t{0}, static_cast<double>(static_cast<float>(layer.offset)));
    }
    return state;
}

KVCacheState cloneKVCacheState(const KVCacheState& state) {
    // Each array is copied by its own shape, type and strides into a contiguous array of the same type.
    KVCacheState copy;
    for (const auto& a : state.caches) copy.caches.push_back(a->clone());
    if (state.vCaches) {
        copy.vCaches.emplace();
        for (const auto& a : *state.vCaches) copy.vCaches->push_back(a->clone());
    }
    for (const auto& a : state.positions) copy.positions.push_back(a->clone());
    return copy;
}

// Copies dim floats of source, starting at offset, into a [1, 1, dim] array. The bounds test
// subtracts instead of adding so that offset + dim cannot overflow. With a source of 2 * kDim
// floats and dim = kDim, offset kDim passes and offset kDim + 1 throws.
MLMultiArrayPtr createConditioningToken(const std::vector<float>& source, int64_t offset, int64_t dim) {
    if (offset < 0 || dim < 0 || offset > static_cast<int64_t>(source.size()) ||
        static_cast<int64_t>(source.size()) - offset < dim)
        throw PocketTTSError::processingFailed("PocketTTS conditioning token is out of range of its source");
    auto token = MLMultiArray::make({1, 1, dim}, MLMultiArrayDataType::float32);
    if (dim) std::memcpy(token->data<float>(), source.data() + offset, static_cast<size_t>(dim) * sizeof(float));
    return token;
}

// The state must have at least `layers` entries in every list. Input names follow the state's
// layout, not the keys: k_cache{i} and v_cache{i} when vCaches exists, otherwise cache{i}, plus
// position{i} in both cases. insert_or_assign overwrites any entry already present under that
// name.
void addCacheInputs(FeatureMap& inputs, const KVCacheState& state, int64_t layers) {
    if (static_cast<int64_t>(state.caches.size()) < layers || static_cast<int64_t>(state.positions.size()) < layers ||
        (state.vCaches && static_cast<int64_t>(state.vCaches->size()) < layers))
        throw PocketTTSError::processingFailed("PocketTTS KV cache state has fewer layers than the model");
    for (int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        const auto k = static_cast<size_t>(i);
        if (state.vCaches) {
            inputs.insert_or_assign("k_cache" + n, MLFeatureValue(state.caches[k]));
            inputs.insert_or_assign("v_cache" + n, MLFeatureValue((*state.vCaches)[k]));
        } else {
            inputs.insert_or_assign("cache" + n, MLFeatureValue(state.caches[k]));
        }
        inputs.insert_or_assign("position" + n, MLFeatureValue(state.positions[k]));
    }
}

// Replaces each layer's cache and position arrays with the outputs named in keys, first growing
// the lists if they are shorter than the keys. A missing output throws after earlier layers have
// already been replaced. When keys name value caches, that output is required even if the state
// has no vCaches, in which case it is dropped.
void extractCacheOutputs(const platform::MLFeatureProvider& output, KVCacheState& state,
                         const PocketTtsLayerKeys& keys, const std::string& label) {
    const size_t layers = keys.cacheKeys.size();
    if (state.caches.size() < layers) state.caches.resize(layers);
    if (state.positions.size() < layers) state.positions.resize(layers);
    if (state.vCaches && state.vCaches->size() < layers) state.vCaches->resize(layers);
    for (size_t i = 0; i < layers; ++i) {
        auto cache = outputArray(output, keys.cacheKeys[i]);
        if (!cache) throw PocketTTSError::processingFailed("Missing " + label + " cache output: " + keys.cacheKeys[i]);
        const std::string& positionName = i < keys.positionKeys.size() ? keys.positionKeys[i] : std::string();
        auto position = outputArray(output, positionName);
        if (!position) throw PocketTTSError::processingFailed("Missing " + label + " position output: " + positionName);
        state.caches[i] = std::move(cache);
        state.positions[i] = std::move(position);
        if (keys.vCacheKeys) {
            const std::string& vName = i < keys.vCacheKeys->size() ? (*keys.vCacheKeys)[i] : std::string();
            auto v = outputArray(output, vName);
            if (!v) throw PocketTTSError::processingFailed("Missing " + label + " v-cache output: " + vName);
            if (state.vCaches) (*state.vCaches)[i] = std::move(v);
        }
    }
}

// Feeds tokens in blocks of condPrefillMaxTokens rows. Every block array has the full row count,
// and n tells how many leading rows are real. With a block size of 8 and 19 tokens, runBlock sees
// n = 8, 8, 3.
void forEachCondPrefillBlock(const std::vector<float>& flat, int64_t tokenCount,
                             const std::function<void(const MLMultiArrayPtr&, int64_t)>& runBlock) {
    const int64_t rows = PocketTtsConstants::condPrefillMaxTokens;
    for (int64_t o = 0; o < tokenCount;) {
        const int64_t n = std::min(tokenCount - o, rows);
        auto conditioning = MLMultiArray::make({1, rows, kDim}, MLMultiArrayDataType::float32);
        // The copy is capped by what flat still holds, so a flat shorter than tokenCount * kDim is
        // never read past its end; rows that are not copied keep whatever make gave them.
        const int64_t available = static_cast<int64_t>(flat.size()) - o * kDim;
        const int64_t copy = std::min(available, n * kDim);
        if (copy > 0)
            std::memcpy(conditioning->data<float>(), flat.data() + o * kDim, static_cast<size_t>(copy) * sizeof(float));
        runBlock(conditioning, n);
        o += n;
    }
}

// A zero or negative token count changes nothing. Capacity is checked once for the whole run,
// before the first block, so a run that would overflow fails before any block updates the state.
void runCondPrefill(const std::vector<float>& flat, int64_t tokenCount, KVCacheState& state,
                    const platform::MLModel& model, const PocketTtsLayerKeys& keys) {
    if (tokenCount < 1) return;
    validateKVCacheCapacity(kvCachePosition(state), tokenCount);
    forEachCondPrefillBlock(flat, tokenCount, [&](const MLMultiArrayPtr& conditioning, int64_t n) {
        FeatureMap inputs{{"conditioning", MLFeatureValue(conditioning)},
                          {"valid_len", MLFeatureValue(counter(static_cast<double>(n)))}};
        addCacheInputs(inputs, state, static_cast<int64_t>(keys.cacheKeys.size()));
        const auto output = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
        extractCacheOutputs(*output, state, keys, "cond_prefill");
    });
}

// Runs one flow-LM step: it checks room for one position and that keys name the hidden and EOS
// outputs, predicts, reads the single EOS logit, and then advances the caches. bos_emb is an input
// only when keys carry no value-cache names.
FlowLMStepResult runFlowLMStep(const MLMultiArrayPtr& sequence, const MLMultiArrayPtr& bosEmb, KVCacheState& state,
                               const platform::MLModel& model, const PocketTtsLayerKeys& keys) {
    validateKVCacheCapacity(kvCachePosition(state), 1);
    if (!keys.transformerOut || !keys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    FeatureMap inputs{{"sequence", MLFeatureValue(sequence)}};
    if (!keys.vCacheKeys) inputs.insert_or_assign("bos_emb", MLFeatureValue(bosEmb));
    addCacheInputs(inputs, state, static_cast<int64_t>(keys.cacheKeys.size()));
    const auto output = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    auto hidden = outputArray(*output, *keys.transformerOut);
    if (!hidden) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    auto eos = outputArray(*output, *keys.eosLogit);
    if (!eos) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    const float logit = readFloats(*eos, 1, "flowlm_step EOS logit").front();
    extractCacheOutputs(*output, state, keys, "flowlm_step");
    return {std::move(hidden), logit};
}

void prefillText(KVCacheState& state, const std::vector<std::vector<float>>& textEmbeddings, const PrefillModels& models) {
    // The batched path needs the flag plus both the prefill model and its keys; otherwise each
    // embedding is fed as its own token. On the per-token path each embedding must hold at least
    // kDim floats, and only its first kDim are read.
    const bool fast = models.useFastPrefill && models.prefillLayerKeys && models.prefillModel;
    if (fast && !textEmbeddings.empty()) {
        std::vector<float> flat;
        flat.reserve(textEmbeddings.size() * static_cast<size_t>(kDim));
        for (const auto& e : textEmbeddings) flat.insert(flat.end(), e.begin(), e.end());
        runCondPrefill(flat, static_cast<int64_t>(textEmbeddings.size()), state, *models.prefillModel,
                       *models.prefillLayerKeys);
    } else {
        for (const auto& e : textEmbeddings) conditioningStep(e, 0, state, *models.model, *models.layerKeys);
    }
}

// Fills the cache in this order: a voice snapshot, if present, stands in for the whole voice
// prefix; otherwise the bos_before_voice token comes first, then promptLength prompt frames. Text
// embeddings always come last. The layout (split or joint) and the layer count come from
// models.layerKeys even when the batched prefill model is used.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voice, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const PrefillModels& models) {
    const PocketTtsLayerKeys& keys = *models.layerKeys;
    const auto layers = static_cast<int64_t>(keys.cacheKeys.size());
    const bool split = keys.vCacheKeys.has_value();
    const bool fast = models.useFastPrefill && models.prefillLayerKeys && models.prefillModel;
    KVCacheState state;
    if (voice.cacheSnapshot) {
        state = kvCacheStateFromSnapshot(*voice.cacheSnapshot, layers, split);
    } else {
        state = emptyKVCacheState(layers, split);
        if (voice.promptLength >= 1) {
            if (!bosBeforeVoice)
                throw PocketTTSError::processingFailed(
                    "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language "
                    "pack to get constants_bin/bos_before_voice.bin (see the toolkit's issue tracker).");
            if (bosBeforeVoice->size() != static_cast<size_t>(kDim))
                throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                                                       " floats, expected 1024");
            // The prompt must hold every frame it claims before anything is read from it.
            if (voice.promptLength > static_cast<int64_t>(voice.audioPrompt.size()) / kDim)
                throw PocketTTSError::processingFailed(
                    "PocketTTS voice prompt holds " + std::to_string(voice.audioPrompt.size()) + " floats, fewer than " +
                    std::to_string(voice.promptLength) + " frames of 1024");
            // On the batched path the bos token and the prompt frames form one flat run of
            // promptLength + 1 tokens, in the same order as on the per-token path.
            if (fast) {
                std::vector<float> flat(*bosBeforeVoice);
                flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + voice.promptLength * kDim);
                runCondPrefill(flat, voice.promptLength + 1, state, *models.prefillModel, *models.prefillLayerKeys);
            } else {
                conditioningStep(*bosBeforeVoice, 0, state, *models.model, keys);
                for (int64_t k = 0; k < voice.promptLength; ++k)
                    conditioningStep(voice.audioPrompt, k * kDim, state, *models.model, keys);
            }
        }
    }
    prefillText(state, textEmbeddings, models);
    // The kvCachePosition call here also rechecks that all layer counters agree, and it throws if
    // they do not.
    pocketTtsKVCacheLogger().debug("KV cache prefilled to position " + std::to_string(kvCachePosition(state)));
    return state;
}

}  // namespace sonavex::PocketTtsSynthesizer
