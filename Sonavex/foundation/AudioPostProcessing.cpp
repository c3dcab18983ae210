/*
 * In-place single-precision filters for synthesized speech, plus two plausibility checks.
 * removeRumble is a first-order RC high-pass and smoothHighFrequencies a first-order RC low-pass.
 * highShelf is a biquad normalised by a0 and run in transposed direct form II; deEss and
 * applyTtsPostProcessing both use it. applyTtsPostProcessing chains the high-pass, the optional
 * shelf and the optional low-pass in that order. The validators sum squares in float and compare
 * the RMS or the norm with fixed thresholds.
 */
#include "Sonavex/foundation/AudioPostProcessing.hpp"

#include <cmath>

namespace sonavex {

namespace {
// 2π as the decimal 6.283185 in single precision.
constexpr float kPostTwoPi = 6.283185f;
}  // namespace

namespace AudioPostProcessor {

void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    // alpha = RC / (dt + RC) lies just below 1 when the cutoff is far below the rate. For example,
    // 80 Hz at 16 kHz gives RC ≈ 0.0019894, dt = 0.0000625 and alpha ≈ 0.9695.
    const float rc = 1.0f / (cutoffHz * kPostTwoPi);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (dt + rc);
    float previousInput = samples[0];
    float previousOutput = 0.0f;  // the filter state starts at 0, not at the first sample
    // samples[0] is never written, and the first output is alpha × (x1 − x0).
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float input = samples[i];
        const float difference = input - previousInput;
        const float y = alpha * (previousOutput + difference);
        samples[i] = y;
        previousOutput = y;
        previousInput = input;
    }
}

void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoffHz * kPostTwoPi);
    const float dt = 1.0f / sampleRate;
    // For a 10 kHz cutoff at 16 kHz: RC ≈ 0.0000159, dt = 0.0000625, so alpha ≈ 0.797 and each
    // output keeps about 20% of the previous one.
    const float alpha = dt / (dt + rc);
    const float keep = 1.0f - alpha;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // samples[i - 1] already holds the previous output, so this is the recursion y[i] = (1 −
        // alpha) y[i − 1] + alpha x[i].
        const float held = keep * samples[i - 1];
        const float added = alpha * samples[i];
        samples[i] = held + added;
    }
}

namespace {
void highShelf(std::vector<float>& samples, float w0, float reductionDb) {
    // a is the square root of the linear shelf gain, so −6 dB gives a ≈ 0.708.
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float s = std::sin(w0);
    const float c = std::cos(w0);
    const float beta = (s / 1.414f) * 2.0f * std::sqrt(a);
    const float ap1 = a + 1.0f, am1 = a - 1.0f;
    float b0 = a * ((ap1 + am1 * c) + beta);
    float b1 = -2.0f * a * (am1 + ap1 * c);
    float b2 = a * ((ap1 + am1 * c) - beta);
    const float a0 = (ap1 - am1 * c) + beta;
    float a1 = 2.0f * (am1 - ap1 * c);
    float a2 = (ap1 - am1 * c) - beta;
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;
    // The state starts at zero on every call, so each call filters as if preceded by silence.
    float z1 = 0.0f, z2 = 0.0f;
    for (float& x : samples) {
        const float input = x;
        const float y = b0 * input + z1;
        z1 = b1 * input - a1 * y + z2;
        z2 = b2 * input - a2 * y;
        x = y;
    }
}
}  // namespace

void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    highShelf(samples, cutoffHz * kPostTwoPi / sampleRate, reductionDb);
}

void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    // Only a negative amount reaches the shelf; zero and positive amounts skip it.
    if (deEssAmount < 0.0f && samples.size() >= 3) {
        // The shelf frequency enters as the single-precision product 6000 × 2π, then divided by the rate.
        const float product = 6000.0f * kPostTwoPi;
        highShelf(samples, product / sampleRate, deEssAmount);
    }
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

}  // namespace AudioPostProcessor

AudioValidationResult AudioValidation::validateAudio(const float* samples, std::size_t count) const {
    AudioValidationResult result;
    // The duration assumes 16 kHz whatever the source rate. Empty input collects all three issues,
    // because rms stays 0.
    result.durationSeconds = static_cast<float>(count) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (count == 0) result.issues.emplace_back("No audio data");
    float rms = 0.0f;
    if (count > 0) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i) {
            const float square = samples[i] * samples[i];
            sum += square;
        }
        rms = std::sqrt(sum / static_cast<float>(count));
    }
    if (rms < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) const {
    if (embedding.empty()) return false;
    float sum = 0.0f;
    for (float x : embedding) {
        // A NaN or infinite element rejects the embedding at once; otherwise the norm must be
        // strictly above 0.1.
        if (!std::isfinite(x)) return false;
        const float square = x * x;
        sum += square;
    }
    return std::sqrt(sum) > 0.1f;
}

}  // namespace sonavex
