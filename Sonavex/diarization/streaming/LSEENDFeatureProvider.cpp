/*
 * Implements the chunk queue and the feature provider. Samples enter audioQueue_;
 * processAudioQueueLocked cuts out every complete audio window at once, turns it into mel frames,
 * normalises each frame against the running mean in cmnMean_ and cmnCount_, and appends the frames
 * to melQueue_. emitNextChunk then pops one mel window, pairs it with a slice of decoderMask_
 * chosen by decoderMaskEnd_, and loads both into the shared input record. Every public method
 * takes lock_, and the Locked helper expects it to be held already.
 */
#include "Sonavex/diarization/streaming/LSEENDFeatureProvider.hpp"

#include <algorithm>
#include <cstring>

#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"

namespace sonavex {

// For chunkLength 16000, left 256, right 96 and stride 1, contextFloats is 352, chunkFloats 16000
// and paddedChunkFloats 16352, so consecutive windows share 352 floats.
StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength,
                                         int64_t stride)
    : stride(stride),
      contextFloats(stride * (leftContextLength + rightContextLength)),
      chunkFloats(stride * chunkLength),
      paddedChunkFloats(stride * chunkLength + stride * (leftContextLength + rightContextLength)),
      leftContextFloats(stride * leftContextLength) {
    // Reserving room for two windows means the compaction in append starts only once the buffer
    // nears that size; the left-context zeros give the first window something to read before its
    // first real float.
    buffer.reserve(static_cast<size_t>(2 * paddedChunkFloats));
    buffer.assign(static_cast<size_t>(leftContextFloats), 0.0f);
}

int64_t StreamingChunkQueue::readyChunks() const {
    if (chunkFloats <= 0) return 0;
    // With the numbers above, 40000 unread floats give (40000 - 352) / 16000 = 2; fewer unread
    // floats than contextFloats give 0 rather than a negative count.
    return std::max<int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

void StreamingChunkQueue::append(std::span<const float> values) {
    // Compacting only when the insert would reallocate anyway stops the buffer growing without
    // bound; erase shifts the unread floats to the front, so spans handed out earlier no longer
    // point at them.
    if (buffer.size() + values.size() > buffer.capacity() && head > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
    buffer.insert(buffer.end(), values.begin(), values.end());
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    // The head moves by the chunk alone, so the last contextFloats floats of this window stay
    // unread and open the next one.
    if (unreadFloats() < paddedChunkFloats) return std::nullopt;
    std::span<const float> window(buffer.data() + head, static_cast<size_t>(paddedChunkFloats));
    head += chunkFloats;
    return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats || chunkFloats <= 0) return std::nullopt;
    const int64_t n = (unreadFloats() - contextFloats) / chunkFloats;
    // The span covers n chunks plus one context, so it overlaps the next span exactly as single
    // windows do: 40000 unread floats give n = 2, a span of 32352 floats and a head move of 32000.
    std::span<const float> span(buffer.data() + head, static_cast<size_t>(n * chunkFloats + contextFloats));
    head += n * chunkFloats;
    return span;
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    // This returns the queue to its state right after construction, with only the left-context
    // zeros queued.
    buffer.insert(buffer.end(), static_cast<size_t>(leftContextFloats), 0.0f);
}

namespace {

// Passing the metadata through lets the validate check sit in a member initialiser.
const LSEENDMetadata& validated(const LSEENDMetadata& metadata) {
    metadata.validate();
    return metadata;
}

StreamingChunkQueue freshMelQueue(const LSEENDMetadata& m) {
    // For chunkSize 10, subsampling 10 and contextSize 10, a window is 100 + 10 + 1 = 111 frames
    // of nMels floats, which equals melFrames().
    return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

StreamingChunkQueue freshAudioQueue(const LSEENDMetadata& m) {
    // For hopLength 160 and nFFT 512, a span of n chunks plus the 352-sample overlap holds (16000n
    // + 352 - 512) / 160 + 1 = 100n whole analysis frames, one per mel frame of those chunks.
    return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
}

}  // namespace

// metadata_ is declared first, so validate throws before anything else is built. For hopLength
// 160, contextSize 10, convDelay 2, subsampling 10 and nFFT 512, flushSampleCount_ is 160 x 30 +
// 256 = 5056.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(validated(metadata)),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(AudioMelSpectrogram::Options{
          .sampleRate = static_cast<int>(metadata.sampleRate),
          .nMels = static_cast<int>(metadata.nMels),
          .nFFT = static_cast<int>(metadata.nFFT()),
          .hopLength = static_cast<int>(metadata.hopLength),
          .winLength = static_cast<int>(metadata.winLength),
          .preemph = 0.0f,
          .logFloor = 1e-10f,
          .logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped,
          .windowPeriodic = true})),
      converter_(std::make_unique<AudioConverter>(static_cast<double>(metadata.sampleRate), false)),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2),
      chunkFrames_(metadata.chunkSize),
      nMels_(metadata.nMels) {
    // The mask holds convDelay zeros followed by chunkSize ones.
    decoderMask_.assign(static_cast<size_t>(metadata.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<size_t>(metadata.chunkSize), 1.0f);
    if (restoringFrom) {
        melQueue_ = std::move(restoringFrom->melQueue);
        audioQueue_ = std::move(restoringFrom->audioQueue);
        cmnMean_ = std::move(restoringFrom->cmnMean);
        cmnCount_ = restoringFrom->cmnCount;
        decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
        input_ = std::make_shared<LSEENDInput>(metadata, std::move(restoringFrom->state));
    } else {
        melQueue_ = freshMelQueue(metadata);
        audioQueue_ = freshAudioQueue(metadata);
        cmnMean_.assign(static_cast<size_t>(metadata.nMels), 0.0f);
        input_ = std::make_shared<LSEENDInput>(metadata);
    }
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

int64_t LSEENDFeatureProvider::samplesPerChunk() const {
    return metadata_.hopLength * metadata_.subsampling * metadata_.chunkSize;
}

int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    // This counts mel windows only; audio still waiting in audioQueue_ is not included.
    return melQueue_.readyChunks();
}

StreamingChunkQueue LSEENDFeatureProvider::audioQueue() const {
    std::lock_guard guard(lock_);
    return audioQueue_;
}

StreamingChunkQueue LSEENDFeatureProvider::melQueue() const {
    std::lock_guard guard(lock_);
    return melQueue_;
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard guard(lock_);
    if (!sampleRate) {
        audioQueue_.append(samples);
    } else {
        std::vector<float> array(samples.begin(), samples.end());
        // Empty input, or input already at the model's rate, skips the converter.
        if (!array.empty() && *sampleRate != static_cast<double>(metadata_.sampleRate)) {
            array = converter_->resample(array, *sampleRate);
        }
        audioQueue_.append(array);
    }
    // Without eager preprocessing, the audio waits for emitNextChunk or a flushing drain.
    if (eagerPreprocessing) processAudioQueueLocked();
}

int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    const auto samples = converter_->resampleAudioFile(file);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    processAudioQueueLocked();
    return static_cast<int64_t>(samples.size());
}

void LSEENDFeatureProvider::processAudioQueueLocked() {
    // Short appends accumulate until a whole audio window is queued.
    const auto span = audioQueue_.popAllChunks();
    if (!span) return;
    auto features = melSpectrogram_->computeFlatTransposed(span->data(), span->size(), 0.0f,
                                                           AudioMelSpectrogram::PaddingMode::prePadded);
    auto& mel = features.mel;
    const auto bands = static_cast<size_t>(nMels_);
    const size_t frames = static_cast<size_t>(features.melLength);
    // The update mean += (x - mean) / count averages every frame since the stream began, the
    // current frame included. A fresh stream's first frame equals the mean and becomes all zeros;
    // the second becomes (x2 - x1) / 2.
    for (size_t f = 0; f < frames; ++f) {
        float* frame = mel.data() + f * bands;
        cmnCount_ += 1;
        const float w = 1.0f / static_cast<float>(cmnCount_);
        for (size_t m = 0; m < bands; ++m) {
            const float value = frame[m] * log10Scale_;
            cmnMean_[m] = cmnMean_[m] + w * (value - cmnMean_[m]);
            frame[m] = value - cmnMean_[m];
        }
    }
    melQueue_.append(std::span<const float>(mel.data(), frames * bands));
}

std::shared_ptr<LSEENDInput> LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    // Processing first lets audio that was enqueued lazily reach this chunk.
    processAudioQueueLocked();
    const auto window = melQueue_.popNextChunk();
    if (!window) return nullptr;
    const auto maskLength = static_cast<int64_t>(decoderMask_.size());
    // With convDelay 2 and chunkSize 10 (mask length 12), the first call gives end 10, a view of 2
    // zeros and 8 ones, and warmup 2; later calls give end 12, all ones and warmup 0. With
    // convDelay 15, warmup runs 10, 5, then 0.
    const int64_t end = std::min(decoderMaskEnd_ + chunkFrames_, maskLength);
    decoderMaskEnd_ = end;
    const int64_t start = std::max<int64_t>(0, end - chunkFrames_);
    const int64_t warmup = std::min(chunkFrames_, maskLength - end);
    const std::span<const float> mask(decoderMask_.data() + start, static_cast<size_t>(end - start));
    // The same record is refilled on every call, overwriting the previous emission.
    input_->loadInputs(*window, mask, warmup);
    return input_;
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.append(std::vector<float>(static_cast<size_t>(flushSampleCount_), 0.0f));
    const int64_t chunk = audioQueue_.chunkFloats;
    if (chunk > 0) {
        const int64_t r = std::max<int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats);
        // With a chunk of 16000 and 20000 floats past the context, pad = (16000 - 4000) % 16000 =
        // 12000, which leaves two whole chunks; an exact multiple gives a pad of 0.
        const int64_t pad = (chunk - r % chunk) % chunk;
        audioQueue_.append(std::vector<float>(static_cast<size_t>(pad), 0.0f));
    }
    if (flush) processAudioQueueLocked();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(lock_);
    // The state is deep-copied, so later predictions leave the snapshot unchanged.
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    // With keepingState, the live tensors stay as the last prediction left them while the stream
    // position moves back.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    // The tensors are zeroed in place, so the output backings stay bound to them; because
    // decoderMaskEnd_ is back at 0, the next chunks warm up again.
    input_->resetState();
}

}  // namespace sonavex
