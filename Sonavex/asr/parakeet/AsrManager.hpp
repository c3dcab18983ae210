#pragma once
// The Parakeet TDT batch recognizer. One instance holds one installed model set and turns 16 kHz mono audio into an
// ASRResult; it keeps no transcript state between calls (the decoder state linking consecutive calls belongs to the
// caller). Up to one model window (240000 samples) runs as one padded window; longer input goes to the long-audio
// chunk processor, which calls back into this engine and into worker clones that share its loaded models.
//
// Thread safety: every operation is safe to call from any thread. The installed models, vocabulary and punctuation
// set are guarded by one lock that is held only while they are read or replaced, never across inference or the
// chunk processor, so the processor's calls back into the engine (from several threads) never wait on it. Callers
// issue one transcription at a time per engine (per-call state is not shared); parallel decoding goes through clones.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/ASRConfig.hpp"
#include "Sonavex/asr/ASRConstants.hpp"
#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/parakeet/AsrModels.hpp"
#include "Sonavex/asr/longaudio/ChunkRecognizer.hpp"
#include "Sonavex/asr/TdtDecoder.hpp"
#include "Sonavex/asr/TdtDecoderState.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioSampleSource.hpp"
#include "Sonavex/foundation/Progress.hpp"

namespace sonavex {

// The input of the duplicate-overlap removal: a token id with its frame, or −1 when no frame is known.
struct TimedToken {
    int64_t id = 0;
    int64_t timestamp = -1;
    bool operator==(const TimedToken&) const = default;
};

// What one window of `transcribeChunk` adds to the caller's transcript.
struct ChunkTranscription {
    std::vector<int64_t> tokens;
    std::vector<int64_t> timestamps;  // window frames
    std::vector<float> confidences;
    int64_t encoderSequenceLength = 0;
    // Tokens at the end of the caller's transcript that this window replaces.
    int64_t droppedPreviousTokens = 0;
};

struct SeamReconciliation {
    int64_t droppedPrevious = 0;
    int64_t droppedCurrent = 0;
    bool operator==(const SeamReconciliation&) const = default;
};

struct DuplicateRemoval {
    std::vector<int64_t> deduped;
    int64_t removedCount = 0;
    bool operator==(const DuplicateRemoval&) const = default;
};

// How one inference run declares the valid length of its window (a set of options over a raw value).
struct InferenceLengthPolicy {
    int rawValue = 0;

    static constexpr int encoderFullBit = 1;
    static constexpr int preprocessorFullBit = 2;
    static constexpr int trimmedTailBit = 4;
    static constexpr InferenceLengthPolicy actual() { return {0}; }
    static constexpr InferenceLengthPolicy encoderFull() { return {encoderFullBit}; }
    static constexpr InferenceLengthPolicy preprocessorFull() { return {preprocessorFullBit}; }
    static constexpr InferenceLengthPolicy trimmedTail() { return {trimmedTailBit}; }

    constexpr bool contains(InferenceLengthPolicy other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr InferenceLengthPolicy operator|(InferenceLengthPolicy other) const { return {rawValue | other.rawValue}; }
    // The names present joined with "+", or "actual" for the empty set.
    std::string description() const;
    bool operator==(const InferenceLengthPolicy&) const = default;

    // The retries of the empty-decode recovery, in order: 1, 2, 4, 5, 6.
    static const std::vector<InferenceLengthPolicy>& emptyDecodeRecoveryPolicies();
};

class AsrManager final : public ChunkRecognizer {
public:
    explicit AsrManager(ASRConfig config = ASRConfig::defaults(), std::optional<AsrModels> models = std::nullopt);
    ~AsrManager() override;
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    // Installs a model set (replacing any other): models, vocabulary and its sentence-final punctuation ids.
    void loadModels(const AsrModels& models);
    // Decoder and joint present, and the preprocessor (plus the encoder unless the set has a fused front end).
    bool isAvailable() const;
    // Drops pooled arrays before returning; models, vocabulary and configuration stay.
    void reset();
    // Drops the model set and the four models; the engine is unavailable until models are installed again.
    void cleanup();
    // A new engine with the same configuration over the same models; null when no set is installed.
    std::shared_ptr<AsrManager> makeEngineClone() const;
    // The progress of transcriptions longer than one window: the open session's stream, or a new session's.
    ProgressStream transcriptionProgressStream();

    std::shared_ptr<platform::MLModel> preprocessorModel() const;
    std::shared_ptr<platform::MLModel> encoderModel() const;
    std::shared_ptr<platform::MLModel> decoderModel() const;
    std::shared_ptr<platform::MLModel> jointModel() const;
    std::optional<AsrModels> asrModels() const;
    std::set<int64_t> punctuationTokenIds() const;
    const platform::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

    int64_t decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    int64_t parallelChunkConcurrency() const;
    bool melChunkContext() const;
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }
    bool seamGapRepair() const { return config_.seamGapRepair; }
    double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds; }

    // 16 kHz mono samples as they are. At most 240000 samples run as one padded window continuing `decoderState`;
    // longer input goes to the chunk processor (which runs decoder states of its own) and reports progress.
    // Throws ASRError::notInitialized, ASRError::invalidAudioData (under 0.3 s), or the pipeline's errors.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // A PCM buffer of any format the converter accepts.
    ASRResult transcribe(const platform::audio::AudioPcmBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // An audio file: converted whole, or read through a disk-backed source when its converted length exceeds the
    // streaming threshold (with streaming enabled).
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // Audio too long for memory: a temporary raw file read window by window; `decoderState` is not used.
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt);

    // The body of the sample entry point (validation, long-audio routing, one padded window with recovery).
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language = std::nullopt);
    // One window of a stream of overlapping windows: returns what is new and how many tokens at the end of the
    // caller's transcript it replaces. `previousTokenTimestamps` are global frames.
    ChunkTranscription transcribeChunk(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                       const std::vector<int64_t>& previousTokens,
                                       const std::optional<std::vector<int64_t>>& previousTokenTimestamps,
                                       int64_t globalFrameOffset, bool isLastChunk,
                                       std::optional<Language> language = std::nullopt);

    // One window with the empty-decode recovery (v3 windows of clear speech that decode to nothing are retried
    // under other length declarations).
    ChunkInference executeMLInferenceWithTimings(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                                 const InferenceRequest& request) override;
    // One run without recovery.
    ChunkInference runInference(const std::vector<float>& samples, InferenceLengthPolicy lengthPolicy,
                                TdtDecoderState& decoderState, const InferenceRequest& request);

    // The samples zero-padded to the next multiple of 1280 while that stays within 239360, and their length.
    static std::pair<std::vector<float>, int64_t> frameAlignedAudio(const std::vector<float>& samples,
                                                                    bool allowAlignment);
    // At least 2 s of valid audio whose RMS reaches 0.003.
    static bool shouldRecoverEmptyDecode(const std::vector<float>& samples, int64_t actualLength);
    // More than one token and a mean confidence of at least 0.7.
    static bool recoveryIsCredible(const TdtHypothesis& hypothesis);
    // A provider holding every feature of `provider`, with "mel_length" declaring every frame of "mel" valid.
    static std::shared_ptr<platform::MLFeatureProvider> declaringFullMelLength(
        const std::shared_ptr<platform::MLFeatureProvider>& provider);
    // The encoder's inputs from the preprocessor output (passed through when it holds them all), else from the
    // preprocessor's input. Throws ASRError::processingFailed naming the first missing input.
    static std::shared_ptr<platform::MLFeatureProvider> prepareEncoderInput(
        const platform::MLModel& encoder, const std::shared_ptr<platform::MLFeatureProvider>& preprocessorOutput,
        const std::shared_ptr<platform::MLFeatureProvider>& originalInput);

    std::string convertTokensToText(const std::vector<int64_t>& ids) const override;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& ids, const std::vector<int64_t>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int64_t>& durations) const override;
    float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& confidences) const override {
        return confidenceOf(tokenCount, isEmpty, confidences);
    }
    static float confidenceOf(int64_t tokenCount, bool isEmpty, const std::vector<float>& confidences);
    // Pairs tokens with their frames (−1 for every token when the frames are absent or of another count).
    static std::vector<TimedToken> timedTokens(const std::vector<int64_t>& tokens,
                                               const std::optional<std::vector<int64_t>>& timestamps);

    static std::optional<size_t> trailingWordStartIndex(const std::vector<std::string>& pieces);
    static bool isPunctuationPiece(std::string_view piece);
    static bool startsWordPiece(const std::vector<std::string>& pieces, size_t index);
    static size_t wordExtent(const std::vector<std::string>& pieces, size_t from);
    static std::vector<std::pair<std::string, int64_t>> words(const std::vector<std::string>& pieces,
                                                              const std::vector<int64_t>& timestamps, size_t upTo);
    static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);
    static std::string wordCore(const std::vector<std::string>& pieces, size_t from, size_t to);
    static std::string wordCore(const std::vector<std::string>& pieces) { return wordCore(pieces, 0, pieces.size()); }
    static SeamReconciliation reconcileFinalWindowSeam(
        const std::vector<int64_t>& previousTokens, const std::vector<int64_t>& previousTimestamps,
        int64_t trailingWordStart, const std::vector<int64_t>& currentTokens,
        const std::vector<int64_t>& currentTimestamps, const std::vector<std::string>& currentPieces,
        const std::vector<std::string>& previousPieces, const std::vector<std::string>& suppressedPieces,
        const std::vector<int64_t>& suppressedTimestamps, int64_t jitterFrames, int64_t frameTolerance);
    DuplicateRemoval removeDuplicateTokenSequence(const std::vector<int64_t>& previous,
                                                  const std::vector<int64_t>& current, int64_t maxOverlap,
                                                  const std::optional<std::vector<int64_t>>& previousTimestamps,
                                                  const std::optional<std::vector<int64_t>>& currentTimestamps,
                                                  int64_t frameTolerance,
                                                  const std::optional<std::set<int64_t>>& punctuationTokens) const;

    ASRConfig config() const override { return config_; }
    std::optional<AsrModelVersion> loadedModelVersion() const override { return modelVersion(); }
    std::shared_ptr<ChunkRecognizer> makeWorkerClone() override { return makeEngineClone(); }
    TokenVocabulary vocabulary() const override;

    const AppLogger& logger() const { return logger_; }

private:
    // What one operation reads of the installed set, taken under the lock and then used without it.
    struct Installed {
        std::shared_ptr<const AsrModels> models;
        std::shared_ptr<platform::MLModel> preprocessor, encoder, decoder, joint;
        std::shared_ptr<const TokenVocabulary> vocabulary;
        std::shared_ptr<const std::set<int64_t>> punctuation;
    };
    Installed installed() const;
    void installLocked(const AsrModels& models);
    std::string textOf(const std::vector<int64_t>& ids, const TokenVocabulary& vocabulary) const;
    std::vector<std::string> piecesOf(const std::vector<int64_t>& ids, const TokenVocabulary& vocabulary) const;
    ChunkInference runInferenceWith(const Installed& installed, const std::vector<float>& samples,
                                    InferenceLengthPolicy lengthPolicy, TdtDecoderState& decoderState,
                                    const InferenceRequest& request);
    ChunkInference executeWith(const Installed& installed, const std::vector<float>& samples,
                               TdtDecoderState& decoderState, const InferenceRequest& request);
    ASRResult processLongAudio(std::shared_ptr<const AudioSampleSource> source, int64_t totalSamples,
                               std::chrono::steady_clock::time_point startTime, std::optional<Language> language);
    // Runs `body` inside a progress session when `longInput`: finished on success, failed with the error otherwise.
    template <class F>
    ASRResult withProgressSession(bool longInput, F&& body);

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<ProgressEmitter> progressEmitter_;
    const platform::MLPredictionOptions predictionOptions_;

    mutable std::mutex mutex_;
    Installed installed_;
};

}  // namespace sonavex
