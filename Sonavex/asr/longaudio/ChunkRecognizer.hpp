#pragma once
// What the long-audio path needs of the recognizer that runs it: its settings and vocabulary, worker clones that
// share its loaded models, per-window inference, and the text, timing and confidence operations. The Parakeet TDT
// engine implements it; tests implement it with scripted recognizers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/asr/ASRConfig.hpp"
#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/AsrModelVersion.hpp"
#include "Sonavex/asr/Language.hpp"
#include "Sonavex/asr/TdtDecoderState.hpp"
#include "Sonavex/asr/TdtDecoder.hpp"

namespace sonavex {

// How to run one window: what of the padded buffer is audio, where the window lies in the recording, and how the
// decoder starts and what it reports.
struct InferenceRequest {
    // Valid samples at the start of the buffer; absent: the whole buffer.
    std::optional<int64_t> originalLength;
    // Encoder frames to decode; absent: the frames of the valid samples.
    std::optional<int64_t> actualAudioFrames;
    // Leading frames of context the decoder skips.
    int64_t contextFrameAdjustment = 0;
    bool isLastChunk = false;
    // Added to every timestamp, so they are frames of the whole recording.
    int64_t globalFrameOffset = 0;
    std::optional<Language> language;
    // Tokens before this recording frame are reported only as suppressed.
    std::optional<int64_t> emitTokensAfterGlobalFrame;
    // The decoder's first frame, in place of contextFrameAdjustment.
    std::optional<int64_t> initialTimeIndexOverride;
};

struct ChunkInference {
    TdtHypothesis hypothesis;
    int64_t encoderSequenceLength = 0;
};

class ChunkRecognizer {
public:
    virtual ~ChunkRecognizer() = default;

    virtual ASRConfig config() const = 0;
    // The version of the loaded models; absent while none are loaded.
    virtual std::optional<AsrModelVersion> loadedModelVersion() const = 0;
    // A further recognizer with the same settings over the same loaded models; null when no models are loaded.
    virtual std::shared_ptr<ChunkRecognizer> makeWorkerClone() = 0;
    virtual TokenVocabulary vocabulary() const = 0;

    // One window, already padded to the model length; updates the decoder state in place. Timestamps of the
    // hypothesis are frames of the whole recording (globalFrameOffset added).
    virtual ChunkInference executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                         TdtDecoderState& decoderState,
                                                         const InferenceRequest& request) = 0;

    virtual std::string convertTokensToText(const std::vector<int64_t>& ids) const = 0;
    virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& ids,
                                                       const std::vector<int64_t>& timestamps,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<int64_t>& durations) const = 0;
    virtual float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& confidences) const = 0;
};

}  // namespace sonavex
