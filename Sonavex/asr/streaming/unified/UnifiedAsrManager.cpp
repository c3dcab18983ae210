/*
 * Implements the offline unified recognizer and its 15 s window layout. transcribeLocked passes a
 * recording to decodedTokensLocked. That method asks the layout for window starts, runs each
 * window through transcribeWindowLocked with a fresh decoder state, merges the token lists at the
 * seams and sorts them by global frame. textOf and tokenTimingsOf then turn the tokens into text
 * and timings, which an optional boosting session may rescore. The streaming entry points only
 * buffer samples under the lock; finish transcribes the whole buffer at once.
 */
#include "Sonavex/asr/streaming/unified/UnifiedAsrManager.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedText.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModel;
using platform::MLModelConfiguration;

// Rounded down to whole frames. The overlap is also a multiple of frameSamples, so every window
// start falls on a frame boundary and start / frameSamples is exact.
int64_t UnifiedBatchLayout::windowSamples() const {
    return (config.sampleRate * 15 / config.frameSamples) * config.frameSamples;
}

int64_t UnifiedBatchLayout::overlapSamples() const {
    return (std::min(windowSamples() / 2, 2 * config.sampleRate) / config.frameSamples) * config.frameSamples;
}

int64_t UnifiedBatchLayout::strideSamples() const { return windowSamples() - overlapSamples(); }

// A start after 0 is kept only while its overlap ends before the recording does. With the values
// in use, 500000 samples give starts 0, 207360 and 414720. 220000 samples give only 0, because
// 207360 + 32000 = 239360 is not below 220000 and the first window already reaches past the end.
// Fewer than one sample gives no windows and so no tokens.
std::vector<int64_t> UnifiedBatchLayout::chunkStarts(int64_t n) const {
    if (n < 1) return {};
    std::vector<int64_t> starts{0};
    const int64_t stride = strideSamples();
    if (stride <= 0 || stride >= n) return starts;
    for (int64_t s = stride; s < n; s += stride)
        if (s + overlapSamples() < n) starts.push_back(s);
    return starts;
}

UnifiedAsrManager::UnifiedAsrManager(std::optional<MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision precision)
    : UnifiedRecognizer(std::move(configuration), config, precision, "UnifiedOffline", "offline"), layout_{config} {}

std::string UnifiedAsrManager::encoderFile() const {
    return std::string(ModelNames::ParakeetUnified::offlineEncoderFile(precision_));
}

// Exactly 15 s, which is 240000 samples at 16 kHz, and not rounded to whole frames the way layout
// windows are.
int64_t UnifiedAsrManager::melWindowSamples() const { return config_.sampleRate * 15; }

std::optional<std::string> UnifiedAsrManager::downloadVariant() const {
    return precision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    const std::optional<VocabularyRescorer::Config>& config) {
    // Built before the lock is taken. A throw therefore leaves the earlier session in place, and
    // other operations are not held up while it builds.
    auto session = makeBoostingSession(vocabulary, ctcModels, config);
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
}

std::vector<ChunkToken> UnifiedAsrManager::transcribeWindowLocked(const std::vector<float>& samples, int64_t start,
                                                                  int64_t end) {
    if (!models_.melExtractor || !models_.encoder || !models_.rnntDecoder) throw ASRError::notInitialized();
    // Zero-filled to the extractor's window. Only the first count samples are copied, and count is
    // passed to encode as the valid length.
    std::vector<float> window(static_cast<size_t>(models_.melExtractor->windowSamples), 0.0f);
    const int64_t count = std::min<int64_t>(end - start, models_.melExtractor->windowSamples);
    std::copy(samples.begin() + start, samples.begin() + start + count, window.begin());
    const auto encoded = models_.encode(window, count);
    // Each window starts from a fresh decoder state, independent of the windows before it.
    models_.rnntDecoder->reset();
    // The frame offset start / frameSamples makes emitted frames global: the window at 207360 adds
    // 162 frames.
    const auto emissions =
        models_.rnntDecoder->decode(*encoded.frames, 0, encoded.validFrames, start / config_.frameSamples);
    std::vector<ChunkToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& e : emissions) tokens.push_back({e.token, e.frame, e.prob, 0});
    return tokens;
}

std::vector<ChunkToken> UnifiedAsrManager::decodedTokensLocked(const std::vector<float>& samples) {
    const auto n = static_cast<int64_t>(samples.size());
    ChunkProcessor processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(samples));
    processor.totalSamples = n;
    const TokenVocabulary& vocabulary = models_.tokenizer->vocabulary();
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    MergedChunkTokens joined;
    for (int64_t start : layout_.chunkStarts(n)) {
        const int64_t end = std::min(n, start + layout_.windowSamples());
        processor.mergeChunk(joined, transcribeWindowLocked(samples, start, end), spliceSafe, caseVariants);
    }
    std::vector<ChunkToken> merged = joined.take();
    // Stable, so tokens on the same frame keep their merge order before seam word duplicates are
    // collapsed.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    return processor.collapseSeamWordDuplicates(merged, vocabulary);
}

std::vector<ChunkToken> UnifiedAsrManager::decodedTokens(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    // Only the tokenizer is checked here; the mel extractor, encoder and decoder are checked per
    // window, so empty audio passes without them.
    if (!models_.tokenizer) throw ASRError::notInitialized();
    return decodedTokensLocked(samples);
}

std::string UnifiedAsrManager::textOf(const std::vector<ChunkToken>& tokens) const {
    std::string text;
    for (const auto& token : tokens)
        if (auto piece = models_.tokenizer->piece(token.token)) text += *piece;
    // Ids without a piece are skipped, and leading and trailing spaces and tabs are trimmed from
    // the joined text.
    return platform::text::trimmedSpacesAndTabs(unifiedPieceText(text));
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimingsOf(const std::vector<ChunkToken>& tokens,
                                                           double clipSeconds) const {
    // Seconds per encoder frame: 1280 / 16000 = 0.08, so a token at frame 25 spans 2.00 to 2.08 s.
    const double spf = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    std::vector<TokenTiming> timings;
    for (const auto& token : tokens) {
        auto piece = models_.tokenizer->piece(token.token);
        if (!piece) continue;
        TokenTiming timing;
        timing.token = unifiedPieceText(*piece);
        timing.tokenId = token.token;
        timing.startTime = spf * static_cast<double>(token.timestamp);
        timing.endTime = timing.startTime + spf;
        timing.confidence = token.confidence;
        appendClampedTiming(timings, std::move(timing));
    }
    // Only the last timing is clipped to the recording's length, and never below its own start.
    // With 2.05 s of audio, a last token at 2.00–2.08 ends at 2.05.
    if (!timings.empty() && timings.back().endTime > clipSeconds)
        timings.back().endTime = std::max(clipSeconds, timings.back().startTime);
    return timings;
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeLocked(const std::vector<float>& samples,
                                                                                bool withTimings) {
    if (!models_.tokenizer) throw ASRError::notInitialized();
    const auto merged = decodedTokensLocked(samples);
    TranscriptionWithTimings out{textOf(merged), {}};
    const double clip = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate);
    // Timings are built whenever a session exists, because rescoring takes them. They are cleared
    // before returning when the caller did not ask for them.
    if (withTimings || vocabularyBoosting_) out.tokenTimings = tokenTimingsOf(merged, clip);
    if (vocabularyBoosting_) {
        // When rescore returns nothing, the greedy text stands.
        if (auto rescored = vocabularyBoosting_->rescore(out.text, out.tokenTimings, samples)) out.text = rescored->text;
    }
    if (!withTimings) out.tokenTimings.clear();
    return out;
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(samples, false).text;
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(samples, true);
}

std::string UnifiedAsrManager::transcribe(const platform::audio::AudioPcmBuffer& buffer) {
    return transcribe(audioConverter_.resampleBuffer(buffer));
}

// The buffer is converted before the lock is taken; appendSamples only appends to the buffer.
void UnifiedAsrManager::appendAudio(const platform::audio::AudioPcmBuffer& buffer) {
    appendSamples(audioConverter_.resampleBuffer(buffer));
}

void UnifiedAsrManager::appendSamples(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

std::string UnifiedAsrManager::finish() {
    PartialTranscriptCallback callback;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // If transcription throws, the buffer is never cleared, so a later finish sees the same
        // audio.
        text = transcribeLocked(bufferedSamples_, false).text;
        bufferedSamples_.clear();
        lastTranscript_ = text;
        // The callback is copied under the lock and called after the lock is released, with the
        // final text.
        callback = partialCallback_;
    }
    if (callback) callback(text);
    return text;
}

// The vocabulary session is kept; only the buffered audio, the last text and the decoder state are
// dropped.
void UnifiedAsrManager::resetLocked() {
    bufferedSamples_.clear();
    lastTranscript_.clear();
    if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

void UnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// processBufferedAudio does nothing here, so this returns the text of the last finish. It is empty
// before the first finish and after reset.
std::string UnifiedAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

}  // namespace sonavex
