/*
 * Runs one chunk of token ids and a reference mel through the store's stage models in a fixed
 * order: text encoder, BERT, reference encoder, diffusion sampler, duration predictor, the fused
 * pitch/energy/harmonic stage and the two decoder halves. Between stages, the glue ops blend the
 * style, turn rounded durations into an alignment and spread token features over frames. Each
 * stage's outputs are read in sorted-name order and size-checked before the next stage reshapes
 * them. A mismatch therefore surfaces as a StyleTTS2Error that names the stage. The mutex
 * serialises whole calls, and nothing is kept between them.
 */
#include "Sonavex/tts/styletts2/StyleTTS2Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "Platform/ml/Feature.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2GlueOps.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2MelExtractor.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2ModelStore.hpp"

namespace sonavex {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArrayPtr;
using Inputs = std::map<std::string, MLFeatureValue>;

// Wraps an array as a model input value; every input map below is built through it.
MLFeatureValue value(MLMultiArrayPtr array) { return MLFeatureValue::fromMultiArray(std::move(array)); }

std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLModel& model, Inputs inputs,
                                                     const std::string& stage) {
    // Any exception from prediction, whatever its type, becomes inferenceFailed tagged with the
    // stage name, so callers see a single error type.
    try {
        return model.prediction(platform::MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (...) {
        throw StyleTTS2Error::inferenceFailed(stage, platform::describe(std::current_exception()));
    }
}

// The outputs of a stage in name order, each a multi-array; `expected` 1 takes the single output.
std::vector<MLMultiArrayPtr> outputs(const platform::MLModel& model, const platform::MLFeatureProvider& result,
                                     const std::string& stage, size_t expected) {
    // Names come sorted, so index i of the result is the i-th output by name. Renaming a model
    // output can swap which array a caller takes as which.
    const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
    // The single-output case demands exactly one declared output; any other count is reported as
    // no output value.
    if (expected == 1) {
        if (names.size() != 1) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
        const auto found = result.featureValue(names.front());
        if (!found || found->type() != platform::MLFeatureType::multiArray || !found->multiArrayValue()) {
            throw StyleTTS2Error::inferenceFailed(stage, "no output value");
        }
        return {found->multiArrayValue()};
    }
    // For several outputs the count must match exactly; for example, expecting 2 from a model with
    // 3 outputs throws "expected 2 outputs, got 3".
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " +
                                                         std::to_string(names.size()));
    }
    std::vector<MLMultiArrayPtr> arrays;
    for (const auto& name : names) {
        const auto found = result.featureValue(name);
        // An absent value, a non-array type or a null array all fail the stage.
        if (!found || found->type() != platform::MLFeatureType::multiArray || !found->multiArrayValue()) {
            throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        }
        arrays.push_back(found->multiArrayValue());
    }
    return arrays;
}

std::string countText(size_t count) { return "[" + std::to_string(count) + "]"; }

// The channel count of an output that must hold whole rows of `length`.
int64_t channelsOf(const std::vector<float>& values, int64_t length, const std::string& stage,
                   const std::string& expected) {
    // Rejects a non-positive length, an empty vector and any count that does not split into whole
    // rows. For example, 1536 values over length 6 give 256 channels, while 1537 values throw.
    if (length <= 0 || values.empty() || values.size() % static_cast<size_t>(length) != 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, expected, countText(values.size()));
    }
    return static_cast<int64_t>(values.size()) / length;
}

// Exact-count check for outputs whose size is fixed rather than derived.
void requireCount(const std::vector<float>& values, size_t count, const std::string& stage) {
    if (values.size() != count) {
        throw StyleTTS2Error::invalidTensorShape(stage, countText(count), countText(values.size()));
    }
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store)
    : logger_("StyleTTS2Synthesizer"), store_(std::move(store)) {}

std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const platform::MLModel& model) {
    std::vector<std::string> names;
    // Collects the keys of the output description map; std::sort then orders them byte-wise.
    for (const auto& [name, description] : model.modelDescription().outputDescriptionsByName) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel,
                                                    int64_t referenceMelFrames, float alpha, float beta,
                                                    uint64_t noiseSeed) {
    // Held for the whole call, so a second caller waits until this waveform is returned.
    std::lock_guard lock(mutex_);
    using M = StyleTTS2MultiArray;
    constexpr int64_t styleHalf = StyleTTS2Constants::refSplit;
    const int64_t n = static_cast<int64_t>(tokenIds.size());
    // An empty token list is refused before any model runs.
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "[1, N] with N >= 1", "[1, 0]");
    // 1. The padded length of the token-axis models.
    const int64_t p = n <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                                  : StyleTTS2ModelStore::resolveBucket(n);
    // A frame count whose value count overflows cannot match any vector: refuse it here, before a model runs.
    int64_t melValues = 0;
    // The mel must hold exactly melNMels × referenceMelFrames values with at least one frame. For
    // example, 80 bins × 100 frames needs 8000 values, so 0 frames or 7999 values throw.
    if (referenceMelFrames < 1 ||
        __builtin_mul_overflow(int64_t{StyleTTS2Constants::melNMels}, referenceMelFrames, &melValues) ||
        referenceMel.size() != static_cast<uint64_t>(melValues)) {
        throw StyleTTS2Error::invalidTensorShape("ref_encoder.mel", "[80, " + std::to_string(referenceMelFrames) + "]",
                                                 countText(referenceMel.size()));
    }
    // A mel given directly skips the audio path's check; one NaN would spread through the style encoder into every
    // frame, and a NaN blend weight into the decoder's style.
    if (!std::all_of(referenceMel.begin(), referenceMel.end(), [](float v) { return std::isfinite(v); }))
        throw StyleTTS2Error::unsupportedReferenceAudio("reference mel holds a value that is not a finite number");
    // Both blend weights are checked only for finiteness; no range is enforced here.
    if (!std::isfinite(alpha) || !std::isfinite(beta))
        throw StyleTTS2Error::invalidStyleWeights("alpha " + std::to_string(alpha) + " and beta " +
                                                  std::to_string(beta) + " must be finite numbers");

    // 2. Text encoder.
    std::vector<float> textFeatures;
    {
        // Each stage fetches its model from the store at the point of use and holds it only inside
        // its block.
        const auto model = store_->textEncoder();
        // input_lengths is a one-element array holding n, and text_mask is n zeros, one per token.
        const auto result = predict(*model,
                                    {{"tokens", value(M::makeInt32(tokenIds, {1, n}))},
                                     {"input_lengths", value(M::makeInt32(std::vector<int32_t>{int32_t(n)}, {1}))},
                                     {"text_mask", value(M::makeFloat32(std::vector<float>(size_t(n), 0.0f), {1, n}))}},
                                    "text_encoder");
        textFeatures = M::extractFloats(*outputs(*model, *result, "text_encoder", 1).front());
    }
    // The text features must form whole rows of n; ct is the channel count used later to spread
    // them over frames.
    const int64_t ct = channelsOf(textFeatures, n, "text_encoder", "[1, C, " + std::to_string(n) + "]");

    // 3. BERT on the padded ids; d_en cut to the real tokens.
    std::vector<float> hidden, dEn;
    int64_t cd = 0;
    {
        // Ids are zero-padded up to the bucket length p. The mask holds n ones then p − n zeros,
        // marking which positions are real tokens.
        std::vector<int32_t> padded(tokenIds);
        padded.resize(size_t(p), 0);
        std::vector<int32_t> mask(size_t(p), 0);
        std::fill(mask.begin(), mask.begin() + n, 1);
        // Picked by the real token count n, like the sampler bundle in step 5.
        const auto model = store_->bertModel(n);
        const auto result = predict(*model,
                                    {{"tokens", value(M::makeInt32(padded, {1, p}))},
                                     {"attention_mask", value(M::makeInt32(mask, {1, p}))}},
                                    "bert");
        // Two outputs in name order: the first is read as the hidden states, the second as d_en.
        const auto arrays = outputs(*model, *result, "bert", 2);
        hidden = M::extractFloats(*arrays[0]);
        const auto& shape = arrays[1]->shape();
        // d_en's shape is checked before its values are read, because the copy below relies on the
        // last axis being exactly p.
        if (shape.size() != 3 || shape[2] != p) {
            throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(p) + "]",
                                                     platform::formatShape(shape));
        }
        const auto full = M::extractFloats(*arrays[1]);
        cd = channelsOf(full, p, "bert.d_en", "[1, C, " + std::to_string(p) + "]");
        dEn.resize(size_t(cd * n));
        for (int64_t c = 0; c < cd; ++c) {
            // Copies the first n columns of each channel row. For example, with cd 2, p 4 and n 3,
            // values 0–2 and 4–6 of the 8 are kept and the padded positions are dropped.
            std::copy_n(full.begin() + c * p, n, dEn.begin() + c * n);
        }
    }
    // The hidden states are laid out token-major as [1, p, H], so H is the value count divided by
    // p.
    const int64_t h = channelsOf(hidden, p, "bert", "[1, " + std::to_string(p) + ", H]");

    // 4. Reference style.
    std::vector<float> refS;
    {
        const auto model = store_->refEncoder();
        const auto result = predict(
            *model, {{"mel", value(M::makeFloat32(referenceMel, {1, 1, StyleTTS2Constants::melNMels, referenceMelFrames}))}},
            "ref_encoder");
        refS = M::extractFloats(*outputs(*model, *result, "ref_encoder", 1).front());
    }
    // The reference style must have exactly styleDim values before it feeds both the sampler and
    // the blend.
    requireCount(refS, StyleTTS2Constants::styleDim, "ref_encoder");

    // 5. Diffusion sampler with seeded noise.
    std::vector<float> sPred;
    {
        // The same seed gives the same draws. noise_init takes the first 256 values and noises_aux
        // the next 1024, so swapping these two calls changes the output for a given seed.
        StyleTTS2NoiseSource noise(noiseSeed);
        const auto noiseInit = noise.nextGaussianArray(256);
        const auto noisesAux = noise.nextGaussianArray(4 * 256);
        // The sampler bundle is chosen by n; the embedding passed is the padded [1, p, H] BERT
        // output.
        const auto model = store_->samplerModel(n);
        const auto result = predict(*model,
                                    {{"noise_init", value(M::makeFloat32(noiseInit, {1, 1, 256}))},
                                     {"noises_aux", value(M::makeFloat32(noisesAux, {4, 1, 1, 256}))},
                                     {"embedding", value(M::makeFloat32(hidden, {1, p, h}))},
                                     {"features", value(M::makeFloat32(refS, {1, 256}))}},
                                    "fused_diffusion_sampler");
        sPred = M::extractFloats(*outputs(*model, *result, "fused_diffusion_sampler", 1).front());
    }
    // The sampled style must have the same size as the reference style for the blend.
    requireCount(sPred, StyleTTS2Constants::styleDim, "fused_diffusion_sampler");

    // 6. Style blend.
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);

    // 7. Duration predictor.
    std::vector<float> prosody;
    std::vector<int> durations;
    {
        const auto model = store_->durationPredictor();
        // d_en goes in as [1, cd, n], with the s128 half of the blended style of styleHalf values.
        const auto result = predict(*model,
                                    {{"d_en", value(M::makeFloat32(dEn, {1, cd, n}))},
                                     {"s", value(M::makeFloat32(style.s128, {1, styleHalf}))},
                                     {"text_mask", value(M::makeFloat32(std::vector<float>(size_t(n), 0.0f), {1, n}))}},
                                    "duration_predictor");
        // Two outputs in name order: the first is read as prosody, the second as the duration
        // logits.
        const auto arrays = outputs(*model, *result, "duration_predictor", 2);
        prosody = M::extractFloats(*arrays[0]);
        // 8. Durations and alignment.
        const auto& logitShape = arrays[1]->shape();
        // Only a rank-3 logits array is checked; its token axis must cover at least n tokens.
        if (logitShape.size() == 3 && logitShape[1] < n) {
            throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                                     platform::formatShape(logitShape));
        }
        durations = StyleTTS2GlueOps::roundDurations(*arrays[1]);
        // Cuts the durations to n. If fewer came back, resize fills the tail with zero-frame
        // tokens.
        durations.resize(size_t(n));
    }
    // Prosody is token-major as [1, n, C], unlike the text features, hence the transpose before
    // alignment.
    const int64_t cp = channelsOf(prosody, n, "duration_predictor", "[1, " + std::to_string(n) + ", C]");
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    // f is the total frame count from the rounded durations, and it sizes every per-frame tensor
    // from here on.
    const int64_t f = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \xE2\x86\x92 " + std::to_string(f) + " frames");

    // 9. Aligned, shifted features.
    const auto prosodyByChannel = StyleTTS2GlueOps::transposeLast2D(prosody, int(n), int(cp));
    // Both feature sets go through the same alignment matrix, so each comes out with f frames per
    // channel.
    auto en = StyleTTS2GlueOps::matmulAligned(prosodyByChannel, int(cp), int(n), alignment.matrix, int(f));
    auto asr = StyleTTS2GlueOps::matmulAligned(textFeatures, int(ct), int(n), alignment.matrix, int(f));
    // The shift is applied to both arrays or to neither, which keeps en and asr frame-aligned with
    // each other.
    if (StyleTTS2Constants::applyHifiganAsrShift) {
        en = StyleTTS2GlueOps::hifiganShift(en, int(cp), int(f));
        asr = StyleTTS2GlueOps::hifiganShift(asr, int(ct), int(f));
    }

    // 10. Pitch, energy and harmonic source.
    std::vector<float> f0, energy, harmonic;
    {
        const auto model = store_->fusedF0nHarSource();
        const auto result = predict(*model,
                                    {{"en", value(M::makeFloat32(en, {1, cp, f}))},
                                     {"s", value(M::makeFloat32(style.s128, {1, styleHalf}))}},
                                    "fused_f0n_har_source");
        // Three outputs in name order, read as pitch, energy and harmonic source.
        const auto arrays = outputs(*model, *result, "fused_f0n_har_source", 3);
        f0 = M::extractFloats(*arrays[0]);
        energy = M::extractFloats(*arrays[1]);
        harmonic = M::extractFloats(*arrays[2]);
    }

    // 11. Decoder front.
    std::vector<float> xPre;
    {
        const auto model = store_->decoderPre();
        // f0 and energy are shaped by their own value counts rather than by f, so their length is
        // whatever the fused stage returned.
        const auto result = predict(*model,
                                    {{"asr", value(M::makeFloat32(asr, {1, ct, f}))},
                                     {"f0_pred", value(M::makeFloat32(f0, {1, int64_t(f0.size())}))},
                                     {"n_pred", value(M::makeFloat32(energy, {1, int64_t(energy.size())}))},
                                     {"ref", value(M::makeFloat32(style.ref128, {1, styleHalf}))}},
                                    "decoder_pre");
        xPre = M::extractFloats(*outputs(*model, *result, "decoder_pre", 1).front());
    }
    // decoder_pre must return 512 channels over 2f frames; for example, f 100 needs 102400 values
    // before the reshape below.
    requireCount(xPre, size_t(512 * 2 * f), "decoder_pre");

    // 12. Decoder back.
    std::vector<float> waveform;
    {
        const auto model = store_->decoderUpsample();
        // The harmonic source is likewise shaped by its own length as [1, 1, L].
        const auto result = predict(*model,
                                    {{"x_pre", value(M::makeFloat32(xPre, {1, 512, 2 * f}))},
                                     {"ref", value(M::makeFloat32(style.ref128, {1, styleHalf}))},
                                     {"har_source", value(M::makeFloat32(harmonic, {1, 1, int64_t(harmonic.size())}))}},
                                    "decoder_upsample");
        waveform = M::extractFloats(*outputs(*model, *result, "decoder_upsample", 1).front());
    }

    // 13. Tail trim.
    const size_t trim = StyleTTS2Constants::tailTrimSamples;
    // A waveform no longer than tailTrimSamples comes back empty instead of underflowing the size.
    waveform.resize(waveform.size() > trim ? waveform.size() - trim : 0);
    return waveform;
}

}  // namespace sonavex
