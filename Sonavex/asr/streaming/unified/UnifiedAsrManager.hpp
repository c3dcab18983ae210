#pragma once
// The offline recognizer of the unified model family: whole recordings cut into 15 s windows overlapping by 2 s,
// each encoded and decoded greedily from a fresh decoder state, the windows' tokens merged at the seams. Under the
// streaming interface it buffers appended audio and transcribes it as a whole when the stream finishes.
//
// Thread safety: every operation takes the engine's lock, so operations run one at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"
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

// The 15 s windows of the offline recognizer, from `sampleRate` and `frameSamples` only.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    int64_t windowSamples() const;   // whole frames of 15 s: 239360 in use
    int64_t overlapSamples() const;  // whole frames of min(window / 2, 2 s): 32000 in use
    int64_t strideSamples() const;   // 207360 in use
    // Window starts; a window holding only audio the previous one covers is skipped.
    std::vector<int64_t> chunkStarts(int64_t totalSamples) const;
};

class UnifiedAsrManager final : public UnifiedRecognizer {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    // Loads nothing. Throws ASRError::processingFailed naming the field of an unusable configuration.
    explicit UnifiedAsrManager(std::optional<platform::MLModelConfiguration> configuration = std::nullopt,
                               UnifiedConfig config = UnifiedConfig::offline(),
                               UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8);

    // A new session replaces any earlier one; when building fails, the earlier one stays.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config = std::nullopt);

    // 16 kHz mono samples. Throws ASRError::notInitialized before loading.
    std::string transcribe(const std::vector<float>& samples);
    TranscriptionWithTimings transcribeWithTimings(const std::vector<float>& samples);
    std::string transcribe(const platform::audio::AudioPcmBuffer& buffer);

    std::string displayName() const override { return "Parakeet Unified 0.6B (offline 15s batch)"; }
    void appendAudio(const platform::audio::AudioPcmBuffer& buffer) override;
    void appendSamples(const std::vector<float>& samples);
    void processBufferedAudio() override {}
    // Transcribes the buffered audio and empties the buffer; a failure keeps the buffered audio.
    std::string finish() override;
    void reset() override;
    std::string getPartialTranscript() override;

    const UnifiedBatchLayout& layout() const { return layout_; }

    // The decoded tokens of a recording, merged and sorted by frame (exposed for inspection).
    std::vector<ChunkToken> decodedTokens(const std::vector<float>& samples);

private:
    std::vector<ChunkToken> decodedTokensLocked(const std::vector<float>& samples);
    std::vector<ChunkToken> transcribeWindowLocked(const std::vector<float>& samples, int64_t start, int64_t end);
    std::string textOf(const std::vector<ChunkToken>& tokens) const;
    std::vector<TokenTiming> tokenTimingsOf(const std::vector<ChunkToken>& tokens, double clipSeconds) const;
    TranscriptionWithTimings transcribeLocked(const std::vector<float>& samples, bool withTimings);
    std::string encoderFile() const override;
    int64_t melWindowSamples() const override;
    std::optional<std::string> downloadVariant() const override;
    void resetLocked() override;

    AudioConverter audioConverter_;
    UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

}  // namespace sonavex
