/*
 * Runs one multilingual Chatterbox synthesis with classifier-free guidance. Two prefill sequences
 * share the voice conditioning and positions, but only sequence 0 carries the text embeddings.
 * Their paired logits are blended into one guided row at each step. At each step an alignment
 * analyzer reads the attention over the text and may block or force the stop token. A sampler
 * applies repetition penalty, temperature, min-p and top-p before one draw, and the sampled token
 * is fed back to the stateful decode model. The speech tokens then go to the shared flow and
 * vocoder stage. phaseVector, fillGaussian and shapeAudio are static helpers that draw noise and
 * phases from the generator and trim and fade the audio.
 */
#include "Sonavex/tts/chatterbox/ChatterboxSynthesizer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxFlowStage.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxMLSupport.hpp"
#include "Sonavex/foundation/TokenSampling.hpp"
#include "Sonavex/tts/frontend/ModelArrays.hpp"

namespace sonavex {

namespace C = ChatterboxConstants;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayPtr;

namespace {

// The single-precision pi of the phase and fade formulas (bit pattern 0x40490FDA, 3.1415925).
const float kPi = std::bit_cast<float>(0x40490FDAu);

constexpr int64_t kVocab = C::outputVocabSize;
constexpr int64_t kHidden = C::hiddenSize;
constexpr int64_t kAlignStride = 1024;  // key positions per attention row

double now() { return platform::systemClock().monotonicSeconds(); }

// Adds rather than copies, so a destination row accumulates a token embedding and a position
// embedding.
void addRow(float* destination, std::span<const float> row) {
    const size_t n = std::min<size_t>(row.size(), kHidden);
    for (size_t i = 0; i < n; ++i) destination[i] += row[i];
}

// g = cond + w × (cond − uncond) over the two rows of a logits buffer.
std::vector<float> guidedLogits(const std::vector<float>& x, float cfgWeight) {
    // x holds the conditional row first and the unconditional row at offset kVocab. For example,
    // cond 2, uncond 1 and weight 0.5 give 2.5.
    std::vector<float> g(kVocab);
    for (int64_t i = 0; i < kVocab; ++i) g[i] = x[i] + cfgWeight * (x[i] - x[kVocab + i]);
    return g;
}

// Mean over three heads; head stride `headStride`, row `row` at row stride 1024.
std::vector<float> meanAttentionRow(const std::vector<float>& a, int64_t headStride, int64_t row, int64_t length) {
    // Reads a[h·headStride + row·1024 + i] for heads h = 0..2. Prefill output has two rows per
    // head, so its head stride is 2·1024, while a decode step has one row and stride 1024.
    std::vector<float> out(static_cast<size_t>(length));
    const int64_t base = row * kAlignStride;
    for (int64_t i = 0; i < length; ++i)
        out[i] = (a[base + i] + a[headStride + base + i] + a[2 * headStride + base + i]) / 3.0f;
    return out;
}

}  // namespace

// Each given row is cut to the text columns [textStart, textEnd), and columns past currFramePos
// are zeroed. currFramePos advances once per call, not per row. A row is added to the tail and
// repetition sums only if completion was already recorded before the row arrived, so rows from the
// call that sets completion are not counted.
void ChatterboxAlignmentAnalyzer::step(std::vector<float>& logits, std::span<const std::vector<float>> alignRows,
                                       std::optional<std::int64_t> nextToken) {
    const int64_t S = textEnd - textStart;
    for (const auto& given : alignRows) {
        std::vector<float> row(static_cast<size_t>(std::max<int64_t>(S, 0)), 0.0f);
        const int64_t end = std::min<int64_t>(static_cast<int64_t>(given.size()), textEnd);
        for (int64_t i = textStart; i < end; ++i) row[i - textStart] = given[i];
        // For example, with currFramePos 0 only the first text column survives.
        if (currFramePos + 1 < S)
            std::fill(row.begin() + (currFramePos + 1), row.end(), 0.0f);
        if (completedAt) {
            // Rows after completion never change, so their tail and repetition sums accumulate as they arrive.
            if (S >= 3) {
                // tailSums_ collects the last three text columns, or all of them when there are
                // fewer than three.
                for (int j = 0; j < 3; ++j) tailSums_[j] += row[S - 3 + j];
            } else {
                for (int64_t j = 0; j < S; ++j) tailSums_[j] += row[j];
            }
            // Adds the largest weight outside the last five text columns, with negative values
            // clamped to 0.
            if (S > 5) repetitionMass_ += std::max(0.0f, *std::max_element(row.begin(), row.begin() + (S - 5)));
        }
        alignment.push_back(std::move(row));
    }
    const int64_t T = static_cast<int64_t>(alignment.size());

    int64_t cur = 0;
    if (!alignment.empty() && !alignment.back().empty()) {
        const auto& last = alignment.back();
        cur = std::max_element(last.begin(), last.end()) - last.begin();  // the first of equal maxima
    }
    const int64_t jump = cur - textPosition;
    // Only moves of −3 to +6 columns are accepted. From textPosition 10, cur 16 is taken but cur
    // 17 is ignored.
    if (-4 < jump && jump < 7) textPosition = cur;
    if (!complete) {
        // Completion latches, and completedAt records the number of alignment rows at that moment.
        complete = textPosition >= S - 3;
        if (complete && !completedAt) completedAt = T;
    }

    bool longTail = false;
    bool repetition = false;
    if (complete) {
        longTail = std::any_of(std::begin(tailSums_), std::end(tailSums_), [](float s) { return s >= 5.0f; });
        repetition = S > 5 && repetitionMass_ > 5.0f;
    }

    if (nextToken) {
        generatedTokens.push_back(*nextToken);
        // Keeps a window of the last eight tokens.
        if (generatedTokens.size() > 8) generatedTokens.erase(generatedTokens.begin());
    }
    const size_t g = generatedTokens.size();
    const bool tokenRepetition = g >= 3 && generatedTokens[g - 1] == generatedTokens[g - 2];

    const bool eosInRange = eosIndex >= 0 && eosIndex < static_cast<int64_t>(logits.size());
    // While attention sits before the last three text columns of a text longer than five, the stop
    // token is effectively forbidden.
    if (S > 5 && cur < S - 3 && eosInRange) logits[eosIndex] = -32768.0f;
    if (longTail || repetition || tokenRepetition) {
        // Any trigger leaves the stop token as the only practical choice.
        std::fill(logits.begin(), logits.end(), -32768.0f);
        if (eosInRange) logits[eosIndex] = 32768.0f;
    }
    ++currFramePos;
}

// The repetition penalty comes first here, before temperature, and also penalises non-finite
// logits. Temperature is clamped to at least 1e-6, so 0 scales by 1e6 and makes sampling close to
// greedy.
std::int64_t ChatterboxSynthesizer::sample(std::vector<float>& logits, std::span<const std::int64_t> generated,
                                           float temperature, float repetitionPenalty, float minP, float topP,
                                           SplitMix64& rng) {
    namespace TS = TokenSampling;
    const int64_t n = static_cast<int64_t>(logits.size());
    if (repetitionPenalty != 1.0f)
        TS::penaliseRepetition(logits, generated, repetitionPenalty, TS::NonFiniteLogits::penalised);
    if (temperature != 1.0f) TS::scale(logits, 1.0f / std::max(temperature, 0.000001f));

    // Because p aliases logits, the caller's vector ends up holding probabilities, not logits.
    std::vector<float>& p = logits;  // probabilities replace the logits in place
    if (n > 0) TS::normalise(p, TS::expWeights(logits, p));
    if (minP > 0) TS::keepMinP(p, minP);
    if (topP < 1.0f && n > 0) {
        const TS::Nucleus cut = TS::nucleus(p, 1.0f, topP);
        for (size_t j = cut.kept; j < cut.order.size(); ++j) p[static_cast<size_t>(cut.order[j])] = 0;
        // Renormalising only when kept mass is nonzero avoids a division by zero; the draw then
        // uses a total of 1.
        if (cut.mass != 0) TS::normalise(p, cut.mass);
    }
    return static_cast<int64_t>(TS::draw(p, 1.0f, rng, TS::ZeroWeights::skipped));
}

void ChatterboxSynthesizer::fillGaussian(float* out, std::size_t count, SplitMix64& rng) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(rng.nextGaussian());
}

std::vector<float> ChatterboxSynthesizer::phaseVector(SplitMix64& rng) {
    std::vector<float> phases(C::hiftHarmonics, 0.0f);
    for (int h = 1; h < C::hiftHarmonics; ++h) {
        const float u = static_cast<float>(rng.nextUniform());
        // Maps u linearly to 2u·π − π, so u = 0.25 gives −π/2. Harmonic 0 keeps phase 0 and
        // consumes no random value.
        phases[h] = (u + u) * kPi - kPi;
    }
    return phases;
}

void ChatterboxSynthesizer::shapeAudio(std::vector<float>& samples, std::int64_t melFrames) {
    // Samples are only ever trimmed, never padded, and a negative frame count clamps to 0, which
    // empties the buffer.
    const int64_t keep = std::max<int64_t>(0, melFrames) * C::samplesPerMelFrame;
    if (static_cast<int64_t>(samples.size()) > keep) samples.resize(static_cast<size_t>(keep));
    const int64_t count = static_cast<int64_t>(samples.size());
    const int64_t edge = C::samplesPerMelFrame;
    std::fill(samples.begin(), samples.begin() + std::min(count, edge), 0.0f);
    for (int64_t i = 0; i < edge && edge + i < count; ++i) {
        // This is π − iπ/479, so the gain rises from 0 at i = 0 to 1 at i = 479. The first frame
        // is silenced and the second fades in.
        const float gain = (std::cos(static_cast<float>(i) * kPi / -479.0f + kPi) + 1.0f) * 0.5f;
        samples[edge + i] *= gain;
    }
}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                std::uint64_t seed,
                                                                const ChatterboxSamplingOptions& options) const {
    // The language is lowercased before the check, so case in the request does not matter.
    const std::string lang = platform::text::lowercased(language);
    if (!C::supportedLanguages().contains(lang)) throw ChatterboxError::unsupportedLanguage(lang);
    if (!models_.tokenizer || !models_.tables || !models_.voice || !models_.prefill || !models_.decode ||
        !models_.flow || !models_.vocoder)
        throw ChatterboxError::processingFailed("models unavailable");
    const ChatterboxTables& tables = *models_.tables;
    const ChatterboxTables::Voice& voice = *models_.voice;

    const int64_t condRows = voice.condEmb.rows;
    // Encoding stops one id past the budget (the start and stop ids and the two rows after the text come on top):
    // a text that cannot fit is refused without encoding all of it.
    const int64_t textBudget = std::max<int64_t>(0, C::prefillLength - 4 - condRows);
    std::vector<int64_t> textIds{C::startTextToken};
    const auto encoded =
        models_.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), lang, static_cast<size_t>(textBudget));
    textIds.insert(textIds.end(), encoded.begin(), encoded.end());
    textIds.push_back(C::stopTextToken);
    const int64_t n = static_cast<int64_t>(textIds.size());
    const int64_t L = condRows + n + 2;
    // The limit reported is the largest n that fits, start and stop ids included.
    if (L > C::prefillLength) throw ChatterboxError::textTooLong(n, C::prefillLength - 2 - condRows);

    Result result;

    // Prefill input: [2, 256, 1024]; sequence 0 sees the text, sequence 1 only the text positions.
    auto embeds = MLMultiArray::make({2, C::prefillLength, kHidden}, MLMultiArrayDataType::float32);
    {
        float* e = embeds->data<float>();
        std::vector<float> bos(kHidden, 0.0f);
        // The start-of-speech row is the start-speech embedding plus speech position 0. Both
        // sequences place it twice after the text.
        addRow(bos.data(), tables.speechEmb.row(C::startSpeechToken));
        addRow(bos.data(), tables.speechPos.row(0));
        for (int64_t b = 0; b < 2; ++b) {
            float* sequence = e + b * C::prefillLength * kHidden;
            for (int64_t r = 0; r < condRows; ++r) addRow(sequence + r * kHidden, voice.condEmb.row(r));
            for (int64_t k = 0; k < n; ++k) {
                float* at = sequence + (condRows + k) * kHidden;
                if (b == 0) addRow(at, tables.textEmb.row(textIds[k]));
                addRow(at, tables.textPos.row(k));
            }
            addRow(sequence + (condRows + n) * kHidden, bos);
            addRow(sequence + (condRows + n + 1) * kHidden, bos);
        }
    }

    double started = now();
    std::shared_ptr<MLFeatureProvider> prefillOut = models_.prefill->prediction(MLDictionaryFeatureProvider(
        {{"inputs_embeds", embeds}, {"input_len", ModelArrays::int32Scalar(L)}}));
    MLMultiArrayPtr logitsArray = ModelArrays::output(*prefillOut, "logits");
    MLMultiArrayPtr alignArray = ModelArrays::output(*prefillOut, "align_attn");
    MLMultiArrayPtr kvK = ModelArrays::output(*prefillOut, "kv_k");
    MLMultiArrayPtr kvV = ModelArrays::output(*prefillOut, "kv_v");
    if (!logitsArray || !alignArray || !kvK || !kvV) throw ChatterboxError::processingFailed("prefill outputs missing");
    result.prefillSeconds = now() - started;
    // Logits hold the conditional and unconditional rows. The attention holds three heads × two
    // rows × 1024 keys.
    ChatterboxMLSupport::requireCount(*logitsArray, 2 * kVocab, "prefill logits");
    ChatterboxMLSupport::requireCount(*alignArray, 3 * 2 * kAlignStride, "prefill align_attn");

    std::shared_ptr<platform::MLState> state = models_.decode->makeState();
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, C::layerCount, C::layerElements);
    // The caches are large; nothing needs them once the state holds them.
    kvK.reset();
    kvV.reset();

    const double decodeStarted = now();
    // The text span includes the start and stop text ids, and the stop speech token is the id the
    // analyzer blocks or forces.
    ChatterboxAlignmentAnalyzer analyzer(condRows, condRows + n, C::stopSpeechToken);
    std::vector<float> logits = ChatterboxMLSupport::floatBuffer(*logitsArray);
    std::vector<std::vector<float>> alignRows;
    {
        const std::vector<float> a = ChatterboxMLSupport::floatBuffer(*alignArray);
        // The first analyzer step receives both prefill attention rows, each averaged over the
        // three heads across L columns.
        alignRows.push_back(meanAttentionRow(a, 2 * kAlignStride, 0, L));
        alignRows.push_back(meanAttentionRow(a, 2 * kAlignStride, 1, L));
    }
    prefillOut.reset();
    logitsArray.reset();
    alignArray.reset();

    // The loop exits at k == budget before sampling, so at most budget tokens are drawn.
    const int64_t budget = std::min<int64_t>(C::maxContext - 1 - L, C::maxNewTokens);
    // The start-speech token seeds the penalty history and is the first token the analyzer
    // records.
    std::vector<int64_t> generated{C::startSpeechToken};
    std::vector<int64_t> speechTokens;
    SplitMix64 rng(seed);

    auto stepEmbeds = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto curLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLFeatureProvider> decodeOut;
    for (int64_t k = 0;; ++k) {
        // From the second step on, logits and attention come from the previous decode; the first
        // step uses the prefill outputs.
        if (k >= 1) {
            if (k == budget) break;
            MLMultiArrayPtr stepLogits = ModelArrays::output(*decodeOut, "logits");
            MLMultiArrayPtr stepAlign = ModelArrays::output(*decodeOut, "align_attn");
            if (!stepLogits || !stepAlign) throw ChatterboxError::processingFailed("decode outputs missing");
            ChatterboxMLSupport::requireCount(*stepLogits, 2 * kVocab, "decode logits");
            ChatterboxMLSupport::requireCount(*stepAlign, 3 * kAlignStride, "decode align_attn");
            logits = ChatterboxMLSupport::floatBuffer(*stepLogits);
            alignRows.assign(1, meanAttentionRow(ChatterboxMLSupport::floatBuffer(*stepAlign), kAlignStride, 0, L + k));
        }
        std::vector<float> g = guidedLogits(logits, options.cfgWeight);
        // The analyzer records the previous token and adjusts the guided logits before the new
        // token is sampled.
        analyzer.step(g, alignRows, generated.back());
        const int64_t token = sample(g, generated, options.temperature, options.repetitionPenalty, options.minP,
                                     options.topP, rng);
        generated.push_back(token);
        ++result.decodeSteps;
        if (token == C::stopSpeechToken) break;
        // Ids at or above speechVocabSize are still fed back but are not kept as speech.
        if (token < C::speechVocabSize) speechTokens.push_back(token);

        float* step = stepEmbeds->data<float>();
        std::fill(step, step + 2 * kHidden, 0.0f);
        for (int b = 0; b < 2; ++b) {
            addRow(step + b * kHidden, tables.speechEmb.row(token));
            // Speech position 0 belongs to the start-of-speech row, so the token from step k takes
            // position k + 1.
            addRow(step + b * kHidden, tables.speechPos.row(k + 1));
        }
        curLen->data<int32_t>()[0] = static_cast<int32_t>(L + k);
        decodeOut = models_.decode->prediction(
            MLDictionaryFeatureProvider(
                {{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}}),
            *state);
    }
    decodeOut.reset();
    state.reset();
    result.decodeSeconds = now() - decodeStarted;

    if (speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    const int64_t P = static_cast<int64_t>(voice.promptTokens.size());
    const int64_t N = static_cast<int64_t>(speechTokens.size());
    // Prompt and generated tokens must fit together in one flow bucket; the error reports the room
    // left after the prompt.
    if (P + N > C::flowTokenBucket) throw ChatterboxError::generationTooLong(N, C::flowTokenBucket - P);
    result.speechTokenCount = N;

    // Flow: prompt and speech tokens to a mel spectrogram of the prompt's frames and the new ones; then the
    // vocoder on the generated frames only.
    const ChatterboxFlowStage::Buckets buckets{C::flowTokenBucket, C::melFrameBucket};
    // The flow stage continues the same generator after decoding, so a seed reproduces the whole
    // output.
    ChatterboxFlowStage::renderInto(result, *models_.flow, *models_.vocoder, voice, speechTokens, P, buckets, rng);
    return result;
}

}  // namespace sonavex
