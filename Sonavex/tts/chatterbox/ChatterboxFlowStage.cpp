/*
 * Runs the flow and vocoder models one after the other. runFlow packs several inputs into
 * fixed-size bucket arrays and returns the model's "mel": the voice's prompt tokens, the speech
 * tokens, the prompt features, the speaker embedding and Gaussian noise. runVocoder drops the
 * prompt's frames from that mel, adds random phases and noise, and returns shaped samples. render
 * calls the two in that order with one shared generator, so the random draws come as flow noise,
 * phases, then vocoder noise. Reordering any of these changes the audio produced for a given seed.
 */
#include "Sonavex/tts/chatterbox/ChatterboxFlowStage.hpp"

#include <algorithm>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Clock.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxConstants.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxMLSupport.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxSynthesizer.hpp"
#include "Sonavex/tts/frontend/ModelArrays.hpp"

namespace sonavex::ChatterboxFlowStage {

using platform::MLDictionaryFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayPtr;

namespace {

constexpr int64_t kMelChannels = 80;
constexpr int64_t kHarmonics = ChatterboxConstants::hiftHarmonics;
constexpr int64_t kSamplesPerFrame = ChatterboxConstants::samplesPerMelFrame;

}  // namespace

MLMultiArrayPtr runFlow(const platform::MLModel& flow, const ChatterboxTables::Voice& voice,
                        std::span<const std::int64_t> speechTokens, Buckets buckets, SplitMix64& rng) {
    // Prompt tokens come first, then speech tokens, and K is their combined live length. For
    // example, P = 150 with 200 speech tokens gives K = 350, so slots 350..499 of a 500-slot
    // bucket stay as make produced them. token_len tells the model how many slots count.
    const int64_t P = static_cast<int64_t>(voice.promptTokens.size());
    const int64_t K = P + static_cast<int64_t>(speechTokens.size());
    auto tokens = MLMultiArray::make({1, buckets.tokens}, MLMultiArrayDataType::int32);
    int32_t* t = tokens->data<int32_t>();
    std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), t);
    // Speech tokens are narrowed to int32 and placed directly after the prompt tokens.
    for (size_t i = 0; i < speechTokens.size(); ++i) t[P + static_cast<int64_t>(i)] = static_cast<int32_t>(speechTokens[i]);
    auto promptFeat = MLMultiArray::make({1, buckets.melFrames, kMelChannels}, MLMultiArrayDataType::float32);
    // The voice's features are copied flat into the start of the frame bucket, filling the leading
    // prompt frames.
    std::copy(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), promptFeat->data<float>());
    auto embedding = MLMultiArray::make({1, 192}, MLMultiArrayDataType::float32);
    // Copies at most 192 values, the width this model input is made with; a shorter embedding
    // leaves the tail as made.
    std::copy_n(voice.embedding.begin(), std::min<size_t>(192, voice.embedding.size()), embedding->data<float>());
    auto z = MLMultiArray::make({1, kMelChannels, buckets.melFrames}, MLMultiArrayDataType::float32);
    // Noise fills only the first 2K frames of each channel row, two mel frames per token. With K =
    // 350, that is 700 of 1000 frames per channel, and the generator advances 80 × 700 times.
    for (int64_t c = 0; c < kMelChannels; ++c)
        ChatterboxSynthesizer::fillGaussian(z->data<float>() + c * buckets.melFrames, static_cast<size_t>(2 * K), rng);
    const auto out = flow.prediction(MLDictionaryFeatureProvider({
        {"tokens", tokens},
        {"token_len", ModelArrays::int32Scalar(K)},
        {"prompt_len", ModelArrays::int32Scalar(P)},
        {"prompt_feat", promptFeat},
        {"embedding", embedding},
        {"z", z},
    }));
    MLMultiArrayPtr mel = ModelArrays::output(*out, "mel");
    if (!mel) throw ChatterboxError::processingFailed("flow output missing");
    return mel;
}

std::vector<float> runVocoder(const platform::MLModel& vocoder, const MLMultiArray& mel, std::int64_t promptTokens,
                              std::int64_t melFrames, Buckets buckets, SplitMix64& rng) {
    const int64_t M = buckets.melFrames;
    // Guarantees at least 80 × M values, so the per-channel reads below stay inside the buffer.
    ChatterboxMLSupport::requireCount(mel, kMelChannels * M, "flow mel");
    const std::vector<float> m = ChatterboxMLSupport::floatBuffer(mel);
    auto vocoderMel = MLMultiArray::make({1, kMelChannels, M}, MLMultiArrayDataType::float32);
    float* v = vocoderMel->data<float>();
    // Limits the copy so that it starts after the 2P prompt frames and stays within one channel
    // row. With M = 1000 and P = 150, a request of 400 frames copies 400 from offset 300, while a
    // request of 800 is cut to 700.
    const int64_t frames = std::clamp<int64_t>(melFrames, 0, M - 2 * promptTokens);
    for (int64_t c = 0; c < kMelChannels; ++c)
        std::copy_n(m.begin() + c * M + 2 * promptTokens, frames, v + c * M);
    auto phases = MLMultiArray::make({1, kHarmonics, 1}, MLMultiArrayDataType::float32);
    // The phases are drawn after the flow noise and before the vocoder noise; the vocoder input
    // holds one phase slot per harmonic.
    const std::vector<float> phaseValues = ChatterboxSynthesizer::phaseVector(rng);
    std::copy(phaseValues.begin(), phaseValues.end(), phases->data<float>());
    // The noise spans the whole frame bucket at samplesPerMelFrame samples per frame, whatever
    // number of frames was generated.
    const int64_t noiseLength = M * kSamplesPerFrame;
    auto noise = MLMultiArray::make({1, kHarmonics, noiseLength}, MLMultiArrayDataType::float32);
    ChatterboxSynthesizer::fillGaussian(noise->data<float>(), static_cast<size_t>(kHarmonics * noiseLength), rng);
    const auto out = vocoder.prediction(MLDictionaryFeatureProvider({
        {"mel", vocoderMel},
        {"phase_vec", phases},
        {"noise", noise},
    }));
    MLMultiArrayPtr audio = ModelArrays::output(*out, "audio");
    if (!audio) throw ChatterboxError::processingFailed("vocoder output missing");
    std::vector<float> samples = ChatterboxMLSupport::floatBuffer(*audio);
    // Shaping uses the requested melFrames, not the clamped count.
    ChatterboxSynthesizer::shapeAudio(samples, melFrames);
    return samples;
}

Rendered render(const platform::MLModel& flow, const platform::MLModel& vocoder, const ChatterboxTables::Voice& voice,
                std::span<const std::int64_t> speechTokens, std::int64_t promptTokens, Buckets buckets,
                SplitMix64& rng) {
    // Uses a monotonic clock so that wall-clock adjustments cannot skew the stage timings.
    const auto monotonic = [] { return platform::systemClock().monotonicSeconds(); };
    Rendered out;
    double started = monotonic();
    const MLMultiArrayPtr mel = runFlow(flow, voice, speechTokens, buckets, rng);
    out.flowSeconds = monotonic() - started;
    started = monotonic();
    // Two mel frames per speech token; for example, 200 tokens → 400 frames handed to the vocoder.
    const auto generated = 2 * static_cast<std::int64_t>(speechTokens.size());
    out.samples = runVocoder(vocoder, *mel, promptTokens, generated, buckets, rng);
    out.vocoderSeconds = monotonic() - started;
    return out;
}

}  // namespace sonavex::ChatterboxFlowStage
