/*
 * Turns prompt and text token ids plus a prompt recording into 48 kHz-bucketed vocoder audio by
 * flow matching. The prompt is checked, trimmed, and raised to a target loudness, and its log-mel
 * frames become the speech condition. The concatenated tokens go through the text encoder, and
 * each embedding row is spread over a share of the output frames as the text condition. Starting
 * from seeded Gaussian noise, the flow decoder's velocity is applied in anchored Euler steps. The
 * frames after the prompt are then rendered by the smallest fitting vocoder, trimmed, clipped and
 * scaled back to the prompt's level. The store must already be loaded, or the first model getter
 * throws notInitialized.
 */
#include "Sonavex/tts/other/luxtts/LuxTtsSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "Platform/dsp/Vector.hpp"
#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/SplitMix64.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsMelExtractor.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsModelStore.hpp"

namespace sonavex::luxtts {

namespace dsp = platform::dsp;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using C = LuxTtsConstants;

namespace {

const AppLogger& luxTtsSynthesizerLogger() {
    static const AppLogger log("LuxTtsSynthesizer");
    return log;
}

// Seed used when the caller passes 0, so a zero seed still gives a fixed, repeatable noise
// sequence.
constexpr uint64_t builtInSeed = 0xDEADBEEFCAFEBABEull;
// ln(1e-7) as a float: the value of a vocoder column past the generated frames.
constexpr float melPadValue = -16.118095f;

// Wraps any allocation error as inferenceFailed so callers see one error type for every model
// stage.
std::shared_ptr<MLMultiArray> makeArray(std::vector<int64_t> shape, MLMultiArrayDataType type) {
    try {
        // New arrays start zero-filled.
        return MLMultiArray::make(std::move(shape), type);
    } catch (...) {
        throw LuxTtsError::inferenceFailed("allocation", platform::describe(std::current_exception()));
    }
}

// The stage name tags the error, so a failure says which model call failed, e.g. "FmDecoder step
// 2".
std::shared_ptr<platform::MLFeatureProvider> predict(const std::string& stage, const platform::MLModel& model,
                                                     std::map<std::string, platform::MLFeatureValue> inputs) {
    try {
        platform::MLDictionaryFeatureProvider provider(std::move(inputs));
        return model.prediction(provider);
    } catch (...) {
        throw LuxTtsError::inferenceFailed(stage, platform::describe(std::current_exception()));
    }
}

const MLMultiArray& outputArray(const platform::MLFeatureProvider& outputs, const std::string& name,
                                const std::string& stage, const std::string& missingText) {
    const auto value = outputs.featureValue(name);
    // A missing feature and a feature that is not a multi-array both produce the same error with
    // the caller's missingText.
    if (!value || !value->multiArrayValue()) throw LuxTtsError::inferenceFailed(stage, missingText);
    return *value->multiArrayValue();
}

}  // namespace

// Frames to generate scale the prompt's frames-per-token by the text token count, divided by speed
// and rounded up. Example: P = 200, 40 prompt tokens, 60 text tokens, speed 1 give ceil(200 / 40 ·
// 60) = 300, so 500 in all. synthesize() repeats this formula in double precision so it can
// range-check the result before converting it.
int64_t LuxTtsSolver::featuresLength(int64_t promptFrames, int64_t promptTokenCount, int64_t textTokenCount,
                                     double speed) {
    const double generated = std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                                       static_cast<double>(textTokenCount) / speed);
    return promptFrames + static_cast<int64_t>(generated);
}

std::vector<double> LuxTtsSolver::timeSteps(int numSteps, double tShift) {
    std::vector<double> t;
    t.reserve(static_cast<size_t>(numSteps) + 1);
    for (int j = 0; j <= numSteps; ++j) {
        const double s = numSteps == 0 ? 0.0 : static_cast<double>(j) / numSteps;
        t.push_back(tShift * s / ((tShift - 1.0) * s + 1.0));
    }
    return t;
}

// Each token gets floor(F / N) consecutive frames, and the leftover tail frames point at index N,
// the pad-slot embedding row. Example: N = 3 and F = 10 give perToken 3 and the index
// [0,0,0,1,1,1,2,2,2,3]. tokensCount must be positive; the synthesizer always passes at least two
// tokens.
std::vector<int64_t> LuxTtsSolver::tokensIndex(int64_t tokensCount, int64_t featuresLength) {
    const int64_t perToken = featuresLength / tokensCount;
    if (perToken < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<int64_t> index(static_cast<size_t>(featuresLength));
    const int64_t covered = tokensCount * perToken;
    for (int64_t f = 0; f < featuresLength; ++f) index[static_cast<size_t>(f)] = f < covered ? f / perToken : tokensCount;
    return index;
}

// x1 = x + (1 − t)·v is the predicted clean endpoint and x − t·v the predicted noise. A non-final
// step mixes them at the next time, (1 − tNext)·noise + tNext·x1, while the final step returns x1
// itself. synthesize() performs the same arithmetic in float.
std::vector<double> LuxTtsSolver::anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur,
                                                    double tNext, bool isLast) {
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double x1 = x[i] + (1.0 - tCur) * v[i];
        out[i] = isLast ? x1 : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
    return out;
}

std::vector<float> LuxTtsSolver::initialNoise(uint64_t seed, size_t count) {
    // A first draw of 0 is raised to the smallest normal double; a second draw of 0 needs no floor (cos(0) = 1).
    SplitMix64 generator(seed == 0 ? builtInSeed : seed);
    std::vector<float> out(count);
    // The argument is the lower bound applied to the first uniform draw before its logarithm,
    // keeping every value finite.
    for (auto& value : out) value = static_cast<float>(generator.nextGaussian(std::numeric_limits<double>::min()));
    return out;
}

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store) : store_(std::move(store)) {}

// Accepts float32 output whose last axis is contiguous and at least rowLength long, with at least
// rowCount rows on the second-to-last axis. It copies the first rowCount rows of the last two axes
// using the real row stride, so padded or wider model outputs are read correctly. Leading axes are
// read at index 0.
void LuxTtsSynthesizer::copyRows(const MLMultiArray& output, float* into, int64_t rowCount, int64_t rowLength,
                                 const std::string& stage) {
    const auto& shape = output.shape();
    const auto& strides = output.strides();
    const size_t rank = shape.size();
    const bool accepted = output.dataType() == MLMultiArrayDataType::float32 && rank >= 2 && strides[rank - 1] == 1 &&
                          shape[rank - 1] >= rowLength && shape[rank - 2] >= rowCount;
    if (!accepted) {
        throw LuxTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + platform::formatShape(shape) + " strides " +
                       platform::formatShape(strides) + " dtype " +
                       std::to_string(platform::rawValue(output.dataType())) + " for " + std::to_string(rowCount) +
                       "×" + std::to_string(rowLength) + " read");
    }
    const float* base = output.data<float>();
    const int64_t rowStride = strides[rank - 2];
    for (int64_t r = 0; r < rowCount; ++r)
        dsp::copy(base + r * rowStride, into + r * rowLength, static_cast<size_t>(rowLength));
}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(const std::vector<int64_t>& promptTokenIds,
                                                    const std::vector<int64_t>& textTokenIds,
                                                    std::span<const float> promptAudio24k, float speed,
                                                    uint64_t seed) const {
    // 1. Tokens.
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    // 2. Prompt and speed.
    if (promptAudio24k.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    // Written as a negation so a NaN speed is rejected along with zero and negative values.
    if (!(speed > 0.0f))
        throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + platform::text::formatFloat(speed) + ")");
    // One NaN or infinite sample would spread through the level and the mel into every frame the models see.
    if (!std::all_of(promptAudio24k.begin(), promptAudio24k.end(), [](float v) { return std::isfinite(v); }))
        throw LuxTtsError::invalidPromptAudio("prompt audio holds a sample that is not a finite number");

    // 3. At most five seconds of prompt.
    const auto maxPromptSamples = static_cast<size_t>(C::maxPromptSeconds * C::melSampleRate);
    // Keeps only the head of a longer prompt.
    std::vector<float> prompt(promptAudio24k.begin(),
                              promptAudio24k.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(promptAudio24k.size(), maxPromptSamples)));
    // 4. Quiet prompts are raised to RMS 0.1; the output is scaled back at the end.
    const float meanSquare = dsp::sumOfSquares(prompt.data(), prompt.size()) / static_cast<float>(prompt.size());
    // The finite-sample check above makes zero the only value this rejects in practice: an
    // all-zero prompt, which could not be scaled to the target level.
    if (!(meanSquare > 0.0f)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    const float rms = std::sqrt(meanSquare);
    // Example: rms 0.02 is multiplied by 0.1 / 0.02 = 5, and the final audio is multiplied by 0.02
    // / 0.1 = 0.2 to undo it. A prompt already at or above the target is left unchanged.
    if (rms < C::targetRms) dsp::multiplyScalar(prompt.data(), C::targetRms / rms, prompt.data(), prompt.size());

    // 5. Prompt features.
    const auto promptMel = LuxTtsMelExtractor().extract(prompt);
    const auto P = static_cast<int64_t>(promptMel.size());
    // The extractor returns no frames for fewer than hop / 2 samples.
    if (P == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

    // 6. Token sequence, with one pad slot after it.
    std::vector<int64_t> tokens = promptTokenIds;
    tokens.insert(tokens.end(), textTokenIds.begin(), textTokenIds.end());
    const auto N = static_cast<int64_t>(tokens.size());
    // One slot of the fixed token array is reserved for the pad row that tokensIndex points tail
    // frames at.
    if (N > C::maxTokens - 1)
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(N) + " + pad slot > 256");
    // The text encoder takes int32 ids, so each id is range-checked before the narrowing cast
    // below.
    for (const int64_t id : tokens) {
        if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max())
            throw LuxTtsError::tokenizerFailed("token id " + std::to_string(id) + " is outside the 32-bit range");
    }

    // 7. Length estimate, compared in double before any integer conversion: a tiny speed gives an estimate no
    // integer holds.
    const double estimate = std::ceil(static_cast<double>(P) / static_cast<double>(promptTokenIds.size()) *
                                      static_cast<double>(textTokenIds.size()) / static_cast<double>(speed));
    const double total = static_cast<double>(P) + estimate;
    // Rejecting a non-finite or oversized total here keeps the int64 casts below in range.
    if (!std::isfinite(total) || total > C::maxFrames) {
        // A total this large cannot be converted to int64, so the message shows the int64 maximum
        // instead.
        constexpr double limit = 9223372036854775807.0;  // rounds to 2^63
        const int64_t shown = std::isfinite(total) && total < limit ? static_cast<int64_t>(total)
                                                                    : std::numeric_limits<int64_t>::max();
        throw LuxTtsError::inputTooLong("features length " + std::to_string(shown) +
                                        " > 1024 frames (shorter text or shorter prompt required)");
    }
    const auto G = static_cast<int64_t>(estimate);
    const int64_t F = P + G;
    // At least two generated frames keep the output length (G − 1)·hop48k positive.
    if (G < 2)
        throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(G) +
                                           " generated frames — text too short");
    // 8. Vocoder bucket.
    int64_t B = 0;
    // Takes the first listed bucket that holds all G frames; B stays 0 only when G exceeds every
    // bucket.
    for (const int bucket : C::vocoderBuckets) {
        if (bucket >= G) {
            B = bucket;
            break;
        }
    }
    if (B == 0)
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(G) +
                                        " exceed the largest vocoder bucket (" +
                                        std::to_string(C::vocoderBuckets.back()) + ")");

    constexpr int64_t D = C::featDim;
    constexpr int64_t maxFrames = C::maxFrames;

    // 9. Text encoder: N + 1 embedding rows, the last one the pad slot.
    auto tokenArray = makeArray({1, C::maxTokens}, MLMultiArrayDataType::int32);
    auto tokenMask = makeArray({1, C::maxTokens}, MLMultiArrayDataType::float32);
    {
        int32_t* ids = tokenArray->data<int32_t>();
        float* mask = tokenMask->data<float>();
        // Arrays start zero-filled, so ids past N stay 0. The mask is 0 for real tokens and 1 for
        // padding, and the pad slot at index N is masked too.
        for (int64_t i = 0; i < C::maxTokens; ++i) {
            if (i < N) ids[i] = static_cast<int32_t>(tokens[static_cast<size_t>(i)]);
            mask[i] = i < N ? 0.0f : 1.0f;
        }
    }
    const auto textEncoder = store_->textEncoder();
    const auto encoded = predict("TextEncoder", *textEncoder, {{"tokens", tokenArray}, {"padding_mask", tokenMask}});
    // Reads N + 1 rows: the token rows and the pad-slot row that tail frames copy from.
    std::vector<float> embeddings(static_cast<size_t>((N + 1) * D));
    copyRows(outputArray(*encoded, "token_embeds", "TextEncoder", "no token_embeds"), embeddings.data(), N + 1, D,
             "TextEncoder");

    // 10. Conditions.
    const auto index = LuxTtsSolver::tokensIndex(N, F);
    auto textCondition = makeArray({1, maxFrames, D}, MLMultiArrayDataType::float32);
    auto speechCondition = makeArray({1, maxFrames, D}, MLMultiArrayDataType::float32);
    auto frameMask = makeArray({1, maxFrames}, MLMultiArrayDataType::float32);
    auto guidance = makeArray({1}, MLMultiArrayDataType::float32);
    auto timeInput = makeArray({1}, MLMultiArrayDataType::float32);
    auto xInput = makeArray({1, maxFrames, D}, MLMultiArrayDataType::float32);
    {
        float* text = textCondition->data<float>();
        // Only the first F rows are filled; rows from F up to maxFrames stay zero and are masked
        // out below.
        for (int64_t f = 0; f < F; ++f)
            dsp::copy(embeddings.data() + index[static_cast<size_t>(f)] * D, text + f * D, static_cast<size_t>(D));
        float* speech = speechCondition->data<float>();
        // Only the prompt frames carry speech; rows P through F − 1 stay zero, marking the frames
        // the decoder has to generate.
        for (int64_t f = 0; f < P; ++f)
            dsp::multiplyScalar(promptMel[static_cast<size_t>(f)].data(), C::featScale, speech + f * D,
                                static_cast<size_t>(D));
        float* mask = frameMask->data<float>();
        for (int64_t f = 0; f < maxFrames; ++f) mask[f] = f < F ? 0.0f : 1.0f;
        guidance->data<float>()[0] = C::guidanceScale;
    }

    // 11. Initial latent.
    const auto count = static_cast<size_t>(F * D);
    // Noise covers only the F active frames; the remaining rows of xInput stay zero from
    // allocation.
    std::vector<float> x = LuxTtsSolver::initialNoise(seed, count);

    // 12. Four anchored Euler steps, in single precision.
    const auto t = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
    const auto fmDecoder = store_->fmDecoder();
    std::vector<float> v(count), x1(count), x0(count);
    // Each pass overwrites the same input arrays, which only the time value and latent change
    // between steps. Only the first F rows of the velocity are read.
    for (int k = 0; k < C::numSteps; ++k) {
        const auto tCur = static_cast<float>(t[static_cast<size_t>(k)]);
        const auto tNext = static_cast<float>(t[static_cast<size_t>(k) + 1]);
        const std::string stage = "FmDecoder step " + std::to_string(k);
        timeInput->data<float>()[0] = tCur;
        dsp::copy(x.data(), xInput->data<float>(), count);
        const auto outputs = predict(stage, *fmDecoder,
                                     {{"t", timeInput},
                                      {"x", xInput},
                                      {"text_condition", textCondition},
                                      {"speech_condition", speechCondition},
                                      {"guidance_scale", guidance},
                                      {"padding_mask", frameMask}});
        copyRows(outputArray(*outputs, "v", stage, "no v output"), v.data(), F, D, stage);
        // x1 is the predicted endpoint, x + (1 − tCur)·v.
        dsp::multiplyScalarAdd(v.data(), 1.0f - tCur, x.data(), x1.data(), count);
        if (k == C::numSteps - 1) {
            x.swap(x1);
        } else {
            // x0 is the predicted noise, x − tCur·v. The next latent is (1 − tNext)·x0 + tNext·x1.
            dsp::multiplyScalarAdd(v.data(), -tCur, x.data(), x0.data(), count);
            dsp::multiplyScalar(x0.data(), 1.0f - tNext, x0.data(), count);
            dsp::multiplyScalarAdd(x1.data(), tNext, x0.data(), x.data(), count);
        }
    }

    // 14. Vocoder over the generated frames only, channel-major, padded with the log floor.
    auto mel = makeArray({1, D, B}, MLMultiArrayDataType::float32);
    {
        // Transposes the generated rows P through P + G − 1 into channel-major [D, B] order and
        // multiplies them by 10. Columns G through B − 1 get the log-floor value.
        float* m = mel->data<float>();
        for (int64_t c = 0; c < D; ++c) {
            for (int64_t j = 0; j < B; ++j)
                m[c * B + j] = j < G ? 10.0f * x[static_cast<size_t>((P + j) * D + c)] : melPadValue;
        }
    }
    const auto vocoder = store_->vocoder(static_cast<int>(B));
    const std::string vocoderStage = "Vocoder" + std::to_string(B);
    const auto rendered = predict(vocoderStage, *vocoder, {{"mel", mel}});
    const MLMultiArray& audio = outputArray(*rendered, "audio", vocoderStage, "no audio output");
    // Takes the length of the last axis; when no shape is reported it falls back to the element
    // count.
    const int64_t available = audio.shape().empty() ? audio.count() : audio.shape().back();
    // Keeps at most (G − 1)·hop48k samples, so the audio produced from the padded columns is cut
    // off, even if the vocoder returns more.
    const int64_t S = std::min(available, (G - 1) * C::hop48k);
    LuxTtsSynthesisResult result;
    result.samples.resize(static_cast<size_t>(S));
    copyRows(audio, result.samples.data(), 1, S, vocoderStage);
    // Clipping happens before the level is scaled back down, so a quiet prompt's output ends up
    // below ±1 by the same factor.
    dsp::clip(result.samples.data(), -1.0f, 1.0f, result.samples.data(), result.samples.size());
    if (rms < C::targetRms)
        dsp::multiplyScalar(result.samples.data(), rms / C::targetRms, result.samples.data(), result.samples.size());

    // 15. Result.
    result.sampleRate = C::outputSampleRate;
    // F is at most maxFrames after the check in step 7, so these int casts hold the values
    // exactly.
    result.promptFrames = static_cast<int>(P);
    result.generatedFrames = static_cast<int>(G);
    result.featuresLength = static_cast<int>(F);
    luxTtsSynthesizerLogger().info("LuxTTS synthesized: P=" + std::to_string(P) + " G=" + std::to_string(G) + " B=" +
                  std::to_string(B) + " S=" + std::to_string(S));
    return result;
}

}  // namespace sonavex::luxtts
