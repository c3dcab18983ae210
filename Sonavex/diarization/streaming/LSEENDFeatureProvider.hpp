#pragma once
// Turns an audio stream into LS-EEND model inputs one chunk at a time: audio is framed into log10 mel features
// normalised by a running mean over the whole stream, queued, and cut into windows of one chunk plus context. The
// provider also owns the model input record, whose tensors hold the recurrent state, so it holds everything a stream
// position consists of: it takes snapshots of it, rolls back to them and resets to a fresh stream.
//
// Chunk arithmetic: chunkSize x subsampling x hopLength new samples give chunkSize x subsampling feature frames, one
// window of melFrames frames (contextSize before the chunk's frames, contextSize - subsampling + 1 after them) and
// chunkSize output frames. Audio windows overlap by nFFT - hopLength samples so analysis frames run on without a gap;
// the nFFT / 2 leading zeros centre the first analysis frame on the first sample.
//
// Every operation takes the provider's lock. The model call that consumes an emitted input runs outside it and the
// next emission overwrites the same input, so one caller at a time drives emission and prediction.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonavex/diarization/streaming/LSEENDModel.hpp"
#include "Sonavex/diarization/streaming/LSEENDTypes.hpp"

namespace sonavex {

class AudioConverter;
class AudioMelSpectrogram;

// A growing buffer of floats read from a moving head, handing out overlapping windows of one chunk plus context.
struct StreamingChunkQueue {
    int64_t stride = 1;             // floats per frame
    int64_t contextFloats = 0;      // stride x (left + right context)
    int64_t chunkFloats = 0;        // stride x chunk length: how far the head moves per chunk
    int64_t paddedChunkFloats = 0;  // one window
    int64_t leftContextFloats = 0;  // the zeros a fresh queue starts with
    int64_t head = 0;
    std::vector<float> buffer;

    StreamingChunkQueue() = default;
    StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength, int64_t stride);

    int64_t unreadFloats() const { return static_cast<int64_t>(buffer.size()) - head; }
    bool isEmpty() const { return buffer.empty(); }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats; }
    int64_t readyChunks() const;

    // Drops the floats before the head first when the append would otherwise grow the buffer.
    void append(std::span<const float> values);
    // The next window; the head moves by one chunk. The view lives until the queue changes.
    std::optional<std::span<const float>> popNextChunk();
    // Every complete window at once, as one span; the head moves past all of their chunks.
    std::optional<std::span<const float>> popAllChunks();
    void reset();
};

class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state;  // independent of the live tensors
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        int64_t cmnCount = 0;
        int64_t decoderMaskEnd = 0;
    };

    // A fresh stream, or the position of `snapshot` (whose tensors the input adopts). Allocation errors and
    // descriptions the stack cannot run (LSEENDError::initializationFailed) are thrown.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);
    ~LSEENDFeatureProvider();
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Complete feature windows waiting.
    int64_t readyChunks() const;
    // Mono samples; without a rate they are taken as already at the model's rate. A conversion error queues nothing.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // Reads and converts the whole file (before taking the lock), queues it and computes its features; returns the
    // samples queued.
    int64_t enqueueAudioFile(const std::filesystem::path& file);
    // Appends the end-of-stream silence so every real sample reaches the model's output, padded to a whole chunk.
    void drainRightContextWithSilence(bool flush);
    // The next filled model input (always the same object), or null when no complete window is queued.
    std::shared_ptr<LSEENDInput> emitNextChunk();
    Snapshot takeSnapshot() const;
    // Restores the queues, the running mean and the mask position; the model state too unless `keepingState`.
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    // The input record (for the model call and for tests).
    const std::shared_ptr<LSEENDInput>& input() const { return input_; }
    const LSEENDMetadata& metadata() const { return metadata_; }
    int64_t flushSampleCount() const { return flushSampleCount_; }
    // Samples per model call: hopLength x subsampling x chunkSize.
    int64_t samplesPerChunk() const;
    // Copies of the queues (for tests and diagnostics).
    StreamingChunkQueue audioQueue() const;
    StreamingChunkQueue melQueue() const;

private:
    void processAudioQueueLocked();

    const LSEENDMetadata metadata_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::unique_ptr<AudioConverter> converter_;
    std::shared_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    int64_t cmnCount_ = 0;
    int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
    const float log10Scale_ = 0.4342945f;
    std::vector<float> decoderMask_;
    int64_t flushSampleCount_ = 0;
    int64_t chunkFrames_ = 0;
    int64_t nMels_ = 0;
};

}  // namespace sonavex
