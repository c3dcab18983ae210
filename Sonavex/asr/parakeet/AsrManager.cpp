// The Parakeet TDT engine: model installation, availability, clones, progress and the transcription entry points.
#include "Sonavex/asr/parakeet/AsrManager.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "Platform/audio/AudioFile.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"
#include "Sonavex/foundation/AudioSourceFactory.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

using platform::MLModel;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {

// The caller's samples read in place: the chunk processor runs within the call that holds them, so a long
// recording is not copied once more before it is cut into windows.
class BorrowedAudioSampleSource final : public AudioSampleSource {
public:
    // Stores a reference, not a copy. The source is valid only while the caller's vector lives;
    // this holds because processLongAudio finishes before transcribeWithState returns.
    explicit BorrowedAudioSampleSource(const std::vector<float>& samples) : samples_(samples) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    void copySamples(float* into, int64_t offset, int64_t count) const override {
        // audioSampleCopyCount bounds the count by the total and the offset; when it yields zero
        // or less, nothing is copied.
        const int64_t n = audioSampleCopyCount(sampleCount(), offset, count);
        if (n > 0) std::memmove(into, samples_.data() + offset, static_cast<size_t>(n) * sizeof(float));
    }

private:
    const std::vector<float>& samples_;
};
}  // namespace

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : config_(std::move(config)), audioConverter_(), progressEmitter_(std::make_shared<ProgressEmitter>()),
      predictionOptions_(AsrModels::optimizedPredictionOptions()) {
    // An empty vocabulary and the default punctuation set let the accessors work before any models
    // are installed; installing models replaces both. mutex_ is not taken here, since no other
    // thread can see the object yet.
    installed_.vocabulary = std::make_shared<const TokenVocabulary>();
    installed_.punctuation = std::make_shared<const std::set<int64_t>>(ASRConstants::punctuationTokens());
    if (models) installLocked(*models);
    // The three shapes every single-window call needs, so the first transcriptions allocate none of them. Done once
    // per process and on the constructing thread: a background task could outlive the process-wide pool at exit,
    // and the pool keeps what it is given back, so later engines find it warm.
    static std::once_flag prewarmed;
    std::call_once(prewarmed, [] {
        sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32},
                                      {{1}, MLMultiArrayDataType::int32},
                                      {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32}});
    });
    // A progress session exists from construction on, so transcriptionProgressStream has one to
    // return before any long input arrives.
    progressEmitter_->ensureSession();
}

AsrManager::~AsrManager() = default;

// The caller must hold mutex_, except in the constructor. The models are copied into one immutable
// shared set and every model field of installed_ is replaced. An Installed snapshot taken earlier
// therefore keeps the previous models, vocabulary and punctuation alive until it is dropped.
// Punctuation ids are derived from the new vocabulary.
void AsrManager::installLocked(const AsrModels& models) {
    auto set = std::make_shared<const AsrModels>(models);
    installed_.models = set;
    installed_.preprocessor = set->preprocessor;
    installed_.encoder = set->encoder;
    installed_.decoder = set->decoder;
    installed_.joint = set->joint;
    installed_.vocabulary = std::make_shared<const TokenVocabulary>(set->vocabulary);
    installed_.punctuation = std::make_shared<const std::set<int64_t>>(ASRConstants::punctuationTokenIds(set->vocabulary));
}

void AsrManager::loadModels(const AsrModels& models) {
    std::lock_guard lock(mutex_);
    installLocked(models);
}

AsrManager::Installed AsrManager::installed() const {
    std::lock_guard lock(mutex_);
    // Copies the shared pointers under the lock; callers then run on that snapshot without holding
    // mutex_.
    return installed_;
}

bool AsrManager::isAvailable() const {
    const Installed s = installed();
    // Decoder and joint are needed in every case. With no model set, or with tdtCtc110m, a
    // preprocessor is the only other model needed, because runInferenceWith skips a missing
    // encoder. Every other version needs both preprocessor and encoder.
    if (!s.decoder || !s.joint) return false;
    if (!s.models || s.models->version == AsrModelVersion::tdtCtc110m) return s.preprocessor != nullptr;
    return s.preprocessor && s.encoder;
}

// Clears only the shared array pool; installed models and any decoder states are left as they are.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

// Drops the models under the lock but keeps vocabulary and punctuation, so those accessors still
// answer; isAvailable reports false afterwards. The pool is cleared after the lock is released.
void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        installed_.models.reset();
        installed_.preprocessor.reset();
        installed_.encoder.reset();
        installed_.decoder.reset();
        installed_.joint.reset();
    }
    sharedMLArrayCache().clear();
}

std::shared_ptr<AsrManager> AsrManager::makeEngineClone() const {
    const Installed s = installed();
    // Returns null when nothing is installed. The clone is a separate engine with its own lock and
    // progress emitter, built from a copy of the config and the current model set.
    if (!s.models) return nullptr;
    return std::make_shared<AsrManager>(config_, *s.models);
}

ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_->ensureSession(); }

std::shared_ptr<MLModel> AsrManager::preprocessorModel() const { return installed().preprocessor; }
std::shared_ptr<MLModel> AsrManager::encoderModel() const { return installed().encoder; }
std::shared_ptr<MLModel> AsrManager::decoderModel() const { return installed().decoder; }
std::shared_ptr<MLModel> AsrManager::jointModel() const { return installed().joint; }
std::optional<AsrModels> AsrManager::asrModels() const {
    auto s = installed();
    if (!s.models) return std::nullopt;
    return *s.models;
}
std::set<int64_t> AsrManager::punctuationTokenIds() const { return *installed().punctuation; }
TokenVocabulary AsrManager::vocabulary() const { return *installed().vocabulary; }

int64_t AsrManager::decoderLayerCount() const {
    auto version = modelVersion();
    // With no models installed the version is empty, which also gives 2.
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    auto s = installed();
    if (!s.models) return std::nullopt;
    return s.models->version;
}

// Values below 1 are raised to 1.
int64_t AsrManager::parallelChunkConcurrency() const { return std::max<int64_t>(1, config_.parallelChunkConcurrency); }

bool AsrManager::melChunkContext() const {
    // An explicit override wins; otherwise mel context is used for every version except v3,
    // including when no model is installed.
    if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
    return modelVersion() != AsrModelVersion::v3;
}

template <class F>
ASRResult AsrManager::withProgressSession(bool longInput, F&& body) {
    // Short inputs run the body with no session handling. Long ones ensure a session is open, then
    // finish it on success, or fail it with the caught exception and rethrow, so the session is
    // closed on both outcomes.
    if (!longInput) return body();
    progressEmitter_->ensureSession();
    try {
        ASRResult result = body();
        progressEmitter_->finishSession();
        return result;
    } catch (...) {
        progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::processLongAudio(std::shared_ptr<const AudioSampleSource> source, int64_t totalSamples,
                                       Clock::time_point startTime, std::optional<Language> language) {
    // The chunk processor reads windows from the source and transcribes them through this engine;
    // totalSamples must be set before process runs.
    ChunkProcessor processor = ChunkProcessor::make(std::move(source));
    processor.totalSamples = totalSamples;
    // Held weakly so that a pending report never keeps the engine's emitter alive.
    std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
    ChunkProgressHandler handler = [emitter](double fraction) {
        // Fractions reach the emitter only while it still exists; reports arriving after the
        // engine is gone are dropped.
        if (auto strong = emitter.lock()) strong->report(fraction);
    };
    // No lock is held here: the processor calls back into this engine and its clones from several threads.
    return processor.process(*this, startTime, handler, language);
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    // Only input longer than one model window opens a progress session; shorter calls report no
    // progress.
    const bool longInput = static_cast<int64_t>(samples.size()) > ASRConstants::maxModelSamples;
    return withProgressSession(longInput, [&] { return transcribeWithState(samples, decoderState, language); });
}

ASRResult AsrManager::transcribe(const platform::audio::AudioPcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    // Resampled to the engine's rate first, so the sample overload applies its length checks to
    // the converted audio.
    std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples, decoderState, language);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    if (config_.streamingEnabled) {
        auto file = platform::audio::AudioFile::openForReading(url);
        const double fileRate = file->processingFormat().sampleRate();
        // A file of unknown length may be long: it goes through the disk-backed source, which never holds it whole.
        const auto length = file->length();
        // The estimate is the file length converted to the engine's rate. For example, a 44100 Hz
        // file of 441000 frames at a 16000 Hz setting gives ceil(16000 / 44100 × 441000) = 160000
        // samples, which is then compared with streamingThreshold. With streaming off, the file is
        // always read whole.
        const double estimate =
            length ? std::ceil(static_cast<double>(config_.sampleRate) / fileRate * static_cast<double>(*length))
                   : std::numeric_limits<double>::infinity();
        if (estimate > static_cast<double>(config_.streamingThreshold)) {
            return transcribeDiskBacked(url, decoderState, language);
        }
    }
    std::vector<float> samples = audioConverter_.resampleAudioFile(url);
    return transcribe(samples, decoderState, language);
}

// The decoder state is ignored because the chunk processor decodes every window itself. The
// disk-backed source is cleaned up on every path: the too-short rejection, success and any
// exception.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = Clock::now();
    AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(url, static_cast<int>(config_.sampleRate));
    auto source = std::make_shared<DiskBackedAudioSampleSource>(made.source);
    const int64_t n = source->sampleCount();
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
        source->cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool longInput = n > ASRConstants::maxModelSamples;
    try {
        ASRResult result = withProgressSession(longInput, [&] { return processLongAudio(source, n, start, language); });
        source->cleanup();
        return result;
    } catch (...) {
        source->cleanup();
        throw;
    }
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
    // Input is rejected before any work when models are missing or the sample count is below the
    // minimum for the configured rate.
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<int64_t>(samples.size());
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const auto start = Clock::now();

    // Long input bypasses decoderState entirely and goes window by window through the borrowed
    // source.
    if (n > ASRConstants::maxModelSamples) {
        auto source = std::make_shared<const BorrowedAudioSampleSource>(samples);
        return processLongAudio(std::move(source), n, start, language);
    }

    // The audio is aligned to whole frames and then zero-padded to the fixed model size. The
    // aligned length, not the padded size, is declared to the models, so the padding is not
    // treated as audio.
    auto [padded, alignedLength] = frameAlignedAudio(samples, true);
    padded.resize(static_cast<size_t>(ASRConstants::maxModelSamples), 0.0f);
    const Installed s = installed();
    InferenceRequest request;
    request.originalLength = alignedLength;
    request.isLastChunk = true;
    request.language = language;
    ChunkInference inference = executeWith(s, padded, decoderState, request);
    const double processingTime = platform::secondsSince(start);

    const TdtHypothesis& h = inference.hypothesis;
    ASRResult result;
    result.text = textOf(h.ySequence, *s.vocabulary);
    result.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    const bool isEmpty = platform::text::trimmedWhitespace(result.text).empty();
    result.confidence = confidenceOf(static_cast<int64_t>(h.ySequence.size()), isEmpty, h.tokenConfidences);
    // Duration uses the unpadded sample count, so alignment and padding never lengthen it.
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

ChunkTranscription AsrManager::transcribeChunk(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                               const std::vector<int64_t>& previousTokens,
                                               const std::optional<std::vector<int64_t>>& previousTokenTimestamps,
                                               int64_t globalFrameOffset, bool isLastChunk,
                                               std::optional<Language> language) {
    const Installed s = installed();
    const size_t n = previousTokens.size();
    // Frame alignment applies only to the first window, one with no previous tokens; later windows
    // keep their given length.
    auto [padded, alignedLength] = frameAlignedAudio(samples, n == 0);
    // A window already at or above the model size is left unpadded.
    if (static_cast<int64_t>(padded.size()) < ASRConstants::maxModelSamples) {
        padded.resize(static_cast<size_t>(ASRConstants::maxModelSamples), 0.0f);
    }

    // Seam context: decoding restarts from a zeroed state at the window start and reports tokens before the
    // previous window's last word only as suppressed.
    bool seamContext = false;
    bool wordMode = false;
    std::optional<size_t> trailingStart;
    std::optional<int64_t> emitThreshold;
    std::optional<int64_t> startOverride;
    std::vector<std::string> previousPieces;
    if (n > 0 && previousTokenTimestamps) {
        seamContext = true;
        const auto& frames = *previousTokenTimestamps;
        int64_t anchor = 0;
        // The anchor is the start frame of the previous window's trailing word when timestamps
        // match tokens one to one and such a word is found, which turns on word mode. Otherwise it
        // is the latest previous timestamp, or 0 when there are none.
        if (frames.size() == n) {
            previousPieces = piecesOf(previousTokens, *s.vocabulary);
            trailingStart = trailingWordStartIndex(previousPieces);
            if (trailingStart) {
                anchor = frames[*trailingStart];
                wordMode = true;
            } else {
                anchor = *std::max_element(frames.begin(), frames.end());
            }
        } else if (!frames.empty()) {
            anchor = *std::max_element(frames.begin(), frames.end());
        }
        // The anchor is made local to this window and backed off by 5 frames, with a floor of 0.
        // For example, anchor 1200 with globalFrameOffset 1000 gives 195.
        emitThreshold = std::max<int64_t>(0, anchor - globalFrameOffset - 5);
        // The caller's decoderState is replaced by a zeroed state with the model's layer count, so
        // decoding does not continue from the previous window's state.
        decoderState = TdtDecoderState(decoderLayerCount());
        startOverride = 0;
    }

    InferenceRequest request;
    request.originalLength = alignedLength;
    request.isLastChunk = isLastChunk;
    request.language = language;
    request.emitTokensAfterGlobalFrame = emitThreshold;
    request.initialTimeIndexOverride = startOverride;
    ChunkInference inference = executeWith(s, padded, decoderState, request);
    TdtHypothesis& h = inference.hypothesis;
    std::vector<int64_t> tokens = h.ySequence;
    std::vector<int64_t> frames = h.timestamps;
    std::vector<float> confidences = h.tokenConfidences;

    ChunkTranscription out;
    std::vector<int64_t> contextTokens;
    std::optional<std::vector<int64_t>> contextFrames;
    // In word mode, frames of both emitted and suppressed tokens are made global by adding
    // globalFrameOffset before the trailing word is reconciled across the seam, with the arguments
    // 5 and 10.
    if (wordMode) {
        const auto& previousFrames = *previousTokenTimestamps;
        std::vector<int64_t> currentGlobal(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) currentGlobal[i] = frames[i] + globalFrameOffset;
        std::vector<int64_t> suppressedGlobal(h.suppressedTimestamps.size());
        for (size_t i = 0; i < suppressedGlobal.size(); ++i) {
            suppressedGlobal[i] = h.suppressedTimestamps[i] + globalFrameOffset;
        }
        const auto seam = reconcileFinalWindowSeam(
            previousTokens, previousFrames, static_cast<int64_t>(*trailingStart), tokens, currentGlobal,
            piecesOf(tokens, *s.vocabulary), previousPieces, piecesOf(h.suppressedTokens, *s.vocabulary),
            suppressedGlobal, 5, 10);
        // Leading tokens dropped by the seam step take their frames and confidences with them.
        // Each erase is clamped to its own vector's size, and empty confidences are left alone.
        if (seam.droppedCurrent > 0) {
            const auto drop = static_cast<size_t>(std::min<int64_t>(seam.droppedCurrent, tokens.size()));
            tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(drop));
            frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(std::min(drop, frames.size())));
            if (!confidences.empty()) {
                confidences.erase(confidences.begin(),
                                  confidences.begin() + static_cast<std::ptrdiff_t>(std::min(drop, confidences.size())));
            }
        }
        out.droppedPreviousTokens = seam.droppedPrevious;
        // Context for duplicate removal stops before the trailing word, because the seam step has
        // already reconciled that word.
        contextTokens.assign(previousTokens.begin(),
                             previousTokens.begin() + static_cast<std::ptrdiff_t>(*trailingStart));
        contextFrames = std::vector<int64_t>(previousFrames.begin(),
                                             previousFrames.begin() + static_cast<std::ptrdiff_t>(*trailingStart));
    } else {
        // Without word mode, the whole previous window serves as context, with its timestamps when
        // present.
        contextTokens = previousTokens;
        contextFrames = previousTokenTimestamps;
    }

    if (!contextTokens.empty() && !tokens.empty()) {
        std::optional<std::vector<int64_t>> currentGlobal;
        if (contextFrames) {
            currentGlobal.emplace(frames.size());
            for (size_t i = 0; i < frames.size(); ++i) (*currentGlobal)[i] = frames[i] + globalFrameOffset;
        }
        // New frames are passed as global frames only when context frames exist. The next-to-last
        // argument is 10 under seam context and 25 otherwise.
        auto removal = removeDuplicateTokenSequence(contextTokens, tokens, 12, contextFrames, currentGlobal,
                                                    seamContext ? 10 : 25, *s.punctuation);
        tokens = std::move(removal.deduped);
        // The same number of entries is cut from the front of frames and confidences, keeping them
        // aligned with the deduplicated tokens.
        if (removal.removedCount >= 1) {
            const auto drop = static_cast<size_t>(removal.removedCount);
            frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(std::min(drop, frames.size())));
            confidences.erase(confidences.begin(),
                              confidences.begin() + static_cast<std::ptrdiff_t>(std::min(drop, confidences.size())));
        }
    }

    out.tokens = std::move(tokens);
    out.timestamps = std::move(frames);
    out.confidences = std::move(confidences);
    out.encoderSequenceLength = inference.encoderSequenceLength;
    return out;
}

}  // namespace sonavex
