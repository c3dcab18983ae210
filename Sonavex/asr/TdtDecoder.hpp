#pragma once
// Greedy token-and-duration (TDT) decoding of one window of encoder output over the Parakeet prediction network
// ("decoder" model) and joint network, continuing from a carried TdtDecoderState.
//
// Prediction network: inputs "targets" (int32 [1, 1]), "target_length" (int32 [1], 1), "h_in", "c_in" (the state's
// arrays); outputs "decoder" (the projection), "h_out", "c_out" (written into the state's own arrays).
// Joint network: see TdtModelInference.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/ASRConfig.hpp"
#include "Sonavex/asr/Language.hpp"
#include "Sonavex/asr/TdtDecoderState.hpp"
#include "Sonavex/asr/TdtModelInference.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

struct TdtHypothesis {
    // Sum of the confidences of the emitted tokens.
    float score = 0;
    std::vector<int64_t> ySequence;
    // Snapshot: the caller's hidden and cell arrays with the last token, time jump and cached output the state had
    // when the call began (no cached output when the call primed the prediction network).
    std::optional<TdtDecoderState> decState;
    // Global encoder frame of each emitted token (globalFrameOffset + frame in this window).
    std::vector<int64_t> timestamps;
    std::vector<int64_t> tokenDurations;
    std::vector<float> tokenConfidences;
    // Tokens decoded before `emitTokensAfterGlobalFrame`, and their global frames.
    std::vector<int64_t> suppressedTokens;
    std::vector<int64_t> suppressedTimestamps;
    // Last token fed to the prediction network by this call (emitted or suppressed).
    std::optional<int64_t> lastToken;
};

// The per-window arguments of a decode call.
struct TdtDecodeOptions {
    // Added to the carried time jump to find the first frame.
    int64_t contextFrameAdjustment = 0;
    bool isLastChunk = false;
    // Added to every reported frame.
    int64_t globalFrameOffset = 0;
    std::optional<Language> language;
    // Token id to piece; needed by the language corrections. Not owned.
    const TokenVocabulary* vocabulary = nullptr;
    // Ids after which no predictor output is left cached; absent: 7883, 7956 and 8020.
    std::optional<std::set<int64_t>> punctuationTokenIds;
    // Tokens at earlier global frames are decoded (and fed) but reported only as suppressed.
    std::optional<int64_t> emitTokensAfterGlobalFrame;
    // Start frame, overriding the time-jump rule.
    std::optional<int64_t> initialTimeIndexOverride;
};

class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    // Decodes frames from the start frame up to min(actualAudioFrames, encoderSequenceLength) and updates
    // `decoderState` in place. Checks cancellation before every joint evaluation. One decoder serves one call at a
    // time (its prediction options are mutated per model call).
    TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                                    int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                    const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
                                    TdtDecoderState& decoderState, const TdtDecodeOptions& options = {});

    // The named multi-array output, or ASRError::processingFailed(errorMessage).
    static std::shared_ptr<platform::MLMultiArray> extractFeatureValue(const platform::MLFeatureProvider& output,
                                                                       const std::string& key,
                                                                       const std::string& errorMessage);

    // The language corrections, applied to each main-loop decision.
    static void tokenLanguageFilter(int64_t& label, float& score, const std::vector<int64_t>* topKIds,
                                    const std::vector<float>* topKLogits, std::optional<Language> language,
                                    const TokenVocabulary* vocabulary, int64_t blankId) {
        TokenLanguageFilter::tokenLanguageFilter(label, score, topKIds, topKLogits, language, vocabulary, blankId);
    }
    static void applyEnglishBlocklist(int64_t& label, float& score, const std::vector<int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                      int64_t blankId) {
        TokenLanguageFilter::applyEnglishBlocklist(label, score, topKIds, topKLogits, vocabulary, blankId);
    }

    const AppLogger& logger() const { return logger_; }
    const ASRConfig& config() const { return config_; }
    TdtModelInference& modelInference() { return modelInference_; }

private:
    AppLogger logger_;
    ASRConfig config_;
    TdtModelInference modelInference_;
};

// Decoding for the 1024-token vocabularies (versions v2 and tdtCtc110m): blank 1024, no language correction.
class TdtDecoderV2 {
public:
    // Keeps `config` when its blank id is 1024; otherwise the same settings with blank 1024 and the seam-gap
    // settings at their defaults.
    explicit TdtDecoderV2(ASRConfig config);

    // TdtDecoderV3 decoding with this configuration; `language` and `vocabulary` of the options are ignored.
    TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                                    int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                    const platform::MLModel& decoderModel, const platform::MLModel& jointModel,
                                    TdtDecoderState& decoderState, const TdtDecodeOptions& options = {});

    const ASRConfig& config() const { return config_; }

private:
    ASRConfig config_;
};

}  // namespace sonavex
