/*
 * Runs one chunk of text through the Supertonic-3 models and builds the tensors passed between
 * them. infer encodes the text to ids and a mask, then predicts durations scaled by speed. It
 * encodes the text with the voice style and asks Supertonic3LatentSampler for Gaussian noise long
 * enough for that duration. The latent is padded to the length the store's vector estimator wants
 * and the estimator runs totalSteps times, each output feeding the next step. The padding is
 * cropped, the vocoder runs, and the waveform is trimmed to the predicted duration. Model and
 * tensor failures are rethrown as Supertonic3Error naming the stage. The shared
 * Supertonic3ModelStore must already be loaded, or its accessors throw.
 */
#include "Sonavex/tts/other/supertonic3/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/GaussianNoise.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Constants.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3ModelStore.hpp"

namespace sonavex {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

const AppLogger& supertonic3SynthesizerLogger() {
    static const AppLogger log("Supertonic3Synthesizer");
    return log;
}

// Element count of a shape; an empty shape gives 1.
int64_t product(const std::vector<int64_t>& shape) {
    int64_t p = 1;
    for (const int64_t d : shape) p *= d;
    return p;
}

// Int(seconds × rate) with the product in single precision, truncated; nothing when it is not finite or does not
// fit 64 bits.
std::optional<int64_t> samplesOf(float seconds, int64_t rate) {
    // For example, 2.5 s × 24000 = 60000.0 becomes 60000. The bound sits just under the int64
    // maximum in both signs, so the cast below is defined.
    const float product = seconds * static_cast<float>(rate);
    if (!std::isfinite(product) || std::abs(product) >= 9.2e18f) return std::nullopt;
    return static_cast<int64_t>(product);
}

// [[noreturn]] lets callers use it as a bare guard with no code after it.
[[noreturn]] void latentRefused(const std::string& why) { throw Supertonic3Error::inferenceFailed("vector_estimator", why); }

template <class T>
std::shared_ptr<MLMultiArray> makeArray(std::span<const T> values, const std::vector<int64_t>& shape,
                                        MLMultiArrayDataType type, const char* stage) {
    int64_t expected = 1;
    bool overflow = false;
    for (const int64_t d : shape) {
        // A negative dimension, or one whose product would pass the int64 maximum, marks overflow
        // instead of multiplying. A zero dimension makes expected 0, so an empty span is accepted.
        if (d < 0 || (d > 0 && expected > std::numeric_limits<int64_t>::max() / d)) overflow = true;
        else expected *= d;
    }
    // For example, shape {1, 1, 5} with 4 values fails, reporting 5 (shape …) against 4.
    if (overflow || expected != static_cast<int64_t>(values.size()))
        throw Supertonic3Error::invalidTensorShape(stage,
                                                   (overflow ? std::string("overflow") : std::to_string(expected)) +
                                                       " (shape " + platform::formatShape(shape) + ")",
                                                   std::to_string(values.size()));
    auto array = MLMultiArray::make(shape, type);
    // The new array is filled in flat order from the span.
    std::copy(values.begin(), values.end(), array->template data<T>());
    return array;
}

const MLMultiArray& requireOutput(const platform::MLFeatureProvider& outputs, const std::string& name,
                                  const std::string& stage, std::shared_ptr<MLMultiArray>* keep = nullptr) {
    // When keep is given it shares ownership of the array, so the returned reference stays valid
    // after outputs is released.
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue())
        throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    if (keep) *keep = value->multiArrayValue();
    return *value->multiArrayValue();
}

}  // namespace

std::shared_ptr<MLMultiArray> Supertonic3MultiArray::makeFloat32(std::span<const float> values,
                                                                 const std::vector<int64_t>& shape) {
    return makeArray<float>(values, shape, MLMultiArrayDataType::float32, "makeFloat32");
}

std::shared_ptr<MLMultiArray> Supertonic3MultiArray::makeInt32(std::span<const int32_t> values,
                                                               const std::vector<int64_t>& shape) {
    return makeArray<int32_t>(values, shape, MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> Supertonic3MultiArray::extractFloats(const MLMultiArray& array) { return array.toFloatVector(); }

std::vector<float> Supertonic3LatentSampler::mask(const std::vector<int64_t>& lengths, int64_t maxLen) {
    // A negative maxLen gives zero-width rows.
    const auto row = static_cast<size_t>(std::max<int64_t>(maxLen, 0));
    std::vector<float> out(lengths.size() * row, 0.0f);
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Each row holds min(length, maxLen) ones and zeros after them. For example, lengths {3,
        // 1} with maxLen 3 give 1,1,1, 1,0,0.
        const auto ones = static_cast<size_t>(std::clamp<int64_t>(lengths[i], 0, maxLen));
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * row), ones, 1.0f);
    }
    return out;
}

Supertonic3UniformSource Supertonic3LatentSampler::systemSource() {
    // The engine sits behind a shared_ptr, so copies of the returned source draw from one
    // sequence. Each systemSource call seeds a new engine.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(*engine); };
}

Supertonic3LatentSampler::Sample Supertonic3LatentSampler::sampleNoisyLatent(
    const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize, int64_t chunkCompress,
    int64_t latentDim, const Supertonic3UniformSource& rng) {
    // Validated first because every size below is a divisor or a factor in an allocation.
    if (sampleRate <= 0 || baseChunkSize <= 0 || chunkCompress <= 0 || latentDim <= 0)
        latentRefused("tts.json sizes must be positive (sample_rate " + std::to_string(sampleRate) +
                      ", base_chunk_size " + std::to_string(baseChunkSize) + ", chunk_compress_factor " +
                      std::to_string(chunkCompress) + ", latent_dim " + std::to_string(latentDim) + ")");
    // Checked before anything is allocated: a runaway prediction must not size the latent.
    const auto cap = static_cast<int64_t>(Supertonic3Constants::maxLatentSeconds * static_cast<double>(sampleRate));
    std::vector<int64_t> wavLengths;
    for (const float d : durations) {
        // Refuses a NaN or infinite duration and one whose sample count does not fit 64 bits.
        const auto n = samplesOf(d, sampleRate);
        if (!std::isfinite(d) || !n)
            latentRefused("predicted duration " + platform::text::formatFloat(d) + " s is not a usable length");
        if (*n > cap)
            latentRefused("predicted duration " + platform::text::formatFloat(d) + " s exceeds the " +
                          platform::text::formatDouble(Supertonic3Constants::maxLatentSeconds) + " s limit");
        // Negative durations count as zero samples.
        wavLengths.push_back(std::max<int64_t>(*n, 0));
    }
    // Each size is bounded by cap before the multiplications that follow.
    if (chunkCompress > cap || latentDim > cap || baseChunkSize > cap)
        latentRefused("tts.json sizes are out of range");
    const int64_t chunkSize = baseChunkSize * chunkCompress;
    const int64_t wavLenMax = wavLengths.empty() ? 0 : *std::max_element(wavLengths.begin(), wavLengths.end());
    Sample sample;
    sample.bsz = static_cast<int64_t>(durations.size());
    // Ceiling division. For example, 110250 samples with base chunk 512 and compress 6 (chunk
    // 3072) give 36 frames, since 35 × 3072 = 107520 falls short.
    sample.length = (wavLenMax + chunkSize - 1) / chunkSize;
    sample.channels = chunkCompress * latentDim;
    const int64_t perItem = sample.channels * sample.length;
    // Refused before resize: at most 2^24 channels and 2^28 values across the whole batch.
    if (sample.channels > (int64_t{1} << 24) || perItem > (int64_t{1} << 28) / std::max<int64_t>(sample.bsz, 1))
        latentRefused("latent of " + std::to_string(sample.channels) + " × " + std::to_string(sample.length) +
                      " values is too large");

    // With no injected source, each call gets a freshly seeded one.
    const Supertonic3UniformSource source = rng ? rng : systemSource();
    sample.noisyLatent.resize(static_cast<size_t>(sample.bsz * perItem));
    // Two draws per value, so the source is called 2 × bsz × channels × length times. A fixed
    // source gives a repeatable latent.
    for (auto& value : sample.noisyLatent) {
        const float u1 = source();
        const float u2 = source();
        value = gaussianFromUniforms(u1, u2, 0.0001f, 6.283185f);
    }
    std::vector<int64_t> lengths;
    // Each item's own frame count, using the same ceiling as length.
    for (const int64_t n : wavLengths) lengths.push_back((n + chunkSize - 1) / chunkSize);
    sample.latentMask = mask(lengths, sample.length);
    // Layout is [item][channel][frame], so a row starts at b × perItem + c × length. Frames past
    // an item's valid count are zeroed in every channel.
    for (int64_t b = 0; b < sample.bsz; ++b) {
        const int64_t valid = lengths[static_cast<size_t>(b)];
        if (valid >= sample.length) continue;
        for (int64_t c = 0; c < sample.channels; ++c) {
            const auto row = sample.noisyLatent.begin() + static_cast<std::ptrdiff_t>(b * perItem + c * sample.length);
            std::fill(row + valid, row + sample.length, 0.0f);
        }
    }
    return sample;
}

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor, Supertonic3UniformSource rng)
    : store_(std::move(store)), processor_(std::move(processor)), rng_(std::move(rng)) {}

// Provider construction and prediction are wrapped separately, so the message tells which one
// failed.
std::shared_ptr<platform::MLFeatureProvider> Supertonic3Synthesizer::predict(
    const std::string& stage, const platform::MLModel& model, std::map<std::string, platform::MLFeatureValue> inputs) {
    std::unique_ptr<platform::MLDictionaryFeatureProvider> provider;
    try {
        provider = std::make_unique<platform::MLDictionaryFeatureProvider>(std::move(inputs));
    } catch (...) {
        throw Supertonic3Error::inferenceFailed(stage,
                                                "feature provider: " + platform::describe(std::current_exception()));
    }
    try {
        return model.prediction(*provider);
    } catch (...) {
        throw Supertonic3Error::inferenceFailed(stage, platform::describe(std::current_exception()));
    }
}

std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::reshape(const std::shared_ptr<MLMultiArray>& array,
                                                              const std::vector<int64_t>& shape) {
    const int64_t wanted = product(shape);
    // Only the element count must match. For example, an output of shape {1, 4, 8} fits {1, C, P}
    // = {1, 2, 16}.
    if (array->count() != wanted)
        throw Supertonic3Error::invalidTensorShape("vector_estimator", platform::formatShape(shape),
                                                   "count=" + std::to_string(array->count()));
    // An array already float32 in the wanted shape is returned unchanged. Any other array is
    // copied in logical order into a new float32 array.
    if (array->shape() == shape && array->dataType() == MLMultiArrayDataType::float32) return array;
    const auto values = Supertonic3MultiArray::extractFloats(*array);
    return makeFloat32(values, shape);
}

std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::makeInt32(std::span<const int32_t> values,
                                                                const std::vector<int64_t>& shape) {
    // Rethrows the helper's error under stage "tensor" with the span length and the original
    // description.
    try {
        return Supertonic3MultiArray::makeInt32(values, shape);
    } catch (...) {
        throw Supertonic3Error::invalidTensorShape("tensor", platform::formatShape(shape),
                                                   "len=" + std::to_string(values.size()) + " (" +
                                                       platform::describe(std::current_exception()) + ")");
    }
}

std::shared_ptr<MLMultiArray> Supertonic3Synthesizer::makeFloat32(std::span<const float> values,
                                                                  const std::vector<int64_t>& shape) {
    try {
        return Supertonic3MultiArray::makeFloat32(values, shape);
    } catch (...) {
        throw Supertonic3Error::invalidTensorShape("tensor", platform::formatShape(shape),
                                                   "len=" + std::to_string(values.size()) + " (" +
                                                       platform::describe(std::current_exception()) + ")");
    }
}

Supertonic3Synthesizer::Output Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                              const Supertonic3VoiceStyle& style, int totalSteps,
                                                              float speed) const {
    // 1. Character ids and mask.
    const auto encoded = processor_.encode({text}, {language});
    // Only the first text of the batch is used; an empty encoding means nothing to speak.
    if (encoded.ids.empty() || encoded.mask.empty() || encoded.mask[0].empty()) throw Supertonic3Error::emptyText();
    std::vector<int32_t> ids;
    // Ids outside the int32 range are clamped to its ends rather than wrapped.
    for (const int64_t id : encoded.ids[0])
        ids.push_back(static_cast<int32_t>(std::clamp<int64_t>(id, std::numeric_limits<int32_t>::min(),
                                                                std::numeric_limits<int32_t>::max())));
    const auto T = static_cast<int64_t>(ids.size());
    const auto textIds = makeInt32(ids, {1, T});
    const auto textMask = makeFloat32(encoded.mask[0][0], {1, 1, T});

    // 2. Style tensors, batch forced to 1.
    const auto batchOne = [](const std::vector<int64_t>& dims) {
        std::vector<int64_t> shape{1};
        if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
        return shape;
    };
    const auto styleTtl = makeFloat32(style.ttlValues, batchOne(style.ttlDims));
    const auto styleDp = makeFloat32(style.dpValues, batchOne(style.dpDims));

    // 3. Duration, scaled by the speed; no utterance shorter than 0.05 s.
    const auto durationModel = store_->durationPredictor();
    const auto durationOut =
        predict("duration_predictor", *durationModel, {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    auto durations = Supertonic3MultiArray::extractFloats(requireOutput(*durationOut, "duration", "duration_predictor"));
    const float effectiveSpeed = speed > 0.05f ? speed : 0.05f;  // NaN acts as the floor too
    // For example, at speed 2 a 0.08 s duration becomes 0.04 s and is raised to the 0.05 s floor.
    for (float& d : durations) d = std::max(d / effectiveSpeed, 0.05f);

    // 4. Text embedding, handed on as produced.
    const auto textEncoder = store_->textEncoder();
    const auto encoderOut =
        predict("text_encoder", *textEncoder, {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    std::shared_ptr<MLMultiArray> textEmb;
    // textEmb keeps the array alive beyond encoderOut and is reused unchanged at every denoising
    // step.
    requireOutput(*encoderOut, "text_emb", "text_encoder", &textEmb);

    // 5. Noisy latent.
    const Supertonic3Config config = store_->config();
    auto sample = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                              config.ttl.chunkCompressFactor, config.ttl.latentDim,
                                                              rng_);
    const int64_t C = sample.channels, L = sample.length;

    // 6. Model and padding to its length.
    const auto choice = store_->vectorEstimator(L);
    const int64_t P = choice.paddedLength;
    std::vector<float> latentValues = std::move(sample.noisyLatent);
    std::vector<float> maskValues = std::move(sample.latentMask);
    // One item only. Each channel's L frames are copied to the start of a P-long zero row, and the
    // mask is padded with zeros. For example, with C = 2, L = 3 and P = 4, rows 0–2 and 3–5 move
    // to 0–2 and 4–6.
    if (P > L) {
        std::vector<float> padded(static_cast<size_t>(C * P), 0.0f);
        for (int64_t c = 0; c < C; ++c)
            std::copy_n(latentValues.begin() + c * L, L, padded.begin() + c * P);
        latentValues = std::move(padded);
        maskValues.resize(static_cast<size_t>(P), 0.0f);
    }
    auto latent = makeFloat32(latentValues, {1, C, P});
    const auto latentMask = makeFloat32(maskValues, {1, 1, P});

    // 7. Denoising: the update rule lives in the model; its output replaces the latent.
    const auto totalStep = makeFloat32(std::vector<float>{static_cast<float>(totalSteps)}, {1});
    for (int step = 0; step < totalSteps; ++step) {
        const auto currentStep = makeFloat32(std::vector<float>{static_cast<float>(step)}, {1});
        const auto out = predict("vector_estimator", *choice.model,
                                 {{"noisy_latent", latent},
                                  {"text_emb", textEmb},
                                  {"style_ttl", styleTtl},
                                  {"latent_mask", latentMask},
                                  {"text_mask", textMask},
                                  {"current_step", currentStep},
                                  {"total_step", totalStep}});
        std::shared_ptr<MLMultiArray> denoised;
        requireOutput(*out, "denoised_latent", "vector_estimator", &denoised);
        // Normalizes the output to float32 [1, C, P] before it becomes the next input; a wrong
        // element count fails here.
        latent = reshape(denoised, {1, C, P});
    }

    // 8. Padding removed before the vocoder.
    std::shared_ptr<MLMultiArray> vocoderInput = latent;
    // The vocoder receives only the L real frames of each channel.
    if (P > L) {
        const auto all = Supertonic3MultiArray::extractFloats(*latent);
        std::vector<float> cropped(static_cast<size_t>(C * L));
        for (int64_t c = 0; c < C; ++c) std::copy_n(all.begin() + c * P, L, cropped.begin() + c * L);
        vocoderInput = makeFloat32(cropped, {1, C, L});
    }

    // 9-10. Vocoder, cut to the predicted duration.
    const auto vocoder = store_->vocoder();
    const auto wavOut = predict("vocoder", *vocoder, {{"latent", vocoderInput}});
    auto samples = Supertonic3MultiArray::extractFloats(requireOutput(*wavOut, "wav", "vocoder"));
    // Batch of one: the first duration, already scaled by speed and floored, is also the duration
    // returned.
    const float duration = durations.empty() ? 0.0f : durations.front();
    // For example, 1.2 s at 24000 Hz wants 28800 samples. Longer output is cut, shorter output is
    // kept whole. When the wanted count or the output is empty, n < 1 leaves the samples as
    // produced.
    const int64_t wanted = samplesOf(duration, config.ae.sampleRate).value_or(0);
    const int64_t n = std::min(static_cast<int64_t>(samples.size()), wanted);
    if (n >= 1) samples.resize(static_cast<size_t>(n));
    supertonic3SynthesizerLogger().debug("Supertonic-3 chunk: L=" + std::to_string(L) + " P=" + std::to_string(P) +
                   " samples=" + std::to_string(samples.size()));
    return {std::move(samples), duration};
}

}  // namespace sonavex
