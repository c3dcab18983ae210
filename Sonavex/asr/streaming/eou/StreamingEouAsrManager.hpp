#pragma once
// The end-of-utterance streaming recognizer: the cache-aware Parakeet end-of-utterance model run over fixed chunks
// of 16 kHz audio, with a greedy decoder that carries its state across chunks. It accumulates tokens, their times in
// ms and their raw pieces, reports the growing transcript after each chunk that emitted tokens, and confirms an end
// of utterance once the model has emitted its end-of-utterance token and no token has followed for a debounce time.
//
// Thread safety: every operation takes the engine's lock, so operations run one at a time. Callbacks are called
// after the lock is released, in the order the chunks produced them, on the thread of the operation that processed
// the chunk; a callback may call back into the engine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/streaming/StreamingAsrManager.hpp"
#include "Sonavex/asr/streaming/eou/RnntDecoder.hpp"
#include "Sonavex/asr/streaming/eou/StreamingChunkSize.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"

namespace sonavex {

class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<int64_t> getTokenTimestampsMs() = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<int64_t> getEouTimestampsMs() = 0;
};

class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    using TextCallback = std::function<void(const std::string& text)>;

    // Loads nothing.
    explicit StreamingEouAsrManager(platform::MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                    int64_t eouDebounceMs = 1280, bool debugFeatures = false);
    ~StreamingEouAsrManager() override;

    // Loads encoder, prediction and joint networks, the vocabulary and (with SONAVEX_EOU_FUSED exactly "1" and the
    // bundle present) the fused model from `folder`, then fresh caches and a fresh decoder; empties the audio buffer.
    // Throws the runtime's load error, the tokenizer's error or a cache allocation error.
    void loadModels(const std::filesystem::path& folder);
    // Through the model hub: downloads what is missing into the repository folder of this chunk size below `baseFolder`
    // (default "<Application Support>/Sonavex/Models/parakeet-eou-streaming") and loads it, purging and fetching once
    // more when the load fails. A given configuration replaces the stored one first.
    void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                    const std::optional<platform::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler);
    void loadModels() override;
    // reset(), then drops models, tokenizer, decoder and caches; the engine can be loaded again.
    void cleanup() noexcept override;

    // The base folder used when none is given.
    static std::filesystem::path defaultBaseFolder();
    // The folder holding the model files of `chunkSize` below `baseFolder`.
    static std::filesystem::path modelFolder(const std::filesystem::path& baseFolder, StreamingChunkSize chunkSize);

    // Converts to 16 kHz mono float and appends; processes nothing. Throws the converter's error.
    void appendAudio(const platform::audio::AudioPcmBuffer& buffer) override;
    // Appends, then processes every full chunk. The text reaches the caller through the callbacks and
    // getPartialTranscript(); the returned string is always empty.
    std::string process(const platform::audio::AudioPcmBuffer& buffer);
    // Processes every full chunk already buffered. A failing chunk stays buffered and its error is thrown.
    void processBufferedAudio() override;
    // Processes the full chunks, then the rest padded with zeros to one chunk; returns the transcript and empties
    // the accumulated lists (without a tokenizer: "" and the lists stay).
    std::string finish() override;
    // Starts the stream over: buffer, lists, counters, end-of-utterance state, caches and decoder state.
    void reset() override;
    // Appends seconds × 16000 (truncated) zero samples; a negative, NaN or infinite duration appends nothing.
    void injectSilence(double seconds);

    void setEouCallback(TextCallback callback);
    void setPartialCallback(TextCallback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() override;

    std::vector<int64_t> getTokenTimestampsMs() override;
    std::vector<std::string> getRawTokenStrings() override;
    std::vector<int64_t> getEouTimestampsMs() override;

    // "Parakeet EOU 120M (<durationMs>ms)".
    std::string displayName() const override;
    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    platform::MLModelConfiguration configuration() const;
    // Affects only later loads.
    void setConfiguration(platform::MLModelConfiguration configuration);
    int64_t eouDebounceMs() const;
    void setEouDebounceMs(int64_t value);
    bool eouDetected() const;
    // True when the decoder runs the fused model.
    bool usesFusedDecoder() const;
    // Samples waiting for a chunk.
    size_t bufferedSampleCount() const;
    int64_t processedChunks() const;
    int64_t totalSamplesProcessed() const;
    // The current "cache_last_channel_len" and pre-cache (null before loading).
    std::shared_ptr<platform::MLMultiArray> cacheLastChannelLen() const;
    std::shared_ptr<platform::MLMultiArray> preCache() const;

    // Writes {"mel_features": [...], "count": n}, pretty-printed, to `file`. Throws the write error.
    void saveDebugFeatures(const std::filesystem::path& file) const;

private:
    // Callbacks owed by the chunks processed under the lock, run once it is released.
    using PendingCalls = std::vector<std::pair<TextCallback, std::string>>;

    void loadFromFolderLocked(const std::filesystem::path& folder);
    void resetStatesLocked();
    void resetLocked();
    void processChunksLocked(PendingCalls& calls);
    void processChunkAndDecodeLocked(const float* chunk, PendingCalls& calls);
    std::string transcriptLocked() const;
    static void run(PendingCalls& calls);

    AppLogger logger_{"StreamingEOU"};
    mutable std::mutex mutex_;
    int64_t processedChunks_ = 0;
    std::shared_ptr<platform::MLModel> streamingEncoder_;
    std::shared_ptr<platform::MLModel> decoder_;
    std::shared_ptr<platform::MLModel> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    AudioConverter audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    AudioMelSpectrogram melProcessor_;
    const StreamingChunkSize chunkSize_;
    const int64_t hopLength_ = 160;
    std::vector<float> audioBuffer_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    TextCallback eouCallback_;
    TextCallback partialCallback_;
    int64_t eouDebounceMs_ = 1280;
    std::optional<int64_t> eouFirstDetectedAt_;
    int64_t totalSamplesProcessed_ = 0;
    platform::MLModelConfiguration configuration_;
    const bool debugFeatures_;
    std::vector<float> debugFeatureBuffer_;
    std::shared_ptr<platform::MLMultiArray> preCache_;
    std::shared_ptr<platform::MLMultiArray> cacheLastChannel_;
    std::shared_ptr<platform::MLMultiArray> cacheLastTime_;
    std::shared_ptr<platform::MLMultiArray> cacheLastChannelLen_;
};

}  // namespace sonavex
