/*
 * Runs one NeuTTS synthesis in three timed stages: a single prefill prediction over the prompt, a
 * token-by-token loop on the stateful decode model, and one codec prediction that turns speech
 * codes into samples. The prefill's key/value cache seeds a decode state made fresh for each call.
 * The cache arrays and the prefill output are then released, and the loop feeds each sampled token
 * back together with its position. sampleTopK draws every token from the current scores with a
 * SplitMix64 stream seeded by the caller. Model outputs that are absent or of an unreadable type
 * surface as SynthesisError::missingOutput.
 */
#include "Sonavex/tts/other/neutts/NeuTtsSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Clock.hpp"
#include "Sonavex/tts/frontend/ModelArrays.hpp"
#include "Sonavex/foundation/TokenSampling.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsConstants.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsPrompt.hpp"

namespace sonavex {

namespace C = NeuTtsConstants;
using platform::MLDictionaryFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayPtr;

namespace {

// Monotonic seconds; only differences of two readings are used, for the three stage timings in
// Result.
double now() { return platform::systemClock().monotonicSeconds(); }

// Here every unreadable output is a missing output.
template <class F>
auto asMissingOutput(F&& f) {
    // Returns whatever f returns. A ModelArrays::Error becomes missingOutput carrying its
    // description, and any other exception passes through unchanged.
    try {
        return f();
    } catch (const ModelArrays::Error& e) {
        throw NeuTtsSynthesizer::SynthesisError::missingOutput(e.description());
    }
}

}  // namespace

// The error code handed to Error is the kind's numeric value.
NeuTtsSynthesizer::SynthesisError::SynthesisError(Kind kind, std::string description, std::string detail)
    : Error(std::move(description), "NeuTtsSynthesizer.SynthesisError", static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)) {}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::missingOutput(std::string detail) {
    return {Kind::missingOutput, "Model output '" + detail + "' missing or has unexpected type", detail};
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::noSpeechGenerated() {
    return {Kind::noSpeechGenerated, "The language model produced no speech tokens", {}};
}

// The type is checked before conversion, so an int32 output, for example, reports its raw type
// code instead of failing inside ModelArrays.
std::vector<float> NeuTtsSynthesizer::floatBuffer(const MLMultiArray& array) {
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32)
        throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(platform::rawValue(type)));
    return asMissingOutput([&] { return ModelArrays::floatBuffer(array); });
}

// Weights are exp((value - best) / T) over the top-k candidates, then normalised and drawn from.
// With T = 1, values 2.0 and 1.0 give weights 1 and about 0.368, so the draw is about 73% / 27%.
// With temperature 0, T becomes 1e-6, and a candidate only 0.01 below the best gets exp(-10000),
// which is 0 in float, so only candidates tied with the best can be drawn.
std::int64_t NeuTtsSynthesizer::sampleTopK(const std::vector<float>& logits, std::int64_t k, float temperature,
                                           std::optional<std::int64_t> excluding, SplitMix64& rng) {
    namespace TS = TokenSampling;
    const std::vector<TS::Candidate> slots = TS::topKCandidates(logits, k, excluding);
    // No candidates at all yields token 0.
    if (slots.empty()) return 0;
    // Subtracting the largest value keeps every exponent at or below zero, so exp cannot overflow.
    float M = slots[0].value;
    for (const auto& s : slots) M = std::max(M, s.value);
    // The temperature divides the distance from the best candidate, floored so that 0 means greedy.
    const float T = temperature > 1e-6f ? temperature : 1e-6f;
    const float r = 1.0f / T;
    std::vector<float> p(slots.size());
    float sum = 0;
    for (size_t j = 0; j < slots.size(); ++j) {
        // A candidate slot with a negative index gets no weight.
        p[j] = slots[j].index < 0 ? 0.0f : std::exp(r * (slots[j].value - M));
        sum += p[j];
    }
    // A sum of zero or NaN falls back to the first candidate instead of drawing.
    if (!(sum > 0)) return slots[0].index;
    TS::normalise(p, sum);
    return slots[TS::draw(p, 1.0f, rng, TS::ZeroWeights::walked)].index;
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker,
                                                        std::string_view emotion, float temperature,
                                                        std::int64_t topK, std::uint64_t seed) const {
    // The speaker must match a preset before its name becomes part of a file path.
    if (std::find(C::speakers.begin(), C::speakers.end(), speaker) == C::speakers.end())
        throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker));
    // The speaker matched a preset, so the path is one of the four fixed reference files.
    const auto reference =
        NeuTtsPrompt::SpeakerReference::load(models_.repoDir / "samples" / (std::string(speaker) + ".json"));
    const NeuTtsBpeTokenizer& tokenizer = *models_.tokenizer;
    const std::vector<int64_t> ids = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
    const int64_t P = static_cast<int64_t>(ids.size());
    // The end-of-speech id is looked up once; a tokenizer without it fails before any model runs.
    const auto endId = tokenizer.special("<|SPEECH_GENERATION_END|>");
    if (!endId) throw NeuTtsPrompt::PromptError::missingSpecialToken("<|SPEECH_GENERATION_END|>");

    Result result;
    double started = now();
    // The P prompt ids fill the front of a fixed-width C::prefillLength row, and input_length
    // passes P so the model knows how many are real.
    auto inputIds = MLMultiArray::make({1, C::prefillLength}, MLMultiArrayDataType::int32);
    std::transform(ids.begin(), ids.end(), inputIds->data<int32_t>(), [](int64_t id) { return static_cast<int32_t>(id); });
    auto inputLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    inputLength->data<int32_t>()[0] = static_cast<int32_t>(P);
    auto prefillOut = models_.prefill->prediction(MLDictionaryFeatureProvider(
        {{"input_ids", inputIds}, {"input_length", inputLength}}));
    // logits_last scores the first token to generate; kv_k and kv_v hold the prompt's cache that
    // seeds the decode state.
    MLMultiArrayPtr logitsLast = ModelArrays::output(*prefillOut, "logits_last");
    MLMultiArrayPtr kvK = ModelArrays::output(*prefillOut, "kv_k");
    MLMultiArrayPtr kvV = ModelArrays::output(*prefillOut, "kv_v");
    if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
    result.prefillSeconds = now() - started;

    auto state = models_.decode->makeState();
    // Counted, typed and stride-aware: a short cache or a state tensor of another size fails instead of being
    // overrun or skipped.
    asMissingOutput([&] {
        ModelArrays::seedState(*state, *kvK, *kvV, C::layerCount, C::layerElements);
        return 0;
    });
    // The cache arrays are only needed for seeding, so they are dropped before the decode loop.
    kvK.reset();
    kvV.reset();

    const double decodeStarted = now();
    SplitMix64 rng(seed);
    std::vector<float> scores = floatBuffer(*logitsLast);
    prefillOut.reset();
    auto stepIds = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    auto curLenArray = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    std::vector<int64_t> generated;
    int64_t curLen = P;
    // The end token is appended to generated before the loop stops, so generatedTokenCount
    // includes it; extractCodes later drops it.
    while (true) {
        // While fewer than C::minNewTokens tokens exist, the end id is excluded from the draw, so
        // speech cannot end that early.
        const bool early = static_cast<int64_t>(generated.size()) < C::minNewTokens;
        const int64_t token = sampleTopK(scores, topK, temperature, early ? endId : std::nullopt, rng);
        generated.push_back(token);
        if (token == *endId) break;
        stepIds->data<int32_t>()[0] = static_cast<int32_t>(token);
        // cur_len is the position of the fed token: the first decoded token sits at P, right after
        // the prompt.
        curLenArray->data<int32_t>()[0] = static_cast<int32_t>(curLen);
        const auto out = models_.decode->prediction(
            MLDictionaryFeatureProvider({{"input_ids", stepIds}, {"cur_len", curLenArray}}),
            *state);
        const MLMultiArrayPtr logits = ModelArrays::output(*out, "logits");
        if (!logits) throw SynthesisError::missingOutput("logits");
        scores = floatBuffer(*logits);
        ++curLen;
        // The loop also stops when the context is nearly full. Starting from P, at most maxContext
        // - 1 - P decode predictions run.
        if (curLen == C::maxContext - 1) break;
    }
    state.reset();
    result.decodeSeconds = now() - decodeStarted;
    result.generatedTokenCount = static_cast<int64_t>(generated.size());

    const std::vector<int64_t> codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    // Only speech tokens yield codes; a run of text or end tokens alone is noSpeechGenerated.
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = static_cast<int64_t>(codes.size());

    started = now();
    // The codec sees at most C::maxCodecCodes codes, while codeCount keeps the full count: 2300
    // codes send 2000 and report 2300.
    const int64_t n = std::min<int64_t>(result.codeCount, C::maxCodecCodes);
    auto codesArray = MLMultiArray::make({1, n}, MLMultiArrayDataType::int32);
    std::transform(codes.begin(), codes.begin() + n, codesArray->data<int32_t>(),
                   [](int64_t c) { return static_cast<int32_t>(c); });
    const auto codecOut = models_.codec->prediction(MLDictionaryFeatureProvider({{"codes", codesArray}}));
    const MLMultiArrayPtr audio = ModelArrays::output(*codecOut, "audio");
    if (!audio) throw SynthesisError::missingOutput("audio");
    result.samples = floatBuffer(*audio);
    result.codecSeconds = now() - started;
    return result;
}

}  // namespace sonavex
