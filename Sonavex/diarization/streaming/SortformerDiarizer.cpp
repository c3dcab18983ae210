/*
 * Streams 16 kHz audio through a log-mel front end, cuts the mel frames into chunks with left and
 * right context, runs the Sortformer model on each chunk and hands the speaker probabilities to a
 * shared timeline. Streamed audio enters through addAudio and process, which emit only mel frames
 * whose window is complete. finalizeSession pads the tail and makes the last tentative frames
 * final. processComplete instead reruns a whole recording through the feature loader and rebuilds
 * the timeline, and enrollSpeaker streams one clip to pick its dominant slot. Models, streaming
 * state, buffers, counters and timeline are guarded by lock_; every *Locked method expects it
 * held, and the public methods resample or decode audio before taking it.
 */
#include "Sonavex/diarization/streaming/SortformerDiarizer.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "Platform/system/Cancellation.hpp"
#include "Sonavex/diarization/streaming/ProgressRelay.hpp"
#include "Sonavex/diarization/streaming/SortformerFeatureLoader.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"

namespace sonavex {

namespace {

// Besides the FFT length, half of it (256 samples) is the zero lead put before the audio and the
// padding appended when the session ends.
constexpr int64_t kFftSize = 512;

// Runs `body` when the scope ends, also when it ends by an exception.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F body) : body_(std::move(body)) {}
    // The body runs from the destructor, so a throw from it would terminate the program.
    ~ScopeExit() { body_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F body_;
};

// Formats the five geometry values that validateConfigMatch compares.
std::string describeEmbedded(const SortformerModels::EmbeddedConfig& c) {
    return "chunkLen=" + std::to_string(c.chunkLen) + ", chunkLeftContext=" + std::to_string(c.chunkLeftContext) +
           ", chunkRightContext=" + std::to_string(c.chunkRightContext) + ", fifoLen=" + std::to_string(c.fifoLen) +
           ", spkcacheLen=" + std::to_string(c.spkcacheLen);
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : state_(config),
      config_(config),
      stateUpdater_(config),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(
          AudioMelSpectrogram::Options{.nFFT = static_cast<int>(kFftSize)})) {
    // The timeline always gets the model's four speaker slots, whatever the caller set.
    timelineConfig.numSpeakers = config_.numSpeakers;
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig);
    // Room for one full chunk plus one more core, in floats. With the defaults this is (112 + 48)
    // × 128 = 20480.
    featureBuffer_.reserve(static_cast<size_t>((config_.chunkMelFrames() + config_.coreFrames()) *
                                               config_.melFeatures));
    // Seeds the half-window lead, so a new diarizer streams exactly like one after reset.
    resetMelStreamLocked();
}

SortformerDiarizer::~SortformerDiarizer() = default;

// A mismatch is only logged and never blocks installation. Models without an embedded config are
// accepted silently.
void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig wanted{config_.chunkLen, config_.chunkLeftContext,
                                                  config_.chunkRightContext, config_.fifoLen, config_.spkcacheLen};
    if (*embedded != wanted) {
        logger_.warning("Sortformer model was exported with " + describeEmbedded(*embedded) +
                        " but the diarizer is configured with " + describeEmbedded(wanted) +
                        "; build the diarizer with the configuration of the model's variant");
    }
}

// Replaces any earlier models and starts from an empty cache, an empty FIFO and a timeline without
// speakers.
void SortformerDiarizer::installLocked(SortformerModels models) {
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

// Validation and logging run before the lock is taken; only the installation holds it.
void SortformerDiarizer::initialize(SortformerModels models) {
    validateConfigMatch(models);
    std::lock_guard guard(lock_);
    installLocked(std::move(models));
}

// Loading and compilation happen outside the lock.
void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::MLComputeUnits> computeUnits) {
    auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
    logger_.info("Sortformer model loaded in " + std::to_string(models.compilationDuration) + " s");
    initialize(std::move(models));
}

// Also drops enrolled speakers, because the timeline is reset with keepingSpeakers false.
void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

// After this, processing and enrolment throw notInitialized until initialize is called again.
void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
}

// Returns a copy taken under the lock, so later chunks do not change it.
SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

// The same object is kept for the diarizer's lifetime. Reset and rebuild work on it in place, so a
// holder sees later updates.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard guard(lock_);
    return timeline_;
}

// Resets only the audio-to-mel front end. Model state, chunk index and timeline are left alone,
// and the dropped-audio warning is re-armed.
void SortformerDiarizer::resetMelStreamLocked() {
    featureBuffer_.clear();
    audioBuffer_.clear();
    startFeat_ = 0;
    lastAudioSample_ = 0;
    melFramesEmitted_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    realSamplesReceived_ = 0;
    // The left half-window of centre framing.
    audioBuffer_.insert(audioBuffer_.end(), static_cast<size_t>(kFftSize / 2), 0.0f);
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    featureBuffer_.reserve(static_cast<size_t>((config_.chunkMelFrames() + config_.coreFrames()) *
                                               config_.melFeatures));
}

// Always returns a fresh vector. Audio is resampled only when a rate is given and it differs from
// 16000.
std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
    std::vector<float> copy(samples.begin(), samples.end());
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate)) return copy;
    return AudioConverter(static_cast<double>(config_.sampleRate)).resample(copy, *sourceSampleRate);
}

// Takes the samples as already at 16 kHz.
void SortformerDiarizer::addAudio(std::span<const float> samples) {
    std::lock_guard guard(lock_);
    appendAudioLocked(samples);
}

// Returns the caller's span when no resampling is needed. Otherwise the span points into
// `resampled`, which must outlive it.
std::span<const float> SortformerDiarizer::normalizedView(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate,
                                                          std::vector<float>& resampled) const {
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate)) return samples;
    resampled = normalizeSamples(samples, sourceSampleRate);
    return resampled;
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::vector<float> resampled;
    const auto normalized = normalizedView(samples, sourceSampleRate, resampled);
    std::lock_guard guard(lock_);
    appendAudioLocked(normalized);
}

// Once the session has been finalized, input is dropped with one warning per session.
// realSamplesReceived_ counts only real samples, never padding.
void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    if (melInputExhausted_) {
        if (!warnedDroppedAudio_) {
            warnedDroppedAudio_ = true;
            logger_.warning("Audio added after the session was finalized is dropped");
        }
        return;
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<int64_t>(samples.size());
    preprocessAudioToFeaturesLocked();
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
    if (melInputExhausted_) return;
    const int64_t halfWindow = config_.melWindow / 2;
    // Until half a window (200 samples) has arrived, no frame is complete.
    if (realSamplesReceived_ < halfWindow) return;
    // Frames whose whole analysis window lies within the audio received so far.
    const int64_t complete = (realSamplesReceived_ - halfWindow) / config_.melStride + 1;
    const int64_t fresh = complete - melFramesEmitted_;
    if (fresh > 0) emitMelFramesLocked(fresh);
}

// Appends `frames` rows of 128 values in frame-major order, which is the layout
// getNextChunkFeaturesLocked indexes.
void SortformerDiarizer::emitMelFramesLocked(int64_t frames) {
    if (frames <= 0 || audioBuffer_.empty()) return;
    // Straight into the feature buffer, which keeps its room from chunk to chunk.
    melSpectrogram_->appendTransposed(audioBuffer_.data(), audioBuffer_.size(), lastAudioSample_,
                                      AudioMelSpectrogram::PaddingMode::prePadded, frames, featureBuffer_);
    // Consumes 160 samples per frame, clamped to the buffer. What remains is the overlap needed by
    // the windows of the next frames. Example: 256 lead + 1000 samples, 6 frames, 960 consumed,
    // 296 left. consumed is at least 1 here, so the index below is valid.
    const size_t consumed = std::min(static_cast<size_t>(frames * config_.melStride), audioBuffer_.size());
    // The last consumed sample is passed to the next appendTransposed call.
    lastAudioSample_ = audioBuffer_[consumed - 1];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    melFramesEmitted_ += frames;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
    if (melInputExhausted_) return;
    melInputExhausted_ = true;
    // With no real audio, input is still marked exhausted but no frame is emitted.
    if (realSamplesReceived_ <= 0) return;
    // Frame count of the whole recording. Example: 1000 samples give (1000 + 112) / 160 + 1 = 7,
    // one more than streaming had emitted.
    const int64_t total = (realSamplesReceived_ + kFftSize - config_.melWindow) / config_.melStride + 1;
    const int64_t fresh = total - melFramesEmitted_;
    if (fresh <= 0) return;
    // Padding that pre-emphasis turns into exact zeros, as centre framing of the whole recording pads zeros after
    // pre-emphasis.
    const float preemph = melSpectrogram_->preemph();
    // Each padded sample is the previous one times preemph. Without pre-emphasis, or with an empty
    // buffer, plain zeros are appended.
    if (preemph != 0.0f && !audioBuffer_.empty()) {
        float value = audioBuffer_.back();
        for (int64_t i = 0; i < kFftSize / 2; ++i) {
            value = value * preemph;
            audioBuffer_.push_back(value);
        }
    } else {
        audioBuffer_.insert(audioBuffer_.end(), static_cast<size_t>(kFftSize / 2), 0.0f);
    }
    emitMelFramesLocked(fresh);
}

// Copies the next chunk into chunkMel_ and returns its mel length, or nullopt while its core or
// full right context is missing. When the right context is positive, a short final core is never
// cut. Defaults: the first chunk is frames 0 to 104 (no left context). Then 40 frames are dropped
// and startFeat_ becomes 8, so the next chunk spans 112 = chunkMelFrames.
std::optional<int64_t> SortformerDiarizer::getNextChunkFeaturesLocked() {
    const int64_t bins = config_.melFeatures;
    const int64_t lc = config_.chunkLeftContext * config_.subsamplingFactor;
    const int64_t rc = config_.chunkRightContext * config_.subsamplingFactor;
    const int64_t available = static_cast<int64_t>(featureBuffer_.size()) / bins;
    const int64_t end = std::min(available, startFeat_ + config_.coreFrames());
    if (startFeat_ >= end) return std::nullopt;
    if (available < end + rc) return std::nullopt;
    const int64_t left = std::min(startFeat_, lc);
    const int64_t first = startFeat_ - left;
    chunkMel_.assign(featureBuffer_.begin() + first * bins, featureBuffer_.begin() + (end + rc) * bins);
    const int64_t melLength = end + rc - first;
    startFeat_ = end;
    // Keep exactly the left context of the next chunk.
    const int64_t drop = end - lc;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * bins);
        startFeat_ -= drop;
    }
    return melLength;
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(const std::vector<float>& mel, int64_t melLength,
                                                         int64_t leftContext, int64_t rightContext) {
    // modelOutput_ is reused across chunks to keep its buffers.
    auto& output = modelOutput_;
    models_->runMainModel(mel, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo, state_.fifoLength,
                          output);
    // Embeddings are trimmed to the reported valid frames × 512 floats before the state update; a
    // negative length counts as zero.
    const int64_t validFrames = std::max<int64_t>(output.chunkLength, 0);
    const size_t keep = std::min(output.chunkEmbeddings.size(),
                                 static_cast<size_t>(validFrames) * static_cast<size_t>(config_.preEncoderDims));
    output.chunkEmbeddings.resize(keep);
    return stateUpdater_.streamingUpdate(state_, output.chunkEmbeddings, output.predictions, leftContext,
                                         rightContext);
}

// Runs every chunk available now. Confirmed probabilities are concatenated, and only the last
// chunk's tentative ones are kept, since each chunk's tentative frames are reproduced by the next.
// Returns nullopt when nothing was confirmed, even if chunks ran and moved the state.
std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked() {
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> confirmed;
    int64_t confirmedFrames = 0;
    std::vector<float> tentative;
    while (const auto melLength = getNextChunkFeaturesLocked()) {
        // Cancellation is checked before each model run.
        platform::checkCancellation();
        // The first chunk has no left context, matching the feature slice cut for it.
        const int64_t left = diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext;
        auto result = runChunkLocked(chunkMel_, *melLength, left, config_.chunkRightContext);
        confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
        confirmedFrames += result.confirmedFrameCount();
        tentative = std::move(result.tentative);
        diarizerChunkIndex_ += 1;
    }
    if (confirmed.empty()) return std::nullopt;
    // Four probabilities per frame.
    const int64_t tentativeFrames = static_cast<int64_t>(tentative.size()) / config_.numSpeakers;
    return DiarizerChunkResult(numFramesProcessed_, std::move(confirmed), confirmedFrames, std::move(tentative),
                               tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(bool updateTimeline) {
    auto result = makeStreamingChunkLocked();
    if (!result) return std::nullopt;
    // The counter advances even when the timeline is not updated. The result's start frame is the
    // count before this batch.
    numFramesProcessed_ += result->finalizedFrameCount;
    if (!updateTimeline) return std::nullopt;
    return timeline_->addChunk(*result);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processLocked(true);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    std::vector<float> resampled;
    const auto normalized = normalizedView(samples, sourceSampleRate, resampled);
    std::lock_guard guard(lock_);
    appendAudioLocked(normalized);
    // After finalization nothing is appended and no chunk runs.
    if (melInputExhausted_) return std::nullopt;
    return processLocked(true);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // Finalization happens once per session; later calls return nullopt until reset or
    // processComplete.
    if (finalized_) return std::nullopt;
    padAndEmitRemainingMelLocked();

    std::vector<float> finalPredictions;
    std::vector<float> lastTentative;
    bool ranChunk = false;
    while (auto result = makeStreamingChunkLocked()) {
        finalPredictions.insert(finalPredictions.end(), result->finalizedPredictions.begin(),
                                result->finalizedPredictions.end());
        numFramesProcessed_ += result->finalizedFrameCount;
        lastTentative = std::move(result->tentativePredictions);
        ranChunk = true;
    }
    // The last right context becomes final: no later chunk will replace it.
    const std::vector<float> tail = ranChunk ? lastTentative : timeline_->tentativePredictions();
    finalPredictions.insert(finalPredictions.end(), tail.begin(), tail.end());
    numFramesProcessed_ += static_cast<int64_t>(tail.size()) / config_.numSpeakers;

    std::optional<DiarizerTimelineUpdate> update;
    if (!finalPredictions.empty()) update = timeline_->addPredictions(std::move(finalPredictions), {});
    // The timeline is finalized even when no prediction was added.
    timeline_->finalize();
    finalized_ = true;
    return update;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    const auto normalized = normalizeSamples(samples, sourceSampleRate);
    // Declared before the guard, so the relay is destroyed after the lock is released and drains
    // its reports then.
    const ProgressRelay progress(progressCallback);
    std::lock_guard guard(lock_);
    return processCompleteLocked(normalized, keepingEnrolledSpeakers, finalizeOnCompletion, progress.callback());
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    // The file is decoded and resampled to 16 kHz before the lock is taken.
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
    const ProgressRelay progress(progressCallback);
    std::lock_guard guard(lock_);
    return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progress.callback());
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(
    const std::vector<float>& samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback) {
    if (!models_) throw SortformerError::notInitialized();
    // By default enrolled voices survive only when nothing has been streamed since the last reset or enrolment.
    const bool keep = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
    // When keeping, the existing cache and FIFO (with any enrolled voices) carry into this run.
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    SortformerFeatureLoader loader(config_, samples);
    const int64_t sub = config_.subsamplingFactor;
    const int64_t total = static_cast<int64_t>(samples.size());
    std::vector<float> confirmed;
    std::vector<float> lastTentative;
    while (auto chunk = loader.next()) {
        platform::checkCancellation();
        // Mel offsets become diarization frames. Left is rounded to nearest and right rounded up;
        // with 8 mel frames per frame, a left of 3 gives 0 and a right of 50 gives 7.
        const int64_t left = (chunk->leftOffset + sub / 2) / sub;
        const int64_t right = (chunk->rightOffset + sub - 1) / sub;
        auto result = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, left, right);
        confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
        lastTentative = std::move(result.tentative);
        diarizerChunkIndex_ += 1;
        if (progressCallback) {
            // 128-bit arithmetic keeps chunks × 48 × 160 from overflowing. Progress is in samples,
            // clamped to the total; chunk 3 covers 23040.
            const __int128 covered =
                static_cast<__int128>(diarizerChunkIndex_) * config_.coreFrames() * config_.melStride;
            const int64_t processed = static_cast<int64_t>(std::min<__int128>(total, covered));
            // This is the relay's posting callback, so the caller's code never runs under the
            // lock.
            progressCallback(processed, total, diarizerChunkIndex_);
        }
    }
    const int64_t probabilityValues = static_cast<int64_t>(confirmed.size() + lastTentative.size());
    numFramesProcessed_ = probabilityValues / config_.numSpeakers;
    if (config_.debugMode) {
        // Standard output may be a host pipe; diagnostics go to standard error.
        std::fprintf(stderr, "[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%lld, totalFrames=%lld\n",
                     static_cast<long long>(diarizerChunkIndex_), static_cast<long long>(probabilityValues),
                     static_cast<long long>(numFramesProcessed_));
        std::fflush(stderr);
    }
    // Replaces the timeline's predictions with this run's; `keep` decides whether its speakers
    // survive.
    timeline_->rebuild(std::move(confirmed), std::move(lastTentative), keep, finalizeOnCompletion);
    return timeline_;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    // Empty audio returns nullptr before the model check and without taking the lock.
    if (audio.empty()) {
        logger_.info("Failed to enroll speaker " + named.value_or("(no name)") + ": no speech detected");
        return nullptr;
    }
    const auto samples = normalizeSamples(audio, sourceSampleRate);
    std::lock_guard guard(lock_);
    return enrollSpeakerLocked(samples, named, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerLocked(const std::vector<float>& samples,
                                                                         const std::optional<std::string>& named,
                                                                         bool overwritingAssignedSpeakerName) {
    if (!models_) throw SortformerError::notInitialized();
    // However enrolment ends, the audio buffers and counters start afresh; the enriched cache stays.
    ScopeExit restore([this] {
        resetMelStreamLocked();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
    });
    const std::string label = named.value_or("(no name)");

    // Keeps the current speakers and records their slots, so speakers created only by this clip
    // can be pruned afterwards.
    timeline_->reset(true);
    std::set<int64_t> kept;
    for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);
    auto keepOnlyKept = [&] {
        timeline_->resetKeepingSpeakersWhere(
            [&kept](const DiarizerSpeaker& speaker) { return kept.count(speaker.index()) > 0; });
    };

    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    // The whole clip is treated as received, so the next call emits all of its frames and marks
    // input exhausted.
    realSamplesReceived_ = static_cast<int64_t>(samples.size());
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    padAndEmitRemainingMelLocked();

    // state_ is not reset, so the clip runs against the existing cache and its frames enter it.
    auto result = makeStreamingChunkLocked();
    if (!result) {
        // With the defaults: 0.08 × (6 + 7) = 1.04 s.
        const float needed =
            config_.frameDurationSeconds() * static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.info("Failed to enroll speaker " + label + ": not enough audio; at least " + std::to_string(needed) +
                     " s of speech are needed");
        return nullptr;
    }

    std::map<int64_t, int64_t> tally;
    std::optional<DiarizerTimelineUpdate> last;
    while (result) {
        numFramesProcessed_ += result->finalizedFrameCount;
        last = timeline_->addChunk(*result);
        // Tallies diarization frames per slot over finalized segments. The loop runs at least
        // once, so `last` is set.
        for (const auto& segment : last->finalizedSegments) tally[segment.speakerIndex] += segment.length();
        result = makeStreamingChunkLocked();
    }
    for (const auto& segment : last->tentativeSegments) tally[segment.speakerIndex] += segment.length();

    std::optional<int64_t> chosen;
    int64_t best = 0;
    for (const auto& [index, frames] : tally) {
        // The map is in ascending slot order and the comparison is strict, so a tie goes to the
        // lower slot.
        if (!chosen || frames > best) {
            chosen = index;
            best = frames;
        }
    }

    std::shared_ptr<DiarizerSpeaker> enrolled;
    if (!chosen || best <= 0) {
        logger_.info("Failed to enroll speaker " + label + ": no speech detected");
    } else {
        const auto speakers = timeline_->speakers();
        const auto existing = speakers.find(*chosen);
        if (existing != speakers.end() && existing->second->name()) {
            // Returns without renaming, but still prunes the speakers the clip created.
            if (!overwritingAssignedSpeakerName) {
                logger_.info("Enrolment of " + label + " matched the named speaker " +
                             existing->second->description() + "; not renaming it");
                keepOnlyKept();
                return nullptr;
            }
            logger_.info("Renaming " + existing->second->description() + " to " + label);
        }
        enrolled = timeline_->upsertSpeaker(named, *chosen);
        // The slot joins the survivors only if the timeline returned a speaker.
        if (enrolled) kept.insert(*chosen);
    }
    keepOnlyKept();
    logger_.info("Enrolment of " + label + " finished with " + std::to_string(samples.size()) + " samples (" +
                 std::to_string(static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate)) +
                 " s); cache " + std::to_string(state_.spkcacheLength) + " frames, FIFO " +
                 std::to_string(state_.fifoLength) + " frames");
    return enrolled;
}

}  // namespace sonavex
