/*
 * Runs one Chatterbox Nano synthesis from text to audio samples. It checks that every model is
 * loaded, then encodes the normalised text against a row budget. It builds one prefill sequence of
 * voice conditioning rows, text rows and a start-speech row, and runs the prefill model. It moves
 * the returned key/value caches into the decode model's state and samples one token per step until
 * the stop token, the step limit or the speech-token budget. After three silence tokens it hands
 * the tokens to the flow and vocoder stages, which draw from the same generator that decoding
 * used.
 */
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
#include "Sonavex/foundation/TokenSampling.hpp"
#include "Sonavex/tts/frontend/ModelArrays.hpp"

namespace sonavex {

namespace NanoC = ChatterboxNanoConstants;
using platform::MLDictionaryFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayPtr;

namespace {

// The width of every embedding row written into model inputs; copyRow never writes more than this
// many floats.
constexpr int64_t kNanoHidden = NanoC::hiddenSize;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

double nanoNow() { return platform::systemClock().monotonicSeconds(); }

// Copies at most kNanoHidden values. A shorter source row leaves the remaining destination entries
// untouched.
void copyRow(float* destination, std::span<const float> row) {
    std::copy_n(row.begin(), std::min<size_t>(row.size(), kNanoHidden), destination);
}

}  // namespace

// Temperature is applied only when it is positive and not 1, so 0 or a negative value leaves the
// logits unscaled. The nucleus is cut from the top-k survivors. The repetition penalty comes after
// both filters and leaves non-finite logits alone, so masked entries stay at minus infinity. `p`
// is scratch space reused for both weight passes.
std::int64_t ChatterboxNanoSynthesizer::sample(std::vector<float>& logits, std::span<const std::int64_t> generated,
                                               float temperature, std::int64_t topK, float topP,
                                               float repetitionPenalty, SplitMix64& rng) {
    namespace TS = TokenSampling;
    const int64_t n = static_cast<int64_t>(logits.size());
    if (temperature > 0 && temperature != 1.0f) TS::scale(logits, 1.0f / temperature);
    TS::keepTopK(logits, topK);
    std::vector<float> p(logits.size(), 0.0f);
    if (topP < 1.0f && n > 0) {
        const float total = TS::expWeights(logits, p);
        const TS::Nucleus cut = TS::nucleus(p, total, topP);
        // Every index in the nucleus order from cut.kept onward is masked to minus infinity, so it
        // carries no weight in the final draw.
        for (size_t k = cut.kept; k < cut.order.size(); ++k) logits[static_cast<size_t>(cut.order[k])] = kNegativeInfinity;
    }
    if (repetitionPenalty != 1.0f)
        TS::penaliseRepetition(logits, generated, repetitionPenalty, TS::NonFiniteLogits::leftAlone);
    // The weights are recomputed because the repetition penalty may have changed the surviving
    // logits.
    const float total = TS::expWeights(logits, p);
    return static_cast<int64_t>(TS::draw(p, total, rng, TS::ZeroWeights::skipped));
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
    // Prefill rows are the condition rows, one row per text id and one start-speech row. If
    // encoding stopped one id past textBudget, n = textBudget + 1 and G = prefillLength + 1, so
    // the check below refuses the text.
    const int64_t G = condRows + n + 1;
    if (G > NanoC::prefillLength) throw ChatterboxError::textTooLong(n, NanoC::prefillLength - 1 - condRows);

    Result result;
    // The array always spans prefillLength rows. input_len tells the model that only the first G
    // are real.
    auto embeds = MLMultiArray::make({1, NanoC::prefillLength, kNanoHidden}, MLMultiArrayDataType::float32);
    {
        float* e = embeds->data<float>();
        int64_t row = 0;
        for (int64_t r = 0; r < condRows; ++r) copyRow(e + (row++) * kNanoHidden, voice.condEmb.row(r));
        for (const int64_t id : textIds) copyRow(e + (row++) * kNanoHidden, tables.textEmb.row(id));
        // This writes row G − 1, the start-speech row the first decode step follows.
        copyRow(e + row * kNanoHidden, tables.speechEmb.row(NanoC::startSpeechToken));
    }
    auto inputLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    inputLen->data<int32_t>()[0] = static_cast<int32_t>(G);

    double started = nanoNow();
    auto prefillOut = models_.prefill->prediction(MLDictionaryFeatureProvider(
        {{"inputs_embeds", embeds}, {"input_len", inputLen}}));
    MLMultiArrayPtr logitsArray = ModelArrays::output(*prefillOut, "logits");
    MLMultiArrayPtr kvK = ModelArrays::output(*prefillOut, "kv_k");
    MLMultiArrayPtr kvV = ModelArrays::output(*prefillOut, "kv_v");
    if (!logitsArray || !kvK || !kvV) throw ChatterboxError::processingFailed("prefill outputs missing");
    ChatterboxMLSupport::requireCount(*logitsArray, NanoC::outputVocabSize, "prefill logits");
    std::vector<float> scores = ChatterboxMLSupport::floatBuffer(*logitsArray);
    // Only the first outputVocabSize values are sampled from.
    scores.resize(NanoC::outputVocabSize);
    result.prefillSeconds = nanoNow() - started;

    auto state = models_.decode->makeState();
    // The decode state must hold the prefill caches before the first decode prediction. The caches
    // and the prefill output are released straight after to free memory.
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, NanoC::layerCount, NanoC::layerElements);
    kvK.reset();
    kvV.reset();
    prefillOut.reset();

    const double decodeStarted = nanoNow();
    const int64_t P = static_cast<int64_t>(voice.promptTokens.size());
    // The context must leave room after the G prefill rows. The loop below samples at most
    // maxSteps tokens.
    const int64_t maxSteps = std::min<int64_t>(NanoC::maxContext - 1 - G, NanoC::maxNewTokens);
    const int64_t budget = models_.capacity.generationBudget(P);
    std::vector<int64_t> allTokens;
    std::vector<int64_t> speechTokens;
    SplitMix64 rng(seed);
    auto step = MLMultiArray::make({1, 1, kNanoHidden}, MLMultiArrayDataType::float32);
    auto curLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // Before any token is sampled, the repetition penalty sees only the start-speech token as
    // history.
    static const std::vector<int64_t> startOnly{NanoC::startSpeechToken};
    for (int64_t k = 0;; ++k) {
        const std::vector<int64_t>& generated = allTokens.empty() ? startOnly : allTokens;
        const int64_t token = sample(scores, generated, settings.temperature, settings.topK, settings.topP,
                                     settings.repetitionPenalty, rng);
        allTokens.push_back(token);
        if (token == NanoC::stopSpeechToken) break;
        // Ids at or above speechVocabSize are still embedded and fed back, but they are not kept
        // as speech or counted against the budget.
        if (token < NanoC::speechVocabSize) {
            speechTokens.push_back(token);
            if (static_cast<int64_t>(speechTokens.size()) > budget)
                throw ChatterboxError::generationTooLong(static_cast<int64_t>(speechTokens.size()), budget);
        }
        copyRow(step->data<float>(), tables.speechEmb.row(token));
        // The token sampled at step k sits at position G + k, directly after the prefill rows.
        curLen->data<int32_t>()[0] = static_cast<int32_t>(G + k);
        const auto out = models_.decode->prediction(
            MLDictionaryFeatureProvider({{"inputs_embeds", step}, {"cur_len", curLen}}),
            *state);
        const MLMultiArrayPtr stepLogits = ModelArrays::output(*out, "logits");
        if (!stepLogits) throw ChatterboxError::processingFailed("decode outputs missing");
        ChatterboxMLSupport::requireCount(*stepLogits, NanoC::outputVocabSize, "decode logits");
        scores = ChatterboxMLSupport::floatBuffer(*stepLogits);
        scores.resize(NanoC::outputVocabSize);
        if (k + 1 == maxSteps) break;
    }
    state.reset();
    // The stop token counts as a step when it is drawn.
    result.decodeSteps = static_cast<int64_t>(allTokens.size());
    result.decodeSeconds = nanoNow() - decodeStarted;

    if (speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    // Silence tokens are appended after the emptiness check, so they never stand in for missing
    // speech, and they are counted in speechTokenCount.
    speechTokens.insert(speechTokens.end(), NanoC::silenceTokenCount, NanoC::silenceToken);
    const int64_t N = static_cast<int64_t>(speechTokens.size());
    result.speechTokenCount = N;

    const ChatterboxFlowStage::Buckets buckets{models_.capacity.flowTokenBucket(), models_.capacity.melFrameBucket()};
    // The flow stage keeps drawing from the same generator, so the seed fixes both the sampled
    // tokens and the flow noise.
    ChatterboxFlowStage::renderInto(result, *models_.flow, *models_.vocoder, voice, speechTokens, P, buckets, rng);
    return result;
}

}  // namespace sonavex
