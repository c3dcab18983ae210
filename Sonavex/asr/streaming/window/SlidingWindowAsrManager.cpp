/*
 * Runs a streaming recognizer over overlapping windows. Buffers given to streamAudio queue in a
 * channel. The single loop posted by startStreaming converts them to samples and, under the mutex,
 * appends them to a buffer from which windows of left context, chunk and right context are cut and
 * transcribed by the batch AsrManager. A decoder state carries across windows. Each window extends
 * an accumulated token history, updates a volatile and a confirmed transcript, may be rescored by
 * vocabulary boosting, and yields an update, while window events reach the observer outside the
 * lock. Positions are global sample indices, and bufferStartIndex_ is the global index of
 * sampleBuffer_'s first element; loadModels must precede startStreaming, and finish closes the
 * input and waits for the loop's tail flush.
 */
#include "Sonavex/asr/streaming/window/SlidingWindowAsrManager.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/system/Error.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/AsrModelVersion.hpp"

namespace sonavex {

namespace {

// Int(seconds × 16000); the configuration was validated before any window is cut.
int64_t samplesFor(double seconds) { return static_cast<int64_t>(std::trunc(seconds * 16000.0)); }

// Skips empty sides: ("", "b") gives "b", and ("a", "b") gives "a b".
std::string joinNonEmpty(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

// The size check comes first so the subtraction cannot wrap.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lower-cased, then trimmed of punctuation, spaces and tabs at both ends (line breaks stay).
std::string wordKey(const std::string& word) {
    // Works on Unicode scalars, so a multi-byte character is kept or trimmed whole.
    auto scalars = platform::text::scalars(platform::text::lowercased(word));
    auto trimmed = [](char32_t c) { return platform::text::isPunctuation(c) || platform::text::isSpaceOrTab(c); };
    size_t begin = 0, end = scalars.size();
    while (begin < end && trimmed(scalars[begin])) ++begin;
    while (end > begin && trimmed(scalars[end - 1])) --end;
    // A word made only of punctuation yields an empty key.
    return platform::text::fromScalars(std::vector<char32_t>(scalars.begin() + static_cast<std::ptrdiff_t>(begin),
                                                             scalars.begin() + static_cast<std::ptrdiff_t>(end)));
}

// Empty pieces are dropped, so "a b  " gives "b", and a text of only spaces gives nothing.
std::optional<std::string> lastPiece(const std::string& text) {
    auto pieces = platform::text::splitDroppingEmpty(text, ' ');
    if (pieces.empty()) return std::nullopt;
    return pieces.back();
}

}  // namespace

// The object must be owned by a shared_ptr, because startStreaming uses shared_from_this and
// transcriptionUpdates uses weak_from_this.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::make(SlidingWindowAsrConfig config,
                                                                       std::shared_ptr<platform::Clock> clock) {
    return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(std::move(config), std::move(clock)));
}

// A null clock falls back to the system clock. The one input channel serves every stream this
// object runs.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config, std::shared_ptr<platform::Clock> clock)
    : audioConverter_(std::nullopt, false),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : platform::systemClockPtr()),
      input_(std::make_shared<platform::Channel<BufferPtr>>()) {}

SlidingWindowAsrManager::~SlidingWindowAsrManager() = default;

// The session is built before the lock is taken, and it replaces any earlier one.
void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorer::Config>& config) {
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, ctcModels, config);
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
}

// Downloads the v3 int8 models, then loads them; both steps report to the same handler, and their
// exceptions propagate.
void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& folder,
                                         const DownloadProgressHandler& progressHandler) {
    const auto downloaded =
        AsrModels::download(folder, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    const auto models = AsrModels::load(downloaded, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                        std::nullopt, progressHandler);
    loadModels(models);
}

// A new AsrManager replaces the old one, configured from config_ as it is now. The lock is held
// through loading, so other locked calls wait for it.
void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    std::lock_guard lock(mutex_);
    asrManager_ = std::make_shared<AsrManager>(config_.asrConfig(), std::nullopt);
    asrManager_->loadModels(models);
}

// Falls back to 2 layers when there is no manager or its version is unknown.
int64_t SlidingWindowAsrManager::decoderLayersLocked() const {
    if (!asrManager_) return 2;
    const auto version = asrManager_->modelVersion();
    return version ? AsrModelVersions::decoderLayers(*version) : 2;
}

// Validation runs first, so a bad configuration throws before anything changes. The sample buffer,
// window position, transcripts and chunk count are not cleared here; reset() clears them.
void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    config_.validate();
    std::lock_guard lock(mutex_);
    if (!asrManager_) throw ASRError::notInitialized();
    // One loop per recognizer: a second consumer of the one input would split the audio between two loops.
    if (loopRunning_) throw SlidingWindowAsrError::streamAlreadyExists(source);
    // The state is built before any field is assigned, so a throw here leaves the old fields in
    // place.
    TdtDecoderState state(decoderLayersLocked());
    audioSource_ = source;
    decoderState_ = std::move(state);
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    // Each stream gets a fresh token, stored so that cancel() reaches this loop.
    platform::CancellationToken token;
    loopToken_ = token;
    loopRunning_ = true;
    // The lambda holds a strong reference, which keeps the manager alive until the loop returns.
    loops_.post([self = shared_from_this(), token] { self->streamLoop(token); });
}

std::vector<float> SlidingWindowAsrManager::samplesOf(const platform::audio::AudioPcmBuffer& buffer) const {
    // A buffer already in the target format is copied as it is; any other goes through the converter.
    return audioConverter_.resampleBuffer(buffer);
}

// The loop ends when the input yields nothing or next() throws. flush turns false only when
// conversion fails by cancellation, and then the tail is not flushed. loopRunning_ is cleared
// last, so a new startStreaming is refused until the flush and its events are done.
void SlidingWindowAsrManager::streamLoop(platform::CancellationToken token) {
    platform::CancellationScope scope(token);
    bool flush = true;
    while (true) {
        std::optional<BufferPtr> buffer;
        try {
            buffer = input_->next();
        } catch (...) {
            buffer.reset();
        }
        if (!buffer) break;
        // A null buffer pointer is skipped.
        if (!*buffer) continue;
        std::vector<float> samples;
        try {
            samples = samplesOf(**buffer);
        } catch (...) {
            const auto error = std::current_exception();
            if (platform::isCancellation(error) || token.isCancelled()) {
                flush = false;
                break;
            }
            std::lock_guard lock(mutex_);
            // A failed conversion drops that buffer. Wrapped as audioBufferProcessingFailed, it
            // leaves the decoder state as it is.
            attemptErrorRecoveryLocked(
                std::make_exception_ptr(SlidingWindowAsrError::audioBufferProcessingFailed(error)));
            continue;
        }
        // Events are gathered under the lock and delivered by notify after the lock is released.
        Events events;
        {
            std::lock_guard lock(mutex_);
            appendSamplesAndProcessLocked(samples, events);
        }
        notify(events);
    }
    Events events;
    {
        std::lock_guard lock(mutex_);
        if (flush) flushRemainingLocked(events);
    }
    notify(events);
    std::lock_guard lock(mutex_);
    loopRunning_ = false;
}

// The observer is copied under the lock and called outside it, so an observer may call back into
// methods that take the lock.
void SlidingWindowAsrManager::notify(const Events& events) {
    if (events.empty()) return;
    WindowObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = windowObserver_;
    }
    if (!observer) return;
    for (const auto& event : events) observer(event);
}

// A window is cut once the buffer reaches the end of the next chunk plus its right context. For
// example, with C = 176000 and L = R = 32000, the first window comes at 208000 samples: its start
// is max(0, -32000) = 0 and its end is 208000. The center then moves to 176000, and the next
// window comes at 384000 samples, spanning [144000, 384000).
void SlidingWindowAsrManager::appendSamplesAndProcessLocked(const std::vector<float>& samples, Events& events) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    const int64_t C = samplesFor(config_.chunkSeconds);
    const int64_t L = samplesFor(config_.leftContextSeconds);
    const int64_t R = samplesFor(config_.rightContextSeconds);
    while (bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size()) >= nextWindowCenterStart_ + C + R) {
        const int64_t end = nextWindowCenterStart_ + C + R;
        const int64_t start = std::max<int64_t>(0, nextWindowCenterStart_ - L);
        const int64_t from = std::max<int64_t>(0, start - bufferStartIndex_);
        const int64_t to = end - bufferStartIndex_;
        if (to <= from) break;
        cutWindowLocked(start, end, false, events);
        nextWindowCenterStart_ += C;
        trimBufferLocked();
    }
}

// Tail windows take up to C samples from the center, with no right context. The last window's
// start is pulled back to end - C - L so it keeps its full length where audio allows. For example,
// with the center at 176000 and audio up to 250000, take is 74000, and the start becomes
// min(144000, 42000) = 42000.
void SlidingWindowAsrManager::flushRemainingLocked(Events& events) {
    const int64_t C = samplesFor(config_.chunkSeconds);
    const int64_t L = samplesFor(config_.leftContextSeconds);
    while (nextWindowCenterStart_ < bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size())) {
        const int64_t bufferEnd = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
        const int64_t take = std::min(bufferEnd - nextWindowCenterStart_, C);
        const int64_t end = nextWindowCenterStart_ + take;
        int64_t start = std::max<int64_t>(0, nextWindowCenterStart_ - L);
        const bool isLast = end >= bufferEnd;
        if (isLast) start = std::min(start, std::max<int64_t>(0, end - C - L));
        const int64_t from = std::max<int64_t>(0, start - bufferStartIndex_);
        const int64_t to = end - bufferStartIndex_;
        if (to <= from) break;
        cutWindowLocked(start, end, isLast, events);
        nextWindowCenterStart_ += take;
        trimBufferLocked();
    }
}

// from clamps against samples already dropped. The event is recorded before processing, so the
// observer sees a window even when its transcription fails or is skipped.
void SlidingWindowAsrManager::cutWindowLocked(int64_t start, int64_t end, bool isLast, Events& events) {
    const int64_t from = std::max<int64_t>(0, start - bufferStartIndex_);
    const int64_t to = end - bufferStartIndex_;
    std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
    events.push_back({start, to - from, isLast});
    processWindowLocked(window, start, isLast);
}

// keep = center - L - C is the earliest sample a pulled-back last window can reach, because that
// window's end is at least the center. Samples before it are dropped, never more than the buffer
// holds.
void SlidingWindowAsrManager::trimBufferLocked() {
    const int64_t C = samplesFor(config_.chunkSeconds);
    const int64_t L = samplesFor(config_.leftContextSeconds);
    const int64_t keep = std::max<int64_t>(0, nextWindowCenterStart_ - L - C);
    const int64_t drop = keep - bufferStartIndex_;
    if (drop > 0 && drop <= static_cast<int64_t>(sampleBuffer_.size())) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

// The window decodes on a clone of the state, which is committed only on success, so a failed
// window leaves the previous state for recovery to handle. Without a state or manager, the window
// is ignored.
void SlidingWindowAsrManager::processWindowLocked(const std::vector<float>& window, int64_t windowStartSample,
                                                  bool isLastChunk) {
    const double startTime = clock_->monotonicSeconds();
    if (!decoderState_ || !asrManager_) return;

    TdtDecoderState state = decoderState_->clone();
    ChunkTranscription chunk;
    try {
        // The window's first encoder frame is its start sample divided by samplesPerFrame,
        // truncated.
        chunk = asrManager_->transcribeChunk(window, state, accumulatedTokens_, accumulatedTokenTimestamps_,
                                             windowStartSample / samplesPerFrame, isLastChunk, config_.language);
    } catch (...) {
        const auto error = std::current_exception();
        // Cancellation returns without counting a failure or keeping an error.
        if (platform::isCancellation(error) || platform::isCurrentTaskCancelled()) return;
        ++failedWindowCount_;
        auto failure = SlidingWindowAsrError::modelProcessingFailed(error);
        lastWindowError_ = failure;
        attemptErrorRecoveryLocked(std::make_exception_ptr(failure));
        return;
    }
    decoderState_ = std::move(state);

    // Seam: the window's decode replaces the last tokens of the history; remove their words from the transcript.
    const auto dropped = chunk.droppedPreviousTokens;
    // The drop is applied only when its count is smaller than the history. The timestamp list may
    // be shorter than the history, so its drop is capped at its length.
    if (dropped > 0 && dropped < static_cast<int64_t>(accumulatedTokens_.size())) {
        const std::vector<int64_t> droppedTokens(accumulatedTokens_.end() - dropped, accumulatedTokens_.end());
        accumulatedTokens_.resize(accumulatedTokens_.size() - static_cast<size_t>(dropped));
        const auto timestampDrop = std::min<size_t>(static_cast<size_t>(dropped), accumulatedTokenTimestamps_.size());
        accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - timestampDrop);
        const std::string droppedText = asrManager_->convertTokensToText(droppedTokens);
        if (!droppedText.empty()) {
            // The candidates are the dropped tokens' text, then the last word as shown after the
            // previous window, which may be a boosted replacement.
            std::vector<std::string> candidates{droppedText};
            if (lastWindowRenderedLastWord_) candidates.push_back(*lastWindowRenderedLastWord_);
            trimSeamText(candidates, volatileTranscript_, confirmedTranscript_);
        }
    }

    // Global frames are used for the published timings; rescoring below gets the window-relative
    // ones.
    const auto globalTimestamps = applyGlobalFrameOffset(chunk.timestamps, windowStartSample);
    const double processingTime = clock_->monotonicSeconds() - startTime;

    const std::string text = asrManager_->convertTokensToText(chunk.tokens);
    const auto tokenTimings = asrManager_->createTokenTimings(chunk.tokens, globalTimestamps, chunk.confidences, {});
    const float confidence = asrManager_->calculateConfidence(
        static_cast<int64_t>(chunk.tokens.size()), platform::text::trimmedWhitespace(text).empty(), chunk.confidences);
    ASRResult result;
    result.text = text;
    result.confidence = confidence;
    result.duration = static_cast<double>(window.size()) / static_cast<double>(sampleRate);
    result.processingTime = processingTime;
    result.tokenTimings = tokenTimings;

    accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
    for (size_t i = 0; i < chunk.tokens.size(); ++i) {
        // Missing timestamps are filled with -1, so the two histories stay the same length.
        accumulatedTokenTimestamps_.push_back(i < globalTimestamps.size() ? globalTimestamps[i] : -1);
    }
    ++processedChunks_;

    // This is all audio received so far, not the end of this window.
    const double receivedSeconds =
        static_cast<double>(bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size())) / static_cast<double>(sampleRate);

    std::string finalText = text;
    std::vector<VocabularyRescorer::RescoringResult> applied;
    std::optional<std::vector<std::string>> detectedTerms;
    std::optional<std::vector<std::string>> appliedTerms;
    if (vocabularyBoosting_) {
        // Window-relative times, as the window's audio counts them.
        const auto windowTimings =
            asrManager_->createTokenTimings(chunk.tokens, chunk.timestamps, chunk.confidences, {});
        const auto output = vocabularyBoosting_->rescore(text, windowTimings, window);
        // With no output, the detected terms become an empty list rather than absent.
        if (output) {
            for (const auto& r : output->replacements) {
                if (r.shouldReplace) applied.push_back(r);
            }
            finalText = output->text;
            detectedTerms = output->detectedTerms;
        } else {
            detectedTerms = std::vector<std::string>{};
        }
        std::vector<std::string> words;
        for (const auto& r : applied) {
            if (r.replacementWord) words.push_back(*r.replacementWord);
        }
        // appliedTerms stays absent when no applied replacement carries a word.
        if (!words.empty()) appliedTerms = std::move(words);
        result = result.withRescoring(finalText, detectedTerms, appliedTerms);
    }

    // For example, with a 0.85 threshold, 12 s received at 0.9 confidence confirms, while 8 s
    // received does not confirm even at 0.99.
    const bool confirm = shouldConfirm(receivedSeconds, confidence, config_);
    updateTranscriptionState(result.text, confirm, volatileTranscript_, confirmedTranscript_);
    // The next window's seam trimming uses this word.
    lastWindowRenderedLastWord_ = renderedLastWord(text, finalText, applied);

    // Updates go only to an open stream; nothing is kept for a later one.
    if (updateContinuation_) {
        SlidingWindowTranscriptionUpdate update;
        update.text = finalText;
        update.isConfirmed = confirm;
        update.confidence = confidence;
        update.timestamp = clock_->wallSeconds();
        update.tokenIds = chunk.tokens;
        update.tokenTimings = tokenTimings;
        update.ctcDetectedTerms = detectedTerms;
        update.ctcAppliedTerms = appliedTerms;
        updateContinuation_->yield(std::move(update));
    }
}

// The error is rethrown to read its type. A SlidingWindowAsrError resets the decoder only for
// modelProcessingFailed, while any other exception type always resets it.
void SlidingWindowAsrManager::attemptErrorRecoveryLocked(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& e) {
        if (e.kind() == SlidingWindowAsrError::Kind::modelProcessingFailed) resetDecoderForRecoveryLocked();
    } catch (...) {
        resetDecoderForRecoveryLocked();
    }
}

void SlidingWindowAsrManager::resetDecoderForRecoveryLocked() {
    if (!asrManager_) return;
    try {
        decoderState_ = TdtDecoderState(decoderLayersLocked());
    } catch (...) {
        // Without memory for a new state the old one stays; the next window tries with it.
    }
}

void SlidingWindowAsrManager::streamAudio(BufferPtr buffer) { input_->yield(std::move(buffer)); }

// Each call replaces the current stream. Weak references keep the termination handler from holding
// the manager or the stream alive.
SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
    auto stream = std::make_shared<platform::Channel<SlidingWindowTranscriptionUpdate>>();
    std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
    std::weak_ptr<platform::Channel<SlidingWindowTranscriptionUpdate>> weakStream = stream;
    stream->onTermination([weak, weakStream](platform::TerminationReason) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // Only the stream that ended is forgotten: a consumer that stops an older stream leaves the current one.
        if (self->updateContinuation_ == weakStream.lock()) self->updateContinuation_.reset();
    });
    std::lock_guard lock(mutex_);
    updateContinuation_ = stream;
    return stream;
}

// The input is closed and the loop drained first, so the tail flush has finished before results
// are read. The last window error is thrown only if no window succeeded. Without boosting, the
// result is the decoded token history, seam drops included. With boosting, it is the joined
// transcripts.
std::string SlidingWindowAsrManager::finish() {
    input_->finish();
    loops_.drain();
    std::lock_guard lock(mutex_);
    if (processedChunks_ == 0 && lastWindowError_) throw *lastWindowError_;
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_) {
        return asrManager_->convertTokensToText(accumulatedTokens_);
    }
    return joinNonEmpty(confirmedTranscript_, volatileTranscript_);
}

// Leaves loopRunning_, the source, the observer, the update stream and the boosting session as
// they are. Without models, the decoder state is kept.
void SlidingWindowAsrManager::reset() {
    std::lock_guard lock(mutex_);
    std::optional<TdtDecoderState> state;
    if (asrManager_) state.emplace(decoderLayersLocked());
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (state) decoderState_ = std::move(state);
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
}

void SlidingWindowAsrManager::cancel() {
    input_->cancel();
    UpdateStream updates;
    {
        std::lock_guard lock(mutex_);
        if (loopToken_) loopToken_->cancel();
        updates = updateContinuation_;
    }
    // Outside the lock: ending the stream runs its termination handler, which takes the lock.
    if (updates) updates->finish();
}

// After the manager is dropped, windows are ignored and startStreaming throws notInitialized until
// loadModels runs again.
void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::lock_guard lock(mutex_);
    if (asrManager_) {
        asrManager_->cleanup();
        asrManager_.reset();
    }
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::shared_ptr<const VocabularyBoostingSession> SlidingWindowAsrManager::vocabularyBoosting() const {
    std::lock_guard lock(mutex_);
    return vocabularyBoosting_;
}

void SlidingWindowAsrManager::setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session) {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
}

int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

std::optional<SlidingWindowAsrError> SlidingWindowAsrManager::lastWindowError() const {
    std::lock_guard lock(mutex_);
    return lastWindowError_;
}

std::vector<int64_t> SlidingWindowAsrManager::accumulatedTokens() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokens_;
}

std::vector<int64_t> SlidingWindowAsrManager::accumulatedTokenTimestamps() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestamps_;
}

void SlidingWindowAsrManager::setWindowObserver(WindowObserver observer) {
    std::lock_guard lock(mutex_);
    windowObserver_ = std::move(observer);
}

// For example, frames [3, 7] with an offset of 100 frames become [103, 107]. A zero offset returns
// the input as it is.
std::vector<int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(const std::vector<int64_t>& frames,
                                                                     int64_t windowStartSample) {
    const int64_t offset = windowStartSample / samplesPerFrame;
    if (frames.empty() || offset == 0) return frames;
    std::vector<int64_t> out;
    out.reserve(frames.size());
    for (const int64_t f : frames) out.push_back(f + offset);
    return out;
}

std::string SlidingWindowAsrManager::appendingVolatile(const std::string& current, const std::string& text) {
    return joinNonEmpty(current, text);
}

// Matches the raw text's last word, ignoring case and edge punctuation, against applied
// replacements from last to first. For example, raw "call jon." with a replacement of jon by John
// gives "John". An empty replacement, or no match, falls back to the rendered text's last word.
std::optional<std::string> SlidingWindowAsrManager::renderedLastWord(
    const std::string& rawText, const std::string& renderedText,
    const std::vector<VocabularyRescorer::RescoringResult>& replacements) {
    const auto rawLast = lastPiece(rawText);
    if (!rawLast) return std::nullopt;
    const std::string key = wordKey(*rawLast);
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        if (!it->shouldReplace || wordKey(it->originalWord) != key) continue;
        if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
        break;
    }
    return lastPiece(renderedText);
}

// The first candidate that matches ends the search, and the volatile text is checked before the
// confirmed text. A suffix must follow a space, so "cat" never cuts "concat". For example, "we met
// at noon" with the candidate "at noon" becomes "we met".
void SlidingWindowAsrManager::trimSeamText(const std::vector<std::string>& candidates, std::string& volatileText,
                                           std::string& confirmedText) {
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        for (std::string* text : {&volatileText, &confirmedText}) {
            if (*text == candidate) {
                text->clear();
                return;
            }
            if (endsWith(*text, " " + candidate)) {
                text->resize(text->size() - candidate.size() - 1);
                return;
            }
        }
    }
}

// Both limits are inclusive.
bool SlidingWindowAsrManager::shouldConfirm(double receivedSeconds, float confidence,
                                            const SlidingWindowAsrConfig& config) {
    return receivedSeconds >= config.minContextForConfirmation &&
           static_cast<double>(confidence) >= config.confirmationThreshold;
}

// On confirmation, the previous volatile text moves into the confirmed text and the new text
// becomes volatile. For example, volatile "a" and confirmed "" with text "b" give confirmed "a"
// and volatile "b". Without confirmation, "b" is appended, giving volatile "a b".
void SlidingWindowAsrManager::updateTranscriptionState(const std::string& text, bool confirmed,
                                                       std::string& volatileText, std::string& confirmedText) {
    if (confirmed) {
        if (!volatileText.empty()) confirmedText = joinNonEmpty(confirmedText, volatileText);
        volatileText = text;
    } else {
        volatileText = appendingVolatile(volatileText, text);
    }
}

}  // namespace sonavex
