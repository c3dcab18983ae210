/*
 * Runs one utterance through the seven stage models in a fixed order: albert, postAlbert,
 * alignment, prosody, noise, vocoder and tail. Each stage's outputs feed the inputs of later
 * stages. Most outputs are copied into fresh float16 or float32 arrays before being passed on.
 * Cancellation is checked between stages, and each stage's model is looked up in the store at the
 * moment it is needed, so an unloaded store throws modelNotLoaded. Per-stage times are collected
 * in milliseconds and returned with the samples and the predicted frame counts.
 */
#include "Sonavex/tts/kokoro/VudiriDarSynthesizer.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/kokoro/VudiriDarArrays.hpp"
#include "Sonavex/tts/kokoro/VudiriDarModelStore.hpp"

namespace sonavex::VudiriDarSynthesizer {

using platform::MLMultiArray;
using ArrayPtr = std::shared_ptr<MLMultiArray>;
using Inputs = std::map<std::string, platform::MLFeatureValue>;

namespace {

// The inputs are moved into the provider. A time is recorded only when the prediction succeeds, so
// a failed stage leaves no entry in timings.
std::shared_ptr<platform::MLFeatureProvider> predict(VudiriDarStage stage, const platform::MLModel& model,
                                                     Inputs inputs, VudiriDarStageTimings& timings) {
    platform::MLDictionaryFeatureProvider provider(std::move(inputs));
    const auto start = std::chrono::steady_clock::now();
    try {
        auto output = model.prediction(provider);
        timings[stage] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return output;
    } catch (const platform::CancellationError&) {
        throw;
    } catch (...) {
        throw VudiriDarError::predictionFailed(std::string(stage.rawValue()), std::current_exception());
    }
}

ArrayPtr outputArray(const platform::MLFeatureProvider& outputs, const std::string& key, VudiriDarStage stage) {
    auto value = outputs.featureValue(key);
    // A missing key and a value that is not a multi-array are both reported as "nil".
    if (!value || !value->multiArrayValue())
        throw VudiriDarError::unexpectedOutputShape(std::string(stage.rawValue()), "MLMultiArray for '" + key + "'",
                                                    "nil");
    return value->multiArrayValue();
}

// Copies the output into a new float16 array of the same shape, so the next stage reads its own
// buffer rather than the provider's.
ArrayPtr rebuild16(const platform::MLFeatureProvider& outputs, const std::string& key, VudiriDarStage stage) {
    ArrayPtr source = outputArray(outputs, key, stage);
    return VudiriDarArrays::float16Array(source->shape(), *source);
}

ArrayPtr rebuild32(const platform::MLFeatureProvider& outputs, const std::string& key, VudiriDarStage stage) {
    ArrayPtr source = outputArray(outputs, key, stage);
    return VudiriDarArrays::float32Array(source->shape(), *source);
}

std::shared_ptr<platform::MLModel> modelFor(VudiriDarModelStore& store, VudiriDarStage stage) {
    return store.model(stage);  // VudiriDarError::modelNotLoaded with the bundle name when absent
}

// Both style vectors must hold exactly 128 values; this is checked before any array is built or
// any model runs.
void requireStyle(const std::vector<float>& values, const char* name) {
    if (values.size() != 128)
        throw VudiriDarError::invalidVoicePack(std::string(name) + " must be length 128, got " +
                                               std::to_string(values.size()));
}

}  // namespace

std::vector<int32_t> predictedDurations(std::span<const float> durations) {
    for (float v : durations)
        if (!std::isfinite(v)) throw VudiriDarError::nonFiniteModelOutput("postAlbert", "duration");
    std::vector<int32_t> frames;
    frames.reserve(durations.size());
    int64_t sum = 0;
    for (float v : durations) {
        // Clamped while still a float: converting a huge value to an integer first would be undefined.
        float rounded = std::round(v);
        // Every token gets at least one frame, including tokens whose predicted duration is zero
        // or negative.
        if (rounded <= 1.0f) rounded = 1.0f;
        if (rounded > 2000.0f) rounded = 2000.0f;
        const auto frame = static_cast<int32_t>(rounded);
        frames.push_back(frame);
        sum += frame;
    }
    if (sum > VudiriDarConstants::maxAcousticFrames)
        throw VudiriDarError::acousticFramesExceedCap(sum, VudiriDarConstants::maxAcousticFrames);
    return frames;
}

VudiriDarSynthesisResult synthesize(const std::vector<int32_t>& inputIds, const std::vector<float>& styleS,
                                    const std::vector<float>& styleTimbre, float speed, VudiriDarModelStore& store) {
    requireStyle(styleS, "style_s");
    requireStyle(styleTimbre, "style_timbre");
    platform::checkCancellation();

    // n is the token count. The mask is all ones, so no position is treated as padding.
    const int64_t n = static_cast<int64_t>(inputIds.size());
    const std::vector<int32_t> ones(inputIds.size(), 1);
    const ArrayPtr ids = VudiriDarArrays::int32Array({1, n}, inputIds);
    const ArrayPtr mask = VudiriDarArrays::int32Array({1, n}, ones);
    const ArrayPtr styleSHalf = VudiriDarArrays::float16Array({1, 128}, styleS);
    // The timbre vector is built in both precisions: the noise stage takes float32 and the vocoder
    // takes float16.
    const ArrayPtr timbreSingle = VudiriDarArrays::float32Array({1, 128}, styleTimbre);
    const ArrayPtr timbreHalf = VudiriDarArrays::float16Array({1, 128}, styleTimbre);
    // Speed is passed as a one-element float16 array.
    const float speedValue[1] = {speed};
    const ArrayPtr speedHalf = VudiriDarArrays::float16Array({1}, speedValue);

    VudiriDarStageTimings timings;

    auto albertOut =
        predict(VudiriDarStage::albert, *modelFor(store, VudiriDarStage::albert),
                {{"input_ids", ids}, {"attention_mask", mask}}, timings);
    const ArrayPtr bertDur = rebuild16(*albertOut, "bert_dur", VudiriDarStage::albert);
    platform::checkCancellation();

    auto postOut = predict(VudiriDarStage::postAlbert, *modelFor(store, VudiriDarStage::postAlbert),
                           {{"bert_dur", bertDur},
                            {"input_ids", ids},
                            {"style_s", styleSHalf},
                            {"speed", speedHalf},
                            {"attention_mask", mask}},
                           timings);
    const std::vector<float> durations =
        VudiriDarArrays::readFloats(*outputArray(*postOut, "duration", VudiriDarStage::postAlbert));
    const std::vector<int32_t> frames = predictedDurations(durations);
    // The total frame count is summed again here for the result; predictedDurations has already
    // checked it against the cap.
    int64_t acousticFrames = 0;
    for (int32_t f : frames) acousticFrames += f;
    // Shape {1, tokens}: one integer frame count per input token.
    const ArrayPtr predDur = VudiriDarArrays::int32Array({1, static_cast<int64_t>(frames.size())}, frames);
    const ArrayPtr d = rebuild16(*postOut, "d", VudiriDarStage::postAlbert);
    const ArrayPtr tEn = rebuild16(*postOut, "t_en", VudiriDarStage::postAlbert);
    platform::checkCancellation();

    auto alignOut = predict(VudiriDarStage::alignment, *modelFor(store, VudiriDarStage::alignment),
                            {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings);
    const ArrayPtr en = rebuild16(*alignOut, "en", VudiriDarStage::alignment);
    const ArrayPtr asr = rebuild16(*alignOut, "asr", VudiriDarStage::alignment);
    platform::checkCancellation();

    auto prosodyOut = predict(VudiriDarStage::prosody, *modelFor(store, VudiriDarStage::prosody),
                              {{"en", en}, {"style_s", styleSHalf}}, timings);
    const ArrayPtr f0 = outputArray(*prosodyOut, "F0", VudiriDarStage::prosody);
    const ArrayPtr nOut = outputArray(*prosodyOut, "N", VudiriDarStage::prosody);
    // The shapes are captured so F0 and N can later be rebuilt in other precisions from the same
    // source arrays.
    const std::vector<int64_t> f0Shape = f0->shape(), nShape = nOut->shape();
    platform::checkCancellation();
    // The noise stage takes F0 as float32, while the vocoder takes F0 as float16 (built below).
    const ArrayPtr f0Single = VudiriDarArrays::float32Array(f0Shape, *f0);

    auto noiseOut = predict(VudiriDarStage::noise, *modelFor(store, VudiriDarStage::noise),
                            {{"F0_curve", f0Single}, {"style_timbre", timbreSingle}}, timings);
    platform::checkCancellation();
    const ArrayPtr f0Half = VudiriDarArrays::float16Array(f0Shape, *f0);
    const ArrayPtr nHalf = VudiriDarArrays::float16Array(nShape, *nOut);
    const ArrayPtr xSource0 = rebuild16(*noiseOut, "x_source_0", VudiriDarStage::noise);
    const ArrayPtr xSource1 = rebuild16(*noiseOut, "x_source_1", VudiriDarStage::noise);

    auto vocoderOut = predict(VudiriDarStage::vocoder, *modelFor(store, VudiriDarStage::vocoder),
                              {{"asr", asr},
                               {"F0_curve", f0Half},
                               {"N_pred", nHalf},
                               {"x_source_0", xSource0},
                               {"x_source_1", xSource1},
                               {"style_timbre", timbreHalf}},
                              timings);
    platform::checkCancellation();
    // The vocoder output is rebuilt as float32 for the tail stage, unlike the earlier float16
    // handoffs.
    const ArrayPtr xPre = rebuild32(*vocoderOut, "x_pre", VudiriDarStage::vocoder);

    auto tailOut = predict(VudiriDarStage::tail, *modelFor(store, VudiriDarStage::tail), {{"x_pre", xPre}}, timings);
    std::vector<float> samples = VudiriDarArrays::readFloats(*outputArray(*tailOut, "audio", VudiriDarStage::tail));

    // Passes the token count n, the summed acoustic frames, the timings, the input ids and the
    // per-token frames, with an empty optional and an empty string for the last two fields.
    return VudiriDarSynthesisResult(std::move(samples), VudiriDarConstants::sampleRate, static_cast<int>(n),
                                    acousticFrames, timings, inputIds, frames, std::nullopt, "");
}

}  // namespace sonavex::VudiriDarSynthesizer
