/*
 * The LS-EEND diarizer's implementation: every path that produces output funnels through
 * flushLocked, which pulls each ready chunk from the feature provider, runs the model on it and
 * hands all the frames to the timeline as finalized predictions with an empty tentative block. The
 * model, provider, timeline, frame counter and finalized flag are shared state guarded by lock_,
 * which every public method holds for its whole run. Complete runs reset the stream, queue audio
 * and flush. Enrolment snapshots the provider and the timeline, diarizes the sample without
 * counting its frames, picks a slot from the result and rolls both back when no slot can be used.
 */
#include "Sonavex/diarization/streaming/LSEENDDiarizer.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "Sonavex/diarization/streaming/ProgressRelay.hpp"

namespace sonavex {

namespace {

// Only the slot count and the frame duration are overwritten from the model's metadata;
// thresholds, pads, minimums and the other settings stay as given.
DiarizerTimelineConfig withModel(DiarizerTimelineConfig config, const LSEENDModel& model) {
    config.numSpeakers = model.metadata().maxSpeakers;
    config.frameDurationSeconds = model.metadata().frameDurationSeconds;
    return config;
}

}  // namespace

DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() { return DiarizerTimelineConfig::defaults(1, 0.1f); }

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : defaultTimelineConfig()) {
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

// timelineConfig_ is built from *model in the initializer list, before the body moves `model` into
// model_; if the provider's constructor throws, the object is never constructed.
LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(withModel(timelineConfig ? *timelineConfig : defaultTimelineConfig(), *model)) {
    session_ = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
    const auto& metadata = model->metadata();
    targetSampleRate_ = metadata.sampleRate;
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    model_ = std::move(model);
    isAvailable_ = true;
}

LSEENDDiarizer::~LSEENDDiarizer() = default;

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    std::lock_guard guard(lock_);
    installLocked(std::move(model));
}

// The provider is built into a local first, so if its construction throws, no member has been
// touched yet.
void LSEENDDiarizer::installLocked(std::shared_ptr<LSEENDModel> model) {
    auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    const auto& metadata = model->metadata();
    timelineConfig_ = withModel(timelineConfig_, *model);
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
    targetSampleRate_ = metadata.sampleRate;
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    session_ = std::move(session);
    model_ = std::move(model);
    isAvailable_ = true;
    session_->reset();
    // With the counter back at 0, the first chunks of the next stream get warmup frames again in
    // flushLocked.
    framesFedToModel_ = 0;
    finalized_ = false;
    logger_.info("Installed LS-EEND model");
}

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
    std::lock_guard guard(lock_);
    return timelineConfig_;
}

std::shared_ptr<LSEENDModel> LSEENDDiarizer::model() const {
    std::lock_guard guard(lock_);
    return model_;
}

void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
    std::lock_guard guard(lock_);
    timeline_ = std::move(timeline);
}

int64_t LSEENDDiarizer::framesFedToModel() const {
    std::lock_guard guard(lock_);
    return framesFedToModel_;
}

bool LSEENDDiarizer::isFinalized() const {
    std::lock_guard guard(lock_);
    return finalized_;
}

bool LSEENDDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return isAvailable_;
}

// This counts the timeline's finalized frames rather than framesFedToModel_, which also counts the
// frames that go to warmup.
int64_t LSEENDDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return timeline_->numFinalizedFrames();
}

std::optional<int64_t> LSEENDDiarizer::targetSampleRate() const {
    std::lock_guard guard(lock_);
    return targetSampleRate_;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    std::lock_guard guard(lock_);
    return modelFrameHz_;
}

std::optional<int64_t> LSEENDDiarizer::numSpeakers() const {
    std::lock_guard guard(lock_);
    return numSpeakers_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
    std::lock_guard guard(lock_);
    return timeline_;
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // The empty check comes before the lock and the initialization check, so empty input never
    // throws.
    if (samples.empty()) return;
    std::lock_guard guard(lock_);
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
    std::lock_guard guard(lock_);
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // The stream has ended: frames now would land after the finalized tail and repeat its segments.
    if (finalized_) return std::nullopt;
    return flushLocked(true, nullptr);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

// recordFrames is false only during enrolment; then no warmup is set and framesFedToModel_ stays
// put, so the enrolment sample does not advance the live stream's frame count.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flushLocked(bool recordFrames,
                                                                  const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const auto& metadata = model_->metadata();
    const int64_t ready = session_->readyChunks();
    const int64_t samplesPerChunk = session_->samplesPerChunk();
    std::vector<float> predictions;
    // The total for progress and the reserve are both taken from the ready count read before the
    // loop.
    predictions.reserve(static_cast<size_t>(ready * metadata.chunkSize * metadata.maxSpeakers));
    int64_t done = 0;
    while (auto input = session_->emitNextChunk()) {
        if (recordFrames) {
            // Warmup is the part of convDelay that earlier chunks have not covered yet. With
            // convDelay 5 and chunkSize 4, the first chunk (0 fed) gets min(4, 5) = 4, the second
            // (4 fed) gets min(4, 1) = 1, and the third (8 fed) gets max(0, -3) = 0.
            const int64_t warmup =
                std::max<int64_t>(0, std::min(metadata.chunkSize, metadata.convDelay - framesFedToModel_));
            input->setWarmupFrames(warmup);
            framesFedToModel_ += metadata.chunkSize;
        }
        const auto frames = model_->predict(*input);
        predictions.insert(predictions.end(), frames.begin(), frames.end());
        ++done;
        // The callback receives samples done, total samples and chunks done.
        if (progressCallback) progressCallback(done * samplesPerChunk, ready * samplesPerChunk, done);
    }
    // No chunks means nothing is added to the timeline and no update is returned.
    if (predictions.empty()) return std::nullopt;
    return timeline_->addPredictions(std::move(predictions), {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    // The finalized check comes before the initialization check, so a repeat call returns nothing
    // even after cleanup.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = flushLocked(true, nullptr);
    timeline_->finalize();
    // The flag is set only after the flush and the timeline finalize succeed; if either throws,
    // the session stays open.
    finalized_ = true;
    return update;
}

void LSEENDDiarizer::reset() {
    std::lock_guard guard(lock_);
    resetStreamLocked();
    // The false flag is the same keep flag that complete runs pass, so here enrolled speakers are
    // not kept.
    timeline_->reset(false);
}

// timeline_ and timelineConfig_ are left in place, so the last results stay readable.
void LSEENDDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    resetStreamLocked();
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

void LSEENDDiarizer::resetStreamLocked() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::startCompleteRunLocked(std::optional<bool> keepingEnrolledSpeakers) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // A timeline holding only enrolled speakers and no segments gives keep = true; a timeline from
    // an earlier run gives false.
    const bool keep = keepingEnrolledSpeakers ? *keepingEnrolledSpeakers : !timeline_->hasSegments();
    resetStreamLocked();
    timeline_->reset(keep);
}

void LSEENDDiarizer::finishCompleteRunLocked(bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    // The update is discarded; its segments stay in the timeline, which runComplete returns.
    flushLocked(true, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::runComplete(std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback,
                                                              const std::function<void()>& enqueueLocked) {
    // progress is declared before the guard, so it is destroyed after the lock has been released.
    const ProgressRelay progress(progressCallback);
    std::lock_guard guard(lock_);
    startCompleteRunLocked(keepingEnrolledSpeakers);
    enqueueLocked();
    finishCompleteRunLocked(finalizeOnCompletion, progress.callback());
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    // The lambda runs under lock_ and captures the span by reference, which stays valid for the
    // whole call.
    return runComplete(keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, [&] {
        if (!samples.empty()) session_->enqueueAudio(samples, sourceSampleRate, true);
    });
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    return runComplete(keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                       [&] { session_->enqueueAudioFile(audioFile); });
}

void LSEENDDiarizer::rollbackLocked(LSEENDFeatureProvider::Snapshot providerSnapshot,
                                    const DiarizerTimeline::Snapshot& timelineSnapshot, int64_t framesFed) {
    // This restores the provider, the timeline and the frame counter to the state they had before
    // the enrolment began.
    session_->rollback(std::move(providerSnapshot), false);
    timeline_->rollback(timelineSnapshot, false);
    framesFedToModel_ = framesFed;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    std::lock_guard guard(lock_);
    if (!session_) throw LSEENDError::notInitialized();
    // All three snapshots are taken before any audio is drained, so every later failure path can
    // restore the stream exactly.
    auto providerSnapshot = session_->takeSnapshot();
    const auto timelineSnapshot = timeline_->takeSnapshot();
    const int64_t framesFed = framesFedToModel_;

    // The live audio still pending reaches the timeline before the enrolment audio is heard.
    session_->drainRightContextWithSilence(true);
    flushLocked(true, nullptr);

    // Without a name, every existing slot counts as occupied; with a name, only slots whose
    // speaker already has a name do.
    std::set<int64_t> occupied;
    for (const auto& [index, speaker] : timeline_->speakers()) {
        if (!named || speaker->name()) occupied.insert(index);
    }

    // Unlike live audio, the sample is queued with false as the last flag, and it is flushed with
    // recordFrames off.
    session_->enqueueAudio(audio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    const auto update = flushLocked(false, nullptr);
    // If the sample yields no finalized segment, it is not used: everything is rolled back and
    // nullptr is returned.
    if (!update || update->finalizedSegments.empty()) {
        rollbackLocked(std::move(providerSnapshot), timelineSnapshot, framesFed);
        return nullptr;
    }

    // Visited by ascending slot.
    std::map<int64_t, float> scores;
    // A slot's score is the sum of activity × frame length over its finalized and tentative
    // segments; scores is non-empty here because a finalized segment exists.
    for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments}) {
        for (const auto& segment : *list) {
            scores[segment.speakerIndex] +=
                segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
        }
    }
    auto best = scores.begin();
    // An unoccupied slot beats an occupied one; within the same class, a strictly higher score
    // wins, so ties keep the lower slot. Scores {0: 5, 1: 3, 2: 4} with 0 occupied: slot 1
    // replaces 0 for being free, then 2 replaces 1 with 4 > 3, so slot 2 is chosen.
    for (auto candidate = std::next(scores.begin()); candidate != scores.end(); ++candidate) {
        const bool higher = candidate->second > best->second;
        bool replace;
        if (occupied.empty()) {
            replace = higher;
        } else if (!occupied.contains(candidate->first)) {
            replace = higher || occupied.contains(best->first);
        } else {
            replace = higher && occupied.contains(best->first);
        }
        if (replace) best = candidate;
    }
    const int64_t chosen = best->first;

    // A name may replace an existing one only when overwritingAssignedSpeakerName is set;
    // otherwise the enrolment is rolled back.
    if (named && !overwritingAssignedSpeakerName && occupied.contains(chosen)) {
        rollbackLocked(std::move(providerSnapshot), timelineSnapshot, framesFed);
        return nullptr;
    }
    auto speaker = timeline_->upsertSpeaker(named, chosen);
    // If the timeline refuses the upsert, everything is rolled back as well.
    if (!speaker) {
        rollbackLocked(std::move(providerSnapshot), timelineSnapshot, framesFed);
        return nullptr;
    }
    // The model state keeps what it learned from the enrolment audio; the timeline restarts at frame 0.
    timeline_->reset(true);
    // Live audio that follows is counted from 0 again, so its first chunks receive warmup once
    // more.
    framesFedToModel_ = 0;
    return speaker;
}

}  // namespace sonavex
