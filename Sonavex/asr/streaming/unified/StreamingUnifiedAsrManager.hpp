#pragma once
// The streaming recognizer of the unified model family. It keeps the recent audio of the stream, lets the windower
// plan windows of left context, chunk and look-ahead frames, encodes each window and decodes only the frames no
// earlier window decoded and whose look-ahead has arrived. One decoder carries its state from window to window.
// With a custom vocabulary it also keeps recent audio and token timings and rescores finished segments of about
// 15 s before they join the transcript.
//
// Thread safety: every operation takes the engine's lock, so operations run one at a time. The partial callback is
// called after the lock is released, on the thread of the operation that produced the text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/streaming/StreamingAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedRecognizer.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedRnntDecoder.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"
#include "Sonavex/vocabulary/VocabularyBoostingSession.hpp"

namespace sonavex {

// The configuration every unified recognizer starts from when none is given: low-precision accumulation allowed,
// CPU and Neural Engine.
platform::MLModelConfiguration defaultUnifiedModelConfiguration();
// The encoder's configuration: an 8-bit encoder asked to use every compute unit gets CPU and Neural Engine.
platform::MLModelConfiguration unifiedEncoderConfiguration(const platform::MLModelConfiguration& configuration,
                                                           UnifiedEncoderPrecision precision);
// "<data home>/Sonavex/Models".
std::filesystem::path defaultUnifiedBaseFolder();

class StreamingUnifiedAsrManager final : public UnifiedRecognizer {
public:
    // Loads nothing. Throws ASRError::processingFailed naming the field of an unusable configuration.
    explicit StreamingUnifiedAsrManager(std::optional<platform::MLModelConfiguration> configuration = std::nullopt,
                                        UnifiedConfig config = UnifiedConfig::streaming(13, 13),
                                        UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8);

    // Builds a rescoring session that replaces any earlier one; only audio appended from now on is rescored. When
    // building fails, nothing changes.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config = std::nullopt);

    void appendAudio(const platform::audio::AudioPcmBuffer& buffer) override;
    // Appends 16 kHz mono samples as they are.
    void appendSamples(const std::vector<float>& samples);
    void processBufferedAudio() override;
    // Decodes to the end of the stream, look-ahead included, and returns the transcript. Further audio is not
    // transcribed until reset(); a second finish() returns the same text.
    std::string finish() override;
    std::string getPartialTranscript() override;
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();
    void reset() override;

    // "Parakeet Unified 0.6B (<latency>ms)".
    std::string displayName() const override;
    // Global encoder frames decoded so far, and the stream index of the first retained sample.
    int64_t decodedFrames() const;
    int64_t retainedSampleStart() const;
    // The rescoring bookkeeping: text of segments already cut, tokens waiting for the next segment, and the stream
    // span of audio kept for it.
    struct VocabularyProgress {
        std::string rescoredTranscript;
        size_t pendingTokens = 0;
        int64_t audioStart = 0;
        int64_t audioCount = 0;
    };
    VocabularyProgress vocabularyProgress() const;

private:
    using PendingCalls = std::vector<std::string>;

    void runWindowsLocked(bool isFinal, PendingCalls& calls);
    void processWindowLocked(const UnifiedStreamingWindower::Plan& plan, PendingCalls& calls);
    void trimSamplesLocked();
    void maybeRescoreSegmentLocked(bool force, PendingCalls& calls);
    void dropVocabAudioLocked(int64_t count);
    std::string currentTranscriptLocked() const;
    std::string encoderFile() const override;
    int64_t melWindowSamples() const override;
    std::optional<std::string> downloadVariant() const override;
    void resetLocked() override;
    void deliver(const PendingCalls& calls);

    AudioConverter audioConverter_;
    std::vector<float> samples_;
    std::vector<float> window_;  // the encoder window, reused from window to window
    int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    int64_t vocabAudioGlobalStart_ = 0;
    static constexpr double vocabSegmentSeconds_ = 15.0;
    static constexpr double vocabPreRollSeconds_ = 1.0;
};

}  // namespace sonavex
