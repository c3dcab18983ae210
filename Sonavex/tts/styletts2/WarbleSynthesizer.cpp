/*
 * Turns one chunk of token ids into clamped audio with an encoder and a bucketed synthesizer model
 * from the shared store. `synthesize` pads the tokens to the encoder's fixed axis, runs the
 * encoder and reads its prior means, log scales and log durations. It then turns the log durations
 * into whole frame counts and asks the store for a synthesizer bucket that holds their total. Next
 * it fills a seeded latent frame by frame and runs the synthesizer, then trims, fades and clamps
 * the samples. The store's `loadIfNeeded` must have run, since `encoder()` throws `notInitialized`
 * otherwise.
 */
#include "Sonavex/tts/styletts2/WarbleSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "Platform/ml/Feature.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2MelExtractor.hpp"
#include "Sonavex/tts/styletts2/WarbleModelStore.hpp"

namespace sonavex {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArrayDataType;

// Any exception from the model call, whatever its type, becomes `predictionFailed`.
std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLModel& model,
                                                     std::map<std::string, MLFeatureValue> inputs) {
    try {
        return model.prediction(platform::MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (...) {
        throw WarbleError::predictionFailed(platform::describe(std::current_exception()));
    }
}

std::vector<float> floats(const platform::MLFeatureProvider& result, const std::string& name) {
    const auto value = result.featureValue(name);
    // An absent output, a non-array value and a null array all produce the same "missing output"
    // error.
    if (!value || value->type() != platform::MLFeatureType::multiArray || !value->multiArrayValue()) {
        throw WarbleError::predictionFailed("missing output '" + name + "'");
    }
    const auto& array = *value->multiArrayValue();
    switch (array.dataType()) {
    case MLMultiArrayDataType::float16:
    case MLMultiArrayDataType::float32:
    // Only floating-point arrays are accepted; integer outputs are refused.
    case MLMultiArrayDataType::float64: return StyleTTS2MultiArray::extractFloats(array);
    default: throw WarbleError::predictionFailed("unsupported dtype for '" + name + "'");
    }
}

void requireAtLeast(const std::vector<float>& values, size_t count, const std::string& name) {
    if (values.size() < count) {
        throw WarbleError::predictionFailed("output '" + name + "' holds " + std::to_string(values.size()) +
                                            " values, expected at least " + std::to_string(count));
    }
}

}  // namespace

float WarbleNoise::nextGaussian() {
    if (hasSpare_) {
        hasSpare_ = false;
        return spare_;
    }
    // The top 24 bits of each 64-bit draw, plus one, scaled by 2^-24, fall in (0, 1]. Top bits of
    // 0 give 2^-24 and the maximum gives exactly 1.0. Zero is excluded, so `log(u1)` stays finite,
    // and u1 = 1 gives r = 0.
    const float u1 = static_cast<float>((next() >> 40) + 1) * 0x1.0p-24f;
    const float u2 = static_cast<float>((next() >> 40) + 1) * 0x1.0p-24f;
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float angle = 6.2831855f * u2;
    // The sine half of the Box–Muller pair is kept, and the next call returns it without drawing.
    spare_ = r * std::sin(angle);
    hasSpare_ = true;
    return r * std::cos(angle);
}

WarbleSynthesizer::WarbleSynthesizer(std::shared_ptr<WarbleModelStore> store, WarbleVariant variant)
    : store_(std::move(store)), variant_(variant) {}

void WarbleSynthesizer::edgeFade(std::vector<float>& samples) {
    const size_t n = samples.size();
    // Buffers shorter than two samples are left unchanged.
    if (n < 2) return;
    const size_t fade = static_cast<size_t>(WarbleConstants::edgeFadeMs * WarbleConstants::sampleRate / 1000.0);
    // Each end fades over `fade` samples, or over half the buffer when it is shorter than two
    // fades. With a fade of 120, a 100-sample buffer gives a length of 50, and gains run from 0 to
    // 49/50 at both ends. For an odd length such as 101, the middle sample is untouched.
    const size_t length = n < 2 * fade ? n / 2 : fade;
    for (size_t i = 0; i < length; ++i) {
        const float gain = static_cast<float>(i) / static_cast<float>(length);
        samples[i] *= gain;
        samples[n - 1 - i] *= gain;
    }
}

std::vector<float> WarbleSynthesizer::synthesize(const std::vector<int32_t>& tokens, float noiseScale, float speed,
                                                 uint64_t noiseSeed) const {
    constexpr int64_t axis = WarbleConstants::encoderTokens;
    const int64_t t = static_cast<int64_t>(tokens.size());
    // Empty input and input longer than the encoder axis are refused before any model runs.
    if (t < 1 || t > axis) {
        throw WarbleError::inputProcessingFailed("token count " + std::to_string(t) + " out of range (1..." +
                                                 std::to_string(axis) + ")");
    }
    const int64_t c = WarbleConstants::interChannels(variant_);

    // Encoder at its fixed token axis.
    std::vector<int32_t> padded(tokens);
    // The padding uses the pad id 0, and the mask marks only the first `t` positions as real.
    padded.resize(size_t(axis), 0);
    std::vector<float> mask(size_t(axis), 0.0f);
    std::fill(mask.begin(), mask.begin() + t, 1.0f);
    const auto encoder = store_->encoder();
    const auto encoded = predict(*encoder, {{"tokens", MLFeatureValue::fromMultiArray(StyleTTS2MultiArray::makeInt32(padded, {1, axis}))},
                                            {"x_mask", MLFeatureValue::fromMultiArray(StyleTTS2MultiArray::makeFloat32(mask, {1, 1, axis}))}});
    const auto mP = floats(*encoded, "m_p");
    const auto logsP = floats(*encoded, "logs_p");
    const auto logw = floats(*encoded, "logw");
    // The prior is read channel-major with the encoder axis as stride: channel k of token j sits
    // at k*axis + j, which is why `c * axis` values are required.
    requireAtLeast(mP, size_t(c * axis), "m_p");
    requireAtLeast(logsP, size_t(c * axis), "logs_p");
    requireAtLeast(logw, size_t(t), "logw");

    // Durations, converted checked: NaN or infinity must not reach an integer conversion.
    std::vector<int64_t> durations(size_t(t), 0);
    int64_t total = 0;
    // Durations are divided by `speed`, so a speed of 2 roughly halves the frames.
    const float rate = 1.0f / speed;
    for (int64_t j = 0; j < t; ++j) {
        // For example, logw = 1.0 gives exp ≈ 2.718, which with speed 1 rounds up to 3 frames.
        const float frames = std::ceil(std::exp(logw[size_t(j)]) * rate);
        if (std::isnan(frames)) {
            throw WarbleError::inputProcessingFailed("predicted duration of token " + std::to_string(j) +
                                                     " is not a number");
        }
        // Infinity also compares greater here and is reported as the largest int64 rather than
        // converted.
        if (frames > static_cast<float>(WarbleConstants::maxFrames)) {
            throw WarbleError::durationOverflow(std::isinf(frames) ? std::numeric_limits<int64_t>::max()
                                                                   : static_cast<int64_t>(frames),
                                                WarbleConstants::maxFrames);
        }
        // Tokens with zero frames add nothing to the latent.
        durations[size_t(j)] = frames > 0.0f ? static_cast<int64_t>(frames) : 0;
        total += durations[size_t(j)];
    }
    if (total < 1) throw WarbleError::inputProcessingFailed("predicted zero total duration");
    // Each token may fit while the sum still exceeds `maxFrames`, so the total is checked
    // separately.
    if (total > WarbleConstants::maxFrames) throw WarbleError::durationOverflow(total, WarbleConstants::maxFrames);
    const auto [synth, bucket] = store_->synthesizer(total);

    // Latent at frame rate, channel innermost.
    std::vector<float> z(size_t(c * bucket), 0.0f);
    // A seed of 0 is replaced inside `WarbleNoise`. The noise is drawn in a fixed order: token,
    // then frame, then channel. So the same seed and durations give the same latent.
    WarbleNoise noise(noiseSeed);
    int64_t frame = 0;
    for (int64_t j = 0; j < t; ++j) {
        for (int64_t d = 0; d < durations[size_t(j)]; ++d, ++frame) {
            for (int64_t k = 0; k < c; ++k) {
                const float epsilon = noise.nextGaussian();
                const size_t at = size_t(k * axis + j);
                // The latent is channel-major with `bucket` as stride. Every frame of token j
                // repeats that token's mean and scale but draws fresh noise. Frames from `total`
                // up to `bucket` stay zero.
                z[size_t(k * bucket + frame)] = mP[at] + noiseScale * (epsilon * std::exp(logsP[at]));
            }
        }
    }
    std::vector<float> yMask(size_t(bucket), 0.0f);
    std::fill(yMask.begin(), yMask.begin() + total, 1.0f);
    const auto result = predict(*synth, {{"z_p", MLFeatureValue::fromMultiArray(StyleTTS2MultiArray::makeFloat32(z, {1, c, bucket}))},
                                         {"y_mask", MLFeatureValue::fromMultiArray(StyleTTS2MultiArray::makeFloat32(yMask, {1, 1, bucket}))}});
    auto audio = floats(*result, "audio");
    // Samples past `total * hopLength` are cut off, so the bucket padding yields no audio. A
    // shorter output is kept as it is.
    const size_t wanted = size_t(total * WarbleConstants::hopLength);
    if (audio.size() > wanted) audio.resize(wanted);
    edgeFade(audio);
    // Clamping comes after the fade, so no sample leaves [-1, 1].
    for (float& sample : audio) sample = std::clamp(sample, -1.0f, 1.0f);
    return audio;
}

}  // namespace sonavex
