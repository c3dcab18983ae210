/*
 * Streams the unified Parakeet model over overlapping windows of audio kept in a buffer addressed
 * by global sample index. A windower plans each window. The window is copied into a fixed-size
 * zero-padded buffer and encoded, and only frames not yet decoded and outside the right context go
 * to the decoder. Tokens become timings and text. Without vocabulary boosting the text goes
 * straight into the transcript. With it, tokens and audio are held back and rescored a segment at
 * a time, cut at word starts. Partial transcripts are queued under the mutex and delivered after
 * it is released.
 */
#include "Sonavex/asr/streaming/unified/StreamingUnifiedAsrManager.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/system/Paths.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedText.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelNames.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModel;
using platform::MLModelConfiguration;

MLModelConfiguration defaultUnifiedModelConfiguration() {
    MLModelConfiguration configuration;
    // Allows low-precision GPU accumulation and targets CPU plus Neural Engine.
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

MLModelConfiguration unifiedEncoderConfiguration(const MLModelConfiguration& configuration,
                                                 UnifiedEncoderPrecision precision) {
    // Only int8 with every compute unit is redirected: it gets a fresh configuration on CPU and
    // Neural Engine, dropping the caller's other settings. Any other pair is returned unchanged.
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == MLComputeUnits::all) {
        MLModelConfiguration encoder;
        encoder.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
        return encoder;
    }
    return configuration;
}

fs::path defaultUnifiedBaseFolder() { return platform::paths::dataHome() / "Sonavex" / "Models"; }

// Each occurrence of the three-byte mark becomes one space and all other bytes are copied. For
// example, mark + "the" gives " the", which starts a new word when pieces are concatenated.
std::string unifiedPieceText(const std::string& piece) {
    static const std::string mark = "\xE2\x96\x81";
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size();) {
        if (piece.compare(i, mark.size(), mark) == 0) {
            out += ' ';
            i += mark.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

// Pulls the previous token's end back to the new start so timings never overlap, but never below
// the previous start. For example, [1.0, 1.2] followed by a start of 1.1 becomes [1.0, 1.1], and a
// start of 0.9 makes it [1.0, 1.0].
void appendClampedTiming(std::vector<TokenTiming>& timings, TokenTiming timing) {
    if (!timings.empty() && timings.back().endTime > timing.startTime)
        timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
    timings.push_back(std::move(timing));
}

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision precision)
    : UnifiedRecognizer(std::move(configuration), config, precision, "UnifiedStreaming", "streaming"),
      windower_(config_) {}

std::string StreamingUnifiedAsrManager::encoderFile() const {
    return ModelNames::ParakeetUnified::streamingEncoderFile(precision_, config_.contextSuffix());
}

int64_t StreamingUnifiedAsrManager::melWindowSamples() const { return config_.windowSamples(); }

std::optional<std::string> StreamingUnifiedAsrManager::downloadVariant() const {
    return precision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
}

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             const CtcModels& ctcModels,
                                                             const std::optional<VocabularyRescorer::Config>& config) {
    // The session is built before the lock is taken; only the swap holds it.
    auto session = makeBoostingSession(vocabulary, ctcModels, config);
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    vocabAudio_.clear();
    // Boosted audio begins at the current end of the stream, so earlier audio is never rescored.
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<int64_t>(samples_.size());
    // Text produced so far is frozen into the rescored transcript, so it stays in
    // currentTranscriptLocked() without being rescored.
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
}

void StreamingUnifiedAsrManager::appendAudio(const platform::audio::AudioPcmBuffer& buffer) {
    appendSamples(audioConverter_.resampleBuffer(buffer));
}

void StreamingUnifiedAsrManager::appendSamples(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    // Boosting keeps a second copy of the audio because samples_ is trimmed by window while
    // rescoring needs whole segments.
    if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), samples.begin(), samples.end());
}

void StreamingUnifiedAsrManager::deliver(const PendingCalls& calls) {
    PartialTranscriptCallback callback;
    {
        std::lock_guard lock(mutex_);
        // The callback is copied under the lock and invoked without it, so it may call back into
        // the engine; with none set, the texts are dropped.
        callback = partialCallback_;
    }
    if (!callback) return;
    for (const auto& text : calls) callback(text);
}

void StreamingUnifiedAsrManager::runWindowsLocked(bool isFinal, PendingCalls& calls) {
    // The windower gets the absolute end of buffered audio and returns a plan while a window fits
    // (or, when final, for the remainder). Trimming after each window keeps the buffer from
    // growing.
    while (auto plan = windower_.nextWindow(samplesGlobalStart_ + static_cast<int64_t>(samples_.size()), isFinal)) {
        processWindowLocked(*plan, calls);
        trimSamplesLocked();
    }
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    PendingCalls calls;
    {
        std::unique_lock lock(mutex_);
        if (!models_.melExtractor || !models_.encoder || !models_.decoder || !models_.jointDecision)
            throw ASRError::notInitialized();
        try {
            runWindowsLocked(false, calls);
            maybeRescoreSegmentLocked(false, calls);
        } catch (...) {
            lock.unlock();
            deliver(calls);
            throw;
        }
    }
    deliver(calls);
}

std::string StreamingUnifiedAsrManager::finish() {
    PendingCalls calls;
    std::string text;
    {
        std::unique_lock lock(mutex_);
        // finish also needs the tokenizer because it returns text.
        if (!models_.tokenizer || !models_.melExtractor || !models_.encoder || !models_.decoder ||
            !models_.jointDecision)
            throw ASRError::notInitialized();
        try {
            runWindowsLocked(true, calls);
            maybeRescoreSegmentLocked(true, calls);
        } catch (...) {
            lock.unlock();
            deliver(calls);
            throw;
        }
        // Stream state is not reset; later audio continues the same transcript until reset().
        text = currentTranscriptLocked();
    }
    deliver(calls);
    return text;
}

void StreamingUnifiedAsrManager::processWindowLocked(const UnifiedStreamingWindower::Plan& plan, PendingCalls& calls) {
    if (!models_.melExtractor || !models_.encoder) throw ASRError::notInitialized();
    // Converts global sample positions into indices of the trimmed buffer; a negative start means
    // trimming already dropped audio the window needs.
    const int64_t ls = plan.startSample - samplesGlobalStart_;
    const int64_t le = plan.endSample - samplesGlobalStart_;
    if (ls < 0 || le > static_cast<int64_t>(samples_.size()) || le < ls || le - ls > config_.windowSamples())
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");

    // One window buffer for the stream: a fresh one per window cost more in page faults than the front end's work.
    window_.resize(static_cast<size_t>(config_.windowSamples()));
    const auto tail = std::copy(samples_.begin() + ls, samples_.begin() + le, window_.begin());
    std::fill(tail, window_.end(), 0.0f);
    // The valid length le − ls tells the encoder how much of the zero-padded window is real audio.
    const auto encoded = models_.encode(window_, le - ls, plan.startSample);
    const int64_t valid = encoded.validFrames;
    // Decodes only frames after those already decoded and before the right context. For example,
    // startFrame 100, decodedFrames 130, valid 50 and right context 10 decode frames 30 to 40 of
    // this window and advance decodedFrames to 140.
    const int64_t from = windower_.decodedFrames - plan.startFrame;
    const int64_t to = valid - plan.rightContextFrames;
    // A window adding no new frame returns before decodedFrames moves.
    if (from < 0 || from >= to) return;
    // Advanced even without a decoder, so frames are never decoded twice once one appears.
    windower_.decodedFrames = plan.startFrame + valid - plan.rightContextFrames;
    if (!models_.rnntDecoder) return;
    const auto emissions = models_.rnntDecoder->decode(*encoded.frames, from, to, plan.startFrame);

    if (models_.tokenizer) {
        // Seconds per encoder frame; each token is given exactly one frame of duration before
        // clamping.
        const double frameSeconds = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
        for (const auto& emission : emissions) {
            const auto piece = models_.tokenizer->piece(emission.token);
            // Ids without a piece add neither a timing nor text.
            if (!piece) continue;
            TokenTiming timing;
            timing.token = unifiedPieceText(*piece);
            timing.tokenId = emission.token;
            timing.startTime = static_cast<double>(emission.frame) * frameSeconds;
            timing.endTime = timing.startTime + frameSeconds;
            timing.confidence = emission.prob;
            appendClampedTiming(pendingTokenTimings_, timing);
            if (vocabularyBoosting_) {
                appendClampedTiming(vocabTimings_, timing);
            } else {
                transcriptCache_ += timing.token;
            }
        }
    }
    // Queued whenever tokens were emitted, even if none had a piece.
    if (!emissions.empty() && partialCallback_) calls.push_back(currentTranscriptLocked());
}

void StreamingUnifiedAsrManager::trimSamplesLocked() {
    // Keeps one full window behind the consumed position. For example, consumed 50000, window
    // 20000 and globalStart 10000 erase 20000 samples and move the start to 30000.
    const int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    if (samplesGlobalStart_ >= keepFrom) return;
    const int64_t n = keepFrom - samplesGlobalStart_;
    // Skips rather than erasing past the end when fewer samples are buffered.
    if (static_cast<int64_t>(samples_.size()) < n) return;
    samples_.erase(samples_.begin(), samples_.begin() + n);
    samplesGlobalStart_ = keepFrom;
}

// Clamps to what is held and advances the global start by the same count, keeping index arithmetic
// consistent.
void StreamingUnifiedAsrManager::dropVocabAudioLocked(int64_t count) {
    if (count <= 0) return;
    count = std::min<int64_t>(count, static_cast<int64_t>(vocabAudio_.size()));
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + count);
    vocabAudioGlobalStart_ += count;
}

void StreamingUnifiedAsrManager::maybeRescoreSegmentLocked(bool force, PendingCalls& calls) {
    if (!vocabularyBoosting_) return;
    const int64_t window = config_.windowSamples();
    if (vocabTimings_.empty()) {
        // With no tokens pending, only the latest window of boosted audio is kept.
        if (static_cast<int64_t>(vocabAudio_.size()) > window)
            dropVocabAudioLocked(static_cast<int64_t>(vocabAudio_.size()) - window);
        return;
    }
    const auto segmentSamples =
        static_cast<int64_t>(std::floor(static_cast<double>(config_.sampleRate) * vocabSegmentSeconds_));
    // Unless forced, rescoring waits until vocabSegmentSeconds_ of boosted audio has gathered.
    if (!force && static_cast<int64_t>(vocabAudio_.size()) < segmentSamples) return;

    size_t cut = vocabTimings_.size();
    if (!force) {
        size_t wordStart = 0;
        bool found = false;
        // Cuts before the last token that starts a word, so a word still being spelled out stays
        // pending. For example, " the", " ca", "t", " sat" rescores " the cat" and keeps " sat".
        // Without a word start after index 0, it waits.
        for (size_t i = vocabTimings_.size(); i-- > 0;) {
            if (!vocabTimings_[i].token.empty() && vocabTimings_[i].token[0] == ' ') {
                wordStart = i;
                found = true;
                break;
            }
        }
        if (!found || wordStart < 1) return;
        cut = wordStart;
    }

    std::string segmentText;
    for (size_t i = 0; i < cut; ++i) segmentText += vocabTimings_[i].token;
    const double t0 = static_cast<double>(vocabAudioGlobalStart_) / static_cast<double>(config_.sampleRate);
    std::vector<TokenTiming> local;
    for (size_t i = 0; i < cut; ++i) {
        // Times become relative to the boosted audio's start; a token before that start is
        // dropped, which makes local shorter than cut and skips rescoring.
        if (vocabTimings_[i].startTime < t0) continue;
        TokenTiming timing = vocabTimings_[i];
        timing.startTime -= t0;
        timing.endTime = std::max(timing.endTime - t0, 0.0);
        local.push_back(std::move(timing));
    }
    std::string newText = segmentText;
    if (local.size() == cut) {
        const auto output = vocabularyBoosting_->rescore(segmentText, local, vocabAudio_);
        // Restores the segment's leading space so it joins the previous text as a new word.
        if (output) newText = (!segmentText.empty() && segmentText[0] == ' ' ? " " : "") + output->text;
    }
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(cut));
    if (!vocabTimings_.empty()) {
        // Keeps boosted audio from vocabPreRollSeconds_ before the next pending token. For
        // example, a start of 12.5 s with 0.5 s pre-roll at 16000 Hz keeps audio from sample
        // 192000.
        const auto keep = static_cast<int64_t>(std::floor((vocabTimings_.front().startTime - vocabPreRollSeconds_) *
                                                          static_cast<double>(config_.sampleRate)));
        if (vocabAudioGlobalStart_ < keep) dropVocabAudioLocked(keep - vocabAudioGlobalStart_);
    } else {
        dropVocabAudioLocked(static_cast<int64_t>(vocabAudio_.size()));
    }
    // A callback runs only when rescoring changed the text.
    if (newText != segmentText && partialCallback_) calls.push_back(currentTranscriptLocked());
}

std::string StreamingUnifiedAsrManager::currentTranscriptLocked() const {
    // Both paths trim spaces and tabs at the ends, removing the leading space that word-start
    // pieces bring.
    if (!vocabularyBoosting_) return platform::text::trimmedSpacesAndTabs(transcriptCache_);
    std::string text = rescoredTranscript_;
    for (const auto& timing : vocabTimings_) text += timing.token;
    return platform::text::trimmedSpacesAndTabs(text);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return currentTranscriptLocked();
}

// Hands over and empties the pending list, so each timing is returned once.
std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    return std::exchange(pendingTokenTimings_, {});
}

// Consumes the same pending token timings, so mixing this with consumeTokenTimings splits tokens
// between callers.
std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() { return buildWordTimings(consumeTokenTimings()); }

// Keeps the models and any boosting session; clears stream, text and boosted state, plus decoder
// and mel-front-end memory.
void StreamingUnifiedAsrManager::resetLocked() {
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.consumedSamples = 0;
    windower_.decodedFrames = 0;
    windower_.finalFlushEmitted = false;
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = 0;
    if (models_.rnntDecoder) models_.rnntDecoder->reset();
    if (models_.melExtractor) models_.melExtractor->forgetFrames();
}

void StreamingUnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

int64_t StreamingUnifiedAsrManager::decodedFrames() const {
    std::lock_guard lock(mutex_);
    return windower_.decodedFrames;
}

int64_t StreamingUnifiedAsrManager::retainedSampleStart() const {
    std::lock_guard lock(mutex_);
    return samplesGlobalStart_;
}

// A snapshot under the lock: rescored text, pending token count, and boosted audio start and
// length.
StreamingUnifiedAsrManager::VocabularyProgress StreamingUnifiedAsrManager::vocabularyProgress() const {
    std::lock_guard lock(mutex_);
    return {rescoredTranscript_, vocabTimings_.size(), vocabAudioGlobalStart_, static_cast<int64_t>(vocabAudio_.size())};
}

}  // namespace sonavex
