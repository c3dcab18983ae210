// The Cohere decoder's greedy loop: the caller owns the key/value caches, feeds them with every step and takes the
// updated ones back; masks, logit penalties and the stopping rules live here.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "Platform/dsp/Half.hpp"
#include "Sonavex/asr/offline/CoherePipeline.hpp"
#include "Sonavex/asr/offline/OfflineArrays.hpp"
#include "Sonavex/foundation/TokenSampling.hpp"

namespace sonavex {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Written into masked positions of both attention masks; open positions stay 0.
constexpr double maskedValue = -10000.0;
// Assigned to the logits of tokens the n-gram rule bans, so the argmax passes over them unless
// every token is banned.
constexpr float bannedLogit = -1e9f;

// Takes the element type of the first layer's key cache input and uses it for every cache and
// mask; falls back to float16 when that input is absent, is not a multi-array or has no
// constraint.
MLMultiArrayDataType cacheDataType(const platform::MLModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto it = inputs.find("k_cache_0");
    if (it == inputs.end() || it->second.type != platform::MLFeatureType::multiArray ||
        !it->second.multiArrayConstraint) {
        return MLMultiArrayDataType::float16;
    }
    return it->second.multiArrayConstraint->dataType;
}

// Positions [from, to) of the last dimension of a [1, 1, 1, n] mask.
void mask(MLMultiArray& array, int64_t from, int64_t to) {
    // Half precision is written as raw bits, float32 directly and any other type through the
    // per-element setter; the caller must keep from ≤ to within the element count.
    if (array.dataType() == MLMultiArrayDataType::float16) {
        const uint16_t bits = platform::dsp::doubleToHalf(maskedValue);
        uint16_t* data = array.data<uint16_t>();
        for (int64_t i = from; i < to; ++i) data[i] = bits;
    } else if (array.dataType() == MLMultiArrayDataType::float32) {
        float* data = array.data<float>();
        for (int64_t i = from; i < to; ++i) data[i] = static_cast<float>(maskedValue);
    } else {
        for (int64_t i = from; i < to; ++i) array.set(i, maskedValue);
    }
}

// Builds the [1, 1] int32 input used for token ids and positions; the value is narrowed to 32
// bits.
std::shared_ptr<MLMultiArray> int32Matrix(int64_t value) {
    auto array = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    array->data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

// Shared [1, heads, maxSeqLen, headDim] = [1, 8, 108, 128] shape, used both to allocate the caches
// and to check every updated cache the decoder returns.
const std::vector<int64_t>& cacheShape() {
    static const std::vector<int64_t> shape = {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                               CohereAsrConfig::headDim};
    return shape;
}

}  // namespace

std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(int64_t encoderSeqLen, int64_t encoderValid,
                                                                      MLMultiArrayDataType dtype) {
    auto array = MLMultiArray::make({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(*array);
    // Clamping keeps the open prefix inside the array: with 10 encoder frames and 7 valid,
    // positions 7–9 are masked; a valid count above 10 masks nothing and a negative one masks all.
    mask(*array, std::clamp<int64_t>(encoderValid, 0, encoderSeqLen), encoderSeqLen);
    return array;
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(int64_t step, bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
    // Without the static mask the array grows to step + 1 entries, all open, so each step sees
    // every position so far.
    if (!useStatic) {
        auto array = MLMultiArray::make({1, 1, 1, step + 1}, dtype);
        zeroFill(*array);
        return array;
    }
    auto array = MLMultiArray::make({1, 1, 1, CohereAsrConfig::maxSeqLen}, dtype);
    zeroFill(*array);
    // The static mask always spans maxSeqLen: at step 3, positions 0–3 stay 0 and 4–107 are
    // masked.
    mask(*array, std::clamp<int64_t>(step + 1, 0, CohereAsrConfig::maxSeqLen), CohereAsrConfig::maxSeqLen);
    return array;
}

void CoherePipeline::zeroFill(MLMultiArray& array) {
    // Contiguous arrays other than float64 are cleared with one memset; the rest go through fill.
    if (array.isContiguous() && array.dataType() != MLMultiArrayDataType::float64) {
        std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count() * platform::elementSize(array.dataType())));
    } else {
        array.fill(0.0);
    }
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& array) { return array.toFloatVector(); }

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& logits, const std::vector<int64_t>& history,
                                            float penalty) {
    // A penalty of exactly 1 or an empty history leaves the logits untouched.
    if (penalty == 1.0f || history.empty()) return;
    TokenSampling::penaliseRepetition(logits, history, penalty, TokenSampling::NonFiniteLogits::penalised);
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& logits, const std::vector<int64_t>& history, int64_t n) {
    const auto length = static_cast<int64_t>(history.size());
    // n below 1 turns the rule off; with fewer than n − 1 tokens there is no full key to match.
    if (n < 1 || length < n - 1) return;
    std::set<int64_t> banned;
    // A unigram rule bans every token already in the history.
    if (n == 1) {
        banned.insert(history.begin(), history.end());
    } else {
        // The key is the last n − 1 tokens; every earlier window of n tokens that starts with the
        // key bans its final token. With n = 3 and history a b c a b, the key a b matches the
        // window a b c, so c is banned.
        const auto key = history.end() - (n - 1);
        for (int64_t i = 0; i + n <= length; ++i) {
            if (std::equal(key, history.end(), history.begin() + i)) banned.insert(history[static_cast<size_t>(i + n - 1)]);
        }
    }
    for (int64_t id : banned) {
        // Ids outside the logit vector are skipped.
        if (id >= 0 && id < static_cast<int64_t>(logits.size())) logits[static_cast<size_t>(id)] = bannedLogit;
    }
}

std::vector<int64_t> CoherePipeline::decodeCacheExternal(const std::shared_ptr<MLMultiArray>& encoderHidden,
                                                         int64_t encoderValidFrames, CohereAsrConfig::Language language,
                                                         const DecodingSettings& settings,
                                                         const platform::MLModel& decoder,
                                                         bool useStaticSelfMask) const {
    if (settings.maxNewTokens < 0) {
        throw CohereAsrError::invalidInput("maxNewTokens must not be negative, got " +
                                           std::to_string(settings.maxNewTokens));
    }
    // Every cache starts zero-filled in the decoder's cache type, one key and one value array per
    // layer.
    const auto dtype = cacheDataType(decoder);
    constexpr int64_t layers = CohereAsrConfig::numDecoderLayers;
    std::vector<std::shared_ptr<MLMultiArray>> keys, values;
    for (int64_t i = 0; i < layers; ++i) {
        keys.push_back(MLMultiArray::make(cacheShape(), dtype));
        values.push_back(MLMultiArray::make(cacheShape(), dtype));
        zeroFill(*keys.back());
        zeroFill(*values.back());
    }
    // Encoder frames are read from dimension 1 of the hidden states; a rank below 2 gives a length
    // of 0.
    const int64_t encoderSeqLen = encoderHidden->rank() >= 2 ? encoderHidden->shape()[1] : 0;
    const auto crossMask = buildCrossAttentionMask(encoderSeqLen, encoderValidFrames, dtype);
    const auto prompt = language.promptSequence();
    const auto promptLength = static_cast<int64_t>(prompt.size());
    // Prompt and generated tokens share the maxSeqLen cache slots: maxNewTokens 50 gives min(10 +
    // 50, 108) = 60 decoder calls, and 500 gives min(10 + 108, 108) = 108.
    const int64_t maxSteps = std::min(promptLength + std::min<int64_t>(settings.maxNewTokens, CohereAsrConfig::maxSeqLen),
                                      CohereAsrConfig::maxSeqLen);
    std::vector<int64_t> generated;
    if (maxSteps == 0) return generated;

    std::vector<int64_t> history;
    int64_t step = 0;
    int64_t token = prompt[0];
    // Each decoder call feeds a single token at position step together with the current caches,
    // and returns logits plus the caches for the next call.
    while (true) {
        std::map<std::string, platform::MLFeatureValue> inputs = {
            {"input_id", int32Matrix(token)},
            {"position_id", int32Matrix(step)},
            {"encoder_hidden_states", encoderHidden},
            {"cross_attention_mask", crossMask},
            {"attention_mask", buildSelfAttentionMask(step, useStaticSelfMask, dtype)},
        };
        for (int64_t i = 0; i < layers; ++i) {
            inputs.emplace("k_cache_" + std::to_string(i), keys[static_cast<size_t>(i)]);
            inputs.emplace("v_cache_" + std::to_string(i), values[static_cast<size_t>(i)]);
        }
        const auto outputs = decoder.prediction(*offline::provider(std::move(inputs)));
        const auto logitsArray = offline::outputArray(*outputs, "logits");
        if (!logitsArray) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        auto logits = copyLogitsFloat32(*logitsArray);
        if (logits.empty()) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");
        // Penalties run on every step, but while the prompt is being fed the choice they shape is
        // not used.
        applyRepetitionPenalty(logits, history, settings.repetitionPenalty);
        applyNoRepeatNgram(logits, history, settings.noRepeatNgram);
        const auto best = static_cast<int64_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        history.push_back(token);
        int64_t next = 0;
        // Until the last prompt token has been fed, the next input is forced from the prompt; from
        // then on the argmax is taken greedily, and end-of-sequence stops decoding without being
        // added to the result.
        if (step < promptLength - 1) {
            next = prompt[static_cast<size_t>(step + 1)];
        } else {
            if (best == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(best);
            next = best;
        }
        // Each layer's updated key and value replace the inputs; a missing output or a shape other
        // than cacheShape() throws, because the next call feeds these arrays straight back.
        for (int64_t i = 0; i < layers; ++i) {
            const std::string layer = std::to_string(i);
            auto key = offline::outputArray(*outputs, "k_cache_" + layer + "_out");
            auto value = offline::outputArray(*outputs, "v_cache_" + layer + "_out");
            if (!key || !value) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + layer);
            if (key->shape() != cacheShape() || value->shape() != cacheShape()) {
                throw CohereAsrError::decodingFailed("Updated cache for layer " + layer + " has shape " +
                                                     platform::formatShape(key->shape()) + " / " +
                                                     platform::formatShape(value->shape()) + ", expected " +
                                                     platform::formatShape(cacheShape()));
            }
            keys[static_cast<size_t>(i)] = std::move(key);
            values[static_cast<size_t>(i)] = std::move(value);
        }
        ++step;
        // Reaching maxSteps ends decoding with whatever has been generated so far.
        if (step == maxSteps) return generated;
        // Within the prompt this picks the same token as next did; after it, the greedy choice.
        token = step < promptLength ? prompt[static_cast<size_t>(step)] : next;
    }
}

}  // namespace sonavex
