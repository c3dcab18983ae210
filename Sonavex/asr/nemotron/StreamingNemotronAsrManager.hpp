#pragma once
// The English cache-aware streaming recognizer: a Nemotron streaming transducer as an encoder with carried caches, a
// prediction network, a joint network and an optional fused prediction-and-joint model. Audio is buffered, cut into
// chunks of the loaded model's length and decoded greedily frame by frame; token times count 80 ms encoder frames
// from the last reset.
//
// Locking: every public operation that touches models or stream state holds the engine's mutex for its whole run.
// The buffered audio, the accumulated tokens, the configuration copy and the partial callback sit behind a small lock
// of their own, so getters and appendAudio never wait for a chunk. Partial transcripts are collected while chunks run
// and handed to the callback, in chunk order, once the operation has released every lock: the callback may call any
// operation of the engine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/nemotron/NemotronArrays.hpp"
#include "Sonavex/asr/nemotron/NemotronMelExtractor.hpp"
#include "Sonavex/asr/nemotron/NemotronStreamingConfig.hpp"
#include "Sonavex/asr/streaming/StreamingAsrManager.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"

namespace sonavex {

class StreamingNemotronAsrManager : public StreamingAsrManager {
public:
    using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;
    using ModelPtr = std::shared_ptr<platform::MLModel>;

    // Absent configuration: CPU and Neural Engine with low-precision GPU accumulation allowed.
    explicit StreamingNemotronAsrManager(std::optional<platform::MLModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

    // "Nemotron 0.6B (" + config().chunkMs + "ms)".
    std::string displayName() const override;

    // Loads the requested chunk size's repository folder under `to` (default: the models directory), downloading
    // what is missing and recovering a failing load through the hub's purge-and-retry policy.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    void loadModels() override;
    // Loads a model folder without any download.
    void loadModelsFrom(const std::filesystem::path& folder);

    void appendAudio(const platform::audio::AudioPcmBuffer& buffer) override;
    void processBufferedAudio() override;
    // Appends and decodes whole chunks; always returns the empty text (the transcript arrives by callback).
    std::string process(const platform::audio::AudioPcmBuffer& buffer);
    // Decodes every buffered whole chunk, then the remainder padded with zeros, and returns the text since the last
    // finish or reset.
    std::string finish() override;
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    void reset() override;
    void cleanup() noexcept override;

    // The load-time probe: one encoder run on a synthetic mel with the current caches; true when any output
    // element is not 0.
    bool encoderProducesNonZeroOutput();

    std::string getPartialTranscript() override;
    std::vector<TokenTiming> getTokenTimings() const;
    void setPartialCallback(PartialTranscriptCallback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

    NemotronStreamingConfig config() const;
    platform::MLModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }

    // Stream facts, for callers that show progress and for tests.
    int64_t processedChunks() const;
    int64_t absoluteFrameBase() const;
    int32_t lastToken() const;
    size_t bufferedSampleCount() const;
    // Element 0 of the cache length; absent before a load.
    std::optional<int32_t> cacheLength() const;
    bool usesFusedDecoder() const;

private:
    struct Models {
        std::shared_ptr<NemotronMelExtractor> melExtractor;
        ModelPtr encoder, decoder, joint, decoderJoint;
        std::shared_ptr<Tokenizer> tokenizer;
    };

    void loadFolderLocked(const std::filesystem::path& folder);
    void resetStatesLocked();
    bool probeLocked();
    void requireDecodeModelsLocked() const;
    // Partial transcripts of the chunks an operation decoded, delivered after its locks are released.
    using PendingPartials = std::vector<std::string>;
    void deliver(const PendingPartials& partials);
    // Runs `body` under the engine lock, then delivers the partials it collected, on every way out.
    void runDelivering(const std::function<void(PendingPartials&)>& body);
    // Decodes every whole chunk at the front of the buffer.
    void drainWholeChunksLocked(PendingPartials& partials);
    void processChunkLocked(const std::vector<float>& samples, PendingPartials& partials);
    // Drops the consumed front of the buffer once it outweighs the rest (amortised: no copy per chunk).
    void consumeBufferedLocked(size_t samples);
    ArrayPtr prependMelCache(const platform::MLMultiArray& chunkMel) const;
    ArrayPtr extractMelCache(const platform::MLMultiArray& chunkMel) const;
    std::string finishLocked(PendingPartials& partials);

    AppLogger logger_{"NemotronStreaming"};
    AudioConverter audioConverter_;
    const std::optional<NemotronChunkSize> requestedChunkSize_;

    mutable std::mutex engineMutex_;  // one public operation at a time
    Models models_;
    nemotron_arrays::StreamState stream_;
    int32_t lastToken_ = 1024;
    int64_t absoluteFrameBase_ = 0;
    int64_t processedChunks_ = 0;

    mutable std::mutex dataMutex_;  // the small lock: everything below
    NemotronStreamingConfig config_;
    platform::MLModelConfiguration mlConfiguration_;
    std::vector<float> audioBuffer_;
    size_t audioBufferOffset_ = 0;  // samples at the front of audioBuffer_ already decoded
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    std::shared_ptr<Tokenizer> publishedTokenizer_;
};

}  // namespace sonavex
