#include "Sonavex/tts/chatterbox/ChatterboxNanoSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Clock.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxFlowStage.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxMLSupport.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoConstants.hpp"

namespace sonavex {

namespace NanoC = ChatterboxNanoConstants;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayPtr;

namespace {

constexpr int64_t kNanoHidden = NanoC::hiddenSize;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

double nanoNow() { return platform::systemClock().monotonicSeconds(); }

MLMultiArrayPtr nanoOutputArray(const platform::MLFeatureProvider& provider, const std::string& name) {
    const auto value = provider.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

void copyRow(float* destination, std::span<const float> row) {
    std::copy_n(row.begin(), std::min<size_t>(row.size(), kNanoHidden), destination);
}

// p_i = exp(L_i - max) for finite scores (0 for negative infinity), with their sum.
float expWeights(const std::vector<float>& logits, std::vector<float>& p) {
    p.assign(logits.size(), 0.0f);
    if (logits.empty()) return 0;
    const float m = *std::max_element(logits.begin(), logits.end());
    float sum = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (logits[i] == kNegativeInfinity) continue;
        p[i] = std::exp(logits[i] - m);
        sum += p[i];
    }
    return sum;
}

}  // namespace

std::int64_t ChatterboxNanoSynthesizer::sample(std::vector<float>& logits, std::span<const std::int64_t> generated,
                                               float temperature, std::int64_t topK, float topP,
                                               float repetitionPenalty, SplitMix64& rng) {
    const int64_t n = static_cast<int64_t>(logits.size());
    if (temperature > 0 && temperature != 1.0f) {
        const float r = 1.0f / temperature;
        for (float& v : logits) v *= r;
    }
    if (topK >= 1 && topK < n) {
        std::vector<float> sorted = logits;
        std::nth_element(sorted.begin(), sorted.begin() + (topK - 1), sorted.end(), std::greater<float>());
        const float threshold = sorted[static_cast<size_t>(topK - 1)];
        for (float& v : logits)
            if (v < threshold) v = kNegativeInfinity;
    }
    std::vector<float> p;
    if (topP < 1.0f && n > 0) {
        const float s = expWeights(logits, p);
        std::vector<int64_t> order(static_cast<size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return p[a] > p[b]; });
        float c = 0;
        size_t kept = order.size();
        for (size_t k = 0; k < order.size(); ++k) {
            c += p[order[k]] / s;
            if (c >= topP) {
                kept = k + 1;
                break;
            }
        }
        for (size_t k = kept; k < order.size(); ++k) logits[order[k]] = kNegativeInfinity;
    }
    if (repetitionPenalty != 1.0f) {
        std::vector<unsigned char> seen(static_cast<size_t>(n), 0);
        for (const int64_t id : generated) {
            if (id < 0 || id >= n || seen[id]) continue;
            seen[id] = 1;
            float& v = logits[id];
            if (!std::isfinite(v)) continue;
            v = v < 0 ? v * repetitionPenalty : v / repetitionPenalty;
        }
    }
    const float s = expWeights(logits, p);
    float target = s * static_cast<float>(rng.nextUniform());
    int64_t last = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (p[i] > 0) {
            target -= p[i];
            if (target <= 0) return i;
            last = i;
        }
    }
    return last;
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(std::string_view text,
                                                                        const Settings& settings,
                                                                        std::uint64_t seed) const {
    if (!models_.tokenizer || !models_.tables || !models_.voice || !models_.prefill || !models_.decode ||
        !models_.flow || !models_.vocoder)
        throw ChatterboxError::processingFailed("models unavailable");
    const ChatterboxTables::Nano& tables = *models_.tables;
    const ChatterboxTables::Voice& voice = *models_.voice;

    const int64_t condRows = voice.condEmb.rows;
    // Encoding stops one id past the budget: a text that cannot fit is refused without encoding all of it (the
    // count reported is then that of the ids found before stopping).
    const int64_t textBudget = std::max<int64_t>(0, NanoC::prefillLength - 1 - condRows);
    const std::vector<int64_t> textIds =
        models_.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text), static_cast<size_t>(textBudget));
    const int64_t n = static_cast<int64_t>(textIds.size());
    const int64_t G = condRows + n + 1;
    if (G > NanoC::prefillLength) throw ChatterboxError::textTooLong(n, NanoC::prefillLength - 1 - condRows);

    Result result;
    auto embeds = MLMultiArray::make({1, NanoC::prefillLength, kNanoHidden}, MLMultiArrayDataType::float32);
    {
        float* e = embeds->data<float>();
        int64_t row = 0;
        for (int64_t r = 0; r < condRows; ++r) copyRow(e + (row++) * kNanoHidden, voice.condEmb.row(r));
        for (const int64_t id : textIds) copyRow(e + (row++) * kNanoHidden, tables.textEmb.row(id));
        copyRow(e + row * kNanoHidden, tables.speechEmb.row(NanoC::startSpeechToken));
    }
    auto inputLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    inputLen->data<int32_t>()[0] = static_cast<int32_t>(G);

    double started = nanoNow();
    auto prefillOut = models_.prefill->prediction(MLDictionaryFeatureProvider(
        {{"inputs_embeds", MLFeatureValue(embeds)}, {"input_len", MLFeatureValue(inputLen)}}));
    MLMultiArrayPtr logitsArray = nanoOutputArray(*prefillOut, "logits");
    MLMultiArrayPtr kvK = nanoOutputArray(*prefillOut, "kv_k");
    MLMultiArrayPtr kvV = nanoOutputArray(*prefillOut, "kv_v");
    if (!logitsArray || !kvK || !kvV) throw ChatterboxError::processingFailed("prefill outputs missing");
    ChatterboxMLSupport::requireCount(*logitsArray, NanoC::outputVocabSize, "prefill logits");
    std::vector<float> scores = ChatterboxMLSupport::floatBuffer(*logitsArray);
    scores.resize(NanoC::outputVocabSize);
    result.prefillSeconds = nanoNow() - started;

    auto state = models_.decode->makeState();
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, NanoC::layerCount, NanoC::layerElements);
    kvK.reset();
    kvV.reset();
    prefillOut.reset();

    const double decodeStarted = nanoNow();
    const int64_t P = static_cast<int64_t>(voice.promptTokens.size());
    const int64_t maxSteps = std::min<int64_t>(NanoC::maxContext - 1 - G, NanoC::maxNewTokens);
    const int64_t budget = models_.capacity.generationBudget(P);
    std::vector<int64_t> allTokens;
    std::vector<int64_t> speechTokens;
    SplitMix64 rng(seed);
    auto step = MLMultiArray::make({1, 1, kNanoHidden}, MLMultiArrayDataType::float32);
    auto curLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    static const std::vector<int64_t> startOnly{NanoC::startSpeechToken};
    for (int64_t k = 0;; ++k) {
        const std::vector<int64_t>& generated = allTokens.empty() ? startOnly : allTokens;
        const int64_t token = sample(scores, generated, settings.temperature, settings.topK, settings.topP,
                                     settings.repetitionPenalty, rng);
        allTokens.push_back(token);
        if (token == NanoC::stopSpeechToken) break;
        if (token < NanoC::speechVocabSize) {
            speechTokens.push_back(token);
            if (static_cast<int64_t>(speechTokens.size()) > budget)
                throw ChatterboxError::generationTooLong(static_cast<int64_t>(speechTokens.size()), budget);
        }
        copyRow(step->data<float>(), tables.speechEmb.row(token));
        curLen->data<int32_t>()[0] = static_cast<int32_t>(G + k);
        const auto out = models_.decode->prediction(
            MLDictionaryFeatureProvider({{"inputs_embeds", MLFeatureValue(step)}, {"cur_len", MLFeatureValue(curLen)}}),
            *state);
        const MLMultiArrayPtr stepLogits = nanoOutputArray(*out, "logits");
        if (!stepLogits) throw ChatterboxError::processingFailed("decode outputs missing");
        ChatterboxMLSupport::requireCount(*stepLogits, NanoC::outputVocabSize, "decode logits");
        scores = ChatterboxMLSupport::floatBuffer(*stepLogits);
        scores.resize(NanoC::outputVocabSize);
        if (k + 1 == maxSteps) break;
    }
    state.reset();
    result.decodeSteps = static_cast<int64_t>(allTokens.size());
    result.decodeSeconds = nanoNow() - decodeStarted;

    if (speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    speechTokens.insert(speechTokens.end(), NanoC::silenceTokenCount, NanoC::silenceToken);
    const int64_t N = static_cast<int64_t>(speechTokens.size());
    result.speechTokenCount = N;

    const ChatterboxFlowStage::Buckets buckets{models_.capacity.flowTokenBucket(), models_.capacity.melFrameBucket()};
    auto rendered = ChatterboxFlowStage::render(*models_.flow, *models_.vocoder, voice, speechTokens, P, buckets, rng);
    result.samples = std::move(rendered.samples);
    result.flowSeconds = rendered.flowSeconds;
    result.vocoderSeconds = rendered.vocoderSeconds;
    return result;
}

}  // namespace sonavex
