#include "Sonavex/asr/TdtDecoder.hpp"

#include <algorithm>
#include <cmath>

#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

using platform::MLFeatureProvider;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

const std::set<int64_t>& defaultPunctuationIds() {
    static const std::set<int64_t> ids{7883, 7956, 8020};
    return ids;
}

float clampConfidence(float probability) {
    if (!std::isfinite(probability)) return 0.0f;
    return std::clamp(probability, 0.0f, 1.0f);
}

// Backs a joint output with a preallocated one-element array, unless the model declares that output with another
// element count: then the output is left unbacked so the decision check can refuse it with its own message.
std::shared_ptr<MLMultiArray> jointBacking(const MLModel& joint, const char* name, MLMultiArrayDataType type) {
    const auto& outputs = joint.modelDescription().outputDescriptionsByName;
    auto it = outputs.find(name);
    if (it == outputs.end() || !it->second.multiArrayConstraint) return nullptr;
    const auto& constraint = *it->second.multiArrayConstraint;
    if (constraint.dataType != type || constraint.shape != std::vector<int64_t>{1, 1, 1}) return nullptr;
    return ANEMemoryUtils::createAlignedArray({1, 1, 1}, type, true);
}

// The prediction network's inputs: the reusable token arrays and the state's current arrays, handed out without
// copying or allocating per step.
class PredictionInputProvider final : public MLFeatureProvider {
public:
    PredictionInputProvider(std::shared_ptr<MLMultiArray> targets, std::shared_ptr<MLMultiArray> targetLength,
                            const TdtDecoderState& state)
        : targets_(std::move(targets)), targetLength_(std::move(targetLength)), state_(state) {}
    std::set<std::string> featureNames() const override { return {"c_in", "h_in", "target_length", "targets"}; }
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "targets") return platform::MLFeatureValue(targets_);
        if (name == "target_length") return platform::MLFeatureValue(targetLength_);
        if (name == "h_in") return platform::MLFeatureValue(state_.hiddenState);
        if (name == "c_in") return platform::MLFeatureValue(state_.cellState);
        return std::nullopt;
    }

private:
    std::shared_ptr<MLMultiArray> targets_;
    std::shared_ptr<MLMultiArray> targetLength_;
    const TdtDecoderState& state_;
};

// The prediction network over the state's own arrays: it reads "h_in"/"c_in" and writes "h_out"/"c_out" into the
// same arrays through output backings.
class PredictionNetwork {
public:
    PredictionNetwork(const MLModel& model, TdtModelInference& inference, TdtDecoderState& state)
        : model_(model), inference_(inference), state_(state),
          targets_(ANEMemoryUtils::createAlignedArray({1, 1}, MLMultiArrayDataType::int32, true)),
          input_(targets_, ANEMemoryUtils::createAlignedArray({1}, MLMultiArrayDataType::int32, true), state) {
        input_.featureValue("target_length")->multiArrayValue()->set(int64_t{0}, 1.0);
    }

    // Feeds one token; the state's arrays now hold the state after it. Returns the "decoder" projection.
    std::shared_ptr<MLMultiArray> feed(int64_t token) {
        targets_->set(int64_t{0}, static_cast<double>(token));
        inference_.predictionOptions.outputBackings = {{"h_out", state_.hiddenState}, {"c_out", state_.cellState}};
        auto output = model_.prediction(input_, inference_.predictionOptions);
        auto projection = TdtDecoderV3::extractFeatureValue(*output, "decoder", "Invalid decoder output");
        state_.update(*output);
        return projection;
    }

private:
    const MLModel& model_;
    TdtModelInference& inference_;
    TdtDecoderState& state_;
    std::shared_ptr<MLMultiArray> targets_;
    PredictionInputProvider input_;
};

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

std::shared_ptr<MLMultiArray> TdtDecoderV3::extractFeatureValue(const MLFeatureProvider& output, const std::string& key,
                                                               const std::string& errorMessage) {
    auto value = output.featureValue(key);
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(errorMessage);
    return value->multiArrayValue();
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                              const MLModel& decoderModel, const MLModel& jointModel,
                                              TdtDecoderState& state, const TdtDecodeOptions& options) {
    const TdtConfig& tdt = config_.tdtConfig;
    const int64_t blank = tdt.blankId;

    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    if (encoderSequenceLength < 2) return hypothesis;

    EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
    const int64_t T = std::min(actualAudioFrames, encoderSequenceLength);
    const int64_t last = T - 1;

    int64_t t;
    if (options.initialTimeIndexOverride) {
        t = *options.initialTimeIndexOverride;
    } else if (!state.timeJump) {
        t = options.contextFrameAdjustment;
    } else if (*state.timeJump == 0 && options.contextFrameAdjustment == 0) {
        t = 25;
    } else {
        t = std::max<int64_t>(0, *state.timeJump + options.contextFrameAdjustment);
    }
    if (t >= T) return hypothesis;

    // Reusable inputs and outputs, allocated once per call.
    PredictionNetwork network(decoderModel, modelInference_, state);
    auto encoderStep =
        ANEMemoryUtils::createAlignedArray({1, config_.encoderHiddenSize, 1}, MLMultiArrayDataType::float32, true);
    auto decoderStep = ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::predictionNetworkWidth, 1},
                                                          MLMultiArrayDataType::float32, true);
    ReusableJointInputProvider jointInput(encoderStep, decoderStep);
    if (encoderStep->strides().size() < 2) throw ASRError::processingFailed("Encoder step array has no hidden stride");
    float* encoderDest = static_cast<float*>(encoderStep->dataPointer());
    const int64_t encoderDestStride = encoderStep->strides()[1];
    auto tokenIdBacking = jointBacking(jointModel, "token_id", MLMultiArrayDataType::int32);
    auto tokenProbBacking = jointBacking(jointModel, "token_prob", MLMultiArrayDataType::float32);
    auto durationBacking = jointBacking(jointModel, "duration", MLMultiArrayDataType::int32);

    const bool needsTopK = options.language.has_value();
    auto joint = [&](int64_t frame) {
        return modelInference_.runJointPrepared(frames, frame, jointModel, encoderDest, encoderDestStride, jointInput,
                                                tokenIdBacking, tokenProbBacking, durationBacking, needsTopK);
    };

    // Priming: a fresh utterance starts from zero state fed with blank.
    if (!state.lastToken && !state.predictorOutput) {
        state.hiddenState->fill(0);
        state.cellState->fill(0);
        state.predictorOutput = network.feed(blank);
        hypothesis.decState->predictorOutput = nullptr;
    }

    int64_t label = state.lastToken.value_or(blank);
    // Puts the projection for the current label into the joint's decoder-step array. Without a cached output the
    // prediction network is fed the label once and its output kept, so later steps of this call reuse it instead of
    // feeding the same token again.
    auto prepareProjection = [&] {
        if (!state.predictorOutput) state.predictorOutput = network.feed(label);
        TdtModelInference::normalizeDecoderProjection(*state.predictorOutput, decoderStep);
    };
    auto produce = [&](int64_t token, int64_t globalFrame, int64_t duration, float confidence) {
        if (!options.emitTokensAfterGlobalFrame || globalFrame >= *options.emitTokensAfterGlobalFrame) {
            hypothesis.ySequence.push_back(token);
            hypothesis.score += confidence;
            hypothesis.timestamps.push_back(globalFrame);
            hypothesis.tokenConfidences.push_back(confidence);
            hypothesis.tokenDurations.push_back(duration);
        } else {
            hypothesis.suppressedTokens.push_back(token);
            hypothesis.suppressedTimestamps.push_back(globalFrame);
        }
        hypothesis.lastToken = token;
        label = token;
        state.lastToken = token;
        state.predictorOutput = network.feed(token);
    };

    // One decision with the language corrections of the main loop.
    struct Step {
        int64_t label;
        float confidence;
        int64_t duration;
    };
    auto decide = [&](const TdtJointDecision& d) {
        Step s{d.token, clampConfidence(d.probability), 0};
        const std::vector<int64_t>* ids = d.topKIds ? &*d.topKIds : nullptr;
        const std::vector<float>* logits = d.topKLogits ? &*d.topKLogits : nullptr;
        tokenLanguageFilter(s.label, s.confidence, ids, logits, options.language, options.vocabulary, blank);
        if (options.language == Language::french && ids && logits && options.vocabulary) {
            applyEnglishBlocklist(s.label, s.confidence, *ids, *logits, *options.vocabulary, blank);
        }
        s.duration = TdtDurationMapping::mapDurationBin(d.durationBin, tdt.durationBins);
        return s;
    };

    // The frame of the current run of tokens without progress; -1 when none (frames are never negative).
    int64_t runFrame = -1;
    int64_t runCount = 0;
    int64_t produced = 0;

    while (t < T) {
        checkCancellation();
        prepareProjection();
        Step step = decide(joint(t));
        if (step.label != blank && step.duration == 0 && runFrame == t && runCount > 0) step.duration = 1;
        int64_t advance = step.label == blank ? std::max<int64_t>(1, step.duration) : step.duration;
        int64_t next = t + advance;

        while (step.label == blank && next < T) {
            t = next;
            checkCancellation();
            step = decide(joint(t));
            advance = step.label == blank ? std::max<int64_t>(1, step.duration) : step.duration;
            next = t + advance;
        }
        // A token whose advance runs past the window is left to the next window of the stream. In a last chunk
        // there is none, and the flush only looks at the final frames again, so a token the joint produced earlier
        // would be lost: it is emitted here, where it was produced.
        if (step.label == blank || (next >= T && !options.isLastChunk)) {
            t = next;
            continue;
        }

        if (++produced > tdt.maxTokensPerChunk) {
            t = next;
            break;
        }
        produce(step.label, options.globalFrameOffset + t, advance, step.confidence);
        if (next >= T) {
            t = next;
            break;
        }

        bool forceProgress = false;
        if (runFrame == t) {
            ++runCount;
            forceProgress = runCount >= tdt.maxSymbolsPerStep;
        } else if (tdt.maxSymbolsPerStep > 1) {
            runFrame = t;
            runCount = 1;
        } else {
            forceProgress = true;
        }
        if (forceProgress) {
            runFrame = -1;
            runCount = 0;
            t = std::min(last, next + 1);
        } else {
            t = next;
        }
    }

    if (options.isLastChunk && tdt.maxSymbolsPerStep >= 1 && tdt.consecutiveBlankLimit >= 1) {
        // Flush: the final frames are evaluated again so a token whose advance ran past the end is not lost.
        const int64_t n = frames.count;
        int64_t u = t;
        int64_t blanks = 0;
        for (int64_t k = 0; k < tdt.maxSymbolsPerStep; ++k) {
            checkCancellation();
            prepareProjection();
            int64_t frame;
            switch (k % 3) {
                case 0: frame = std::min(n - 1, u); break;
                case 1: frame = std::min(n - 1, last); break;
                default: frame = std::min(n - 1, std::max<int64_t>(0, T - 2)); break;
            }
            TdtJointDecision d = joint(frame);
            float confidence = clampConfidence(d.probability);
            int64_t duration = TdtDurationMapping::mapDurationBin(d.durationBin, tdt.durationBins);
            if (d.token == blank) {
                ++blanks;
            } else {
                produce(d.token, options.globalFrameOffset + std::min(last, u), duration, confidence);
                blanks = 0;
            }
            u = std::min(T, u + std::max<int64_t>(1, duration));
            if (blanks >= tdt.consecutiveBlankLimit) break;
        }
    }

    // The state leaves with the cached output of its final last token, so the next call conditions on it; after
    // punctuation nothing is cached.
    const std::set<int64_t>& punctuation =
        options.punctuationTokenIds ? *options.punctuationTokenIds : defaultPunctuationIds();
    if (state.lastToken && punctuation.count(*state.lastToken)) state.predictorOutput = nullptr;
    if (options.isLastChunk) {
        state.timeJump.reset();
    } else {
        state.timeJump = t - T;
    }
    return hypothesis;
}

TdtDecoderV2::TdtDecoderV2(ASRConfig config) : config_(std::move(config)) {
    if (config_.tdtConfig.blankId != 1024) {
        TdtConfig tdt = config_.tdtConfig;
        tdt.blankId = 1024;
        config_ = ASRConfig(config_.sampleRate, tdt, config_.encoderHiddenSize, config_.parallelChunkConcurrency,
                            config_.streamingEnabled, config_.streamingThreshold, config_.melChunkContextOverride,
                            config_.dualDecodeArbitration);
    }
}

TdtHypothesis TdtDecoderV2::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                              const MLModel& decoderModel, const MLModel& jointModel,
                                              TdtDecoderState& decoderState, const TdtDecodeOptions& options) {
    TdtDecodeOptions adapted = options;
    adapted.language.reset();
    adapted.vocabulary = nullptr;
    TdtDecoderV3 decoder(config_);
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel,
                                     jointModel, decoderState, adapted);
}

}  // namespace sonavex
