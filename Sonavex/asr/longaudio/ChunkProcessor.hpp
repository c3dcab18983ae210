#pragma once
// The long-audio path of the Parakeet TDT recognizer: recordings longer than one model window are cut into
// overlapping chunks (layout), decoded on a pool of recognizer instances, merged, and repaired at the seams.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Sonavex/asr/AsrModelVersion.hpp"
#include "Sonavex/asr/Language.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioSampleSource.hpp"

namespace sonavex {

// One decoded token of the long-audio path; `timestamp` is the 80 ms encoder frame counted from the start of the
// whole recording, `duration` in frames.
struct ChunkToken {
    int64_t token = 0;
    int64_t timestamp = 0;
    float confidence = 0;
    int64_t duration = 0;
    bool operator==(const ChunkToken&) const = default;
};

// Tokens merged chunk by chunk (ChunkProcessor::mergeChunk), kept with the latest timestamp up to each position so
// that a merge finds the part that can overlap the next chunk without reading what lies before it: a long recording
// merges in time linear in its tokens.
class MergedChunkTokens {
public:
    MergedChunkTokens() = default;
    explicit MergedChunkTokens(std::vector<ChunkToken> tokens);
    const std::vector<ChunkToken>& tokens() const noexcept { return tokens_; }
    std::vector<ChunkToken> take() noexcept;

private:
    friend struct ChunkProcessor;
    // Brings `latest_` up to date after `tokens_` changed from position `from` on.
    void resync(size_t from);

    std::vector<ChunkToken> tokens_;
    std::vector<int64_t> latest_;
};

struct ChunkStartDecision {
    int64_t start = 0;
    bool useWarmupPrefix = false;
    bool operator==(const ChunkStartDecision&) const = default;
};

struct ChunkLayout {
    int64_t chunkSamples = 0;
    int64_t strideSamples = 0;
    int64_t melContextSamples = 0;
    int64_t warmupPrefixSamples = 0;
    bool operator==(const ChunkLayout&) const = default;
};

using SpliceSafeTokenIds = std::unordered_set<int64_t>;
using CaseVariantIds = std::unordered_map<int64_t, int64_t>;

class ChunkRecognizer;
struct ChunkInference;
struct ASRResult;

// Fractions in [0, 1], called from the driving thread between chunk launches.
using ChunkProgressHandler = std::function<void(double)>;

struct ChunkProcessor {
    std::shared_ptr<const AudioSampleSource> sampleSource;
    int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    int64_t melContextSamples = 1280;
    int64_t noMelWarmupPrefixFrames = 0;

    static constexpr int64_t frameSamples = 1280;
    static constexpr int64_t modelWindowSamples = 240000;

    // The recognizer's record: 2.0 s overlap, 1280 mel-context samples, no warm-up prefix frames.
    static ChunkProcessor make(std::shared_ptr<const AudioSampleSource> source);

    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    int64_t strideSamples(int64_t chunkSamples) const;
    int64_t speechEndSamples() const;
    std::vector<ChunkStartDecision> regularChunkStarts(int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    bool shouldUseWarmupPrefix(int64_t at) const;
    float boundaryEnergyScore(int64_t centeredAt, int64_t halfWindowSamples) const;

    static std::optional<SpliceSafeTokenIds> spliceSafeTokenIds(const TokenVocabulary& vocabulary);
    static std::optional<CaseVariantIds> caseVariantCanonicalIds(const TokenVocabulary& vocabulary);
    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                        const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                                        const std::optional<CaseVariantIds>& caseVariantIds) const;
    // mergeChunks(merged, right) in place.
    void mergeChunk(MergedChunkTokens& merged, const std::vector<ChunkToken>& right,
                    const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                    const std::optional<CaseVariantIds>& caseVariantIds) const;
    static std::vector<ChunkToken> enforceMonotonicTimestamps(std::vector<ChunkToken> tokens);
    std::vector<ChunkToken> collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                       const TokenVocabulary& vocabulary) const;

    float adaptiveSpeechRmsThreshold() const;
    double speechLikeSeconds(int64_t from, int64_t to, float threshold) const;
    std::vector<ChunkToken> repairSeamGaps(const std::vector<ChunkToken>& tokens, ChunkRecognizer& recognizer,
                                           int64_t decoderLayers, int64_t maxModelSamples, double minGapSeconds,
                                           float speechRmsThreshold,
                                           const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                                           const TokenVocabulary& vocabulary, std::optional<Language> language) const;

    // The whole recording through the recognizer: chunks decoded in parallel on worker clones, merged, repaired.
    // Cancellation of the calling thread's current token ends the call after running chunks finish.
    ASRResult process(ChunkRecognizer& recognizer, std::chrono::steady_clock::time_point startTime,
                      const ChunkProgressHandler& progressHandler, std::optional<Language> language) const;
    // Lets the recording choose among three chunk plans by decoding a few probe chunks under each.
    ASRResult processWithDualDecodeArbitration(ChunkRecognizer& recognizer,
                                               const std::vector<ChunkRecognizer*>& workers, int64_t decoderLayers,
                                               int64_t maxModelSamples, AsrModelVersion modelVersion,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ChunkProgressHandler& progressHandler,
                                               std::optional<Language> language) const;

    // A zero-filled buffer of `count` samples with whatever the source holds from `offset` copied in.
    std::vector<float> readSamples(int64_t offset, int64_t count) const;
    // Mean of squares over [start, end) clipped to the recording; 0 for an empty window.
    float windowEnergy(int64_t start, int64_t end) const;

private:
    struct ArbitrationWindow {
        int64_t readStart;
        int64_t count;
        int64_t warmup;
        bool reachesEnd;
    };
    // The samples one dual-decode chunk reads (warm-up extended for the final chunk); none when it holds no audio.
    std::optional<ArbitrationWindow> arbitrationWindow(int64_t chunkStart, int64_t chunkSamples, int64_t warmupSamples,
                                                       int64_t speechEndSamples) const;
    std::vector<ChunkToken> decodeOneChunk(int64_t chunkStart, int64_t chunkSamples, int64_t warmupSamples,
                                           int64_t speechEndSamples, bool finalChunk, ChunkRecognizer& recognizer,
                                           int64_t decoderLayers, int64_t maxModelSamples,
                                           std::optional<Language> language) const;
    ASRResult buildResult(ChunkRecognizer& recognizer, const std::vector<ChunkToken>& tokens,
                          std::chrono::steady_clock::time_point startTime) const;
};

// Zips a hypothesis into chunk tokens: empty when there are no tokens or no encoder frames; nullopt when the
// token, timestamp and confidence lists differ in length; durations replaced by zeros when their count differs.
std::optional<std::vector<ChunkToken>> chunkTokensFromHypothesis(const ChunkInference& inference);

}  // namespace sonavex
