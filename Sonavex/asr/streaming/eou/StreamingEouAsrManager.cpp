/*
 * Runs the cache-aware end-of-utterance model over overlapping fixed-size chunks of 16 kHz audio.
 * Audio is resampled into a buffer, and each full chunk becomes a mel spectrogram. The streaming
 * encoder takes that spectrogram with four cache arrays, which its outputs replace for the next
 * chunk. The greedy decoder's tokens, times and pieces are then accumulated. Processing needs a
 * prior load, otherwise a chunk throws notInitialized. finish() flushes the tail padded with
 * zeros. reset() clears stream state but keeps the models, and cleanup() drops the models too.
 */
#include "Sonavex/asr/streaming/eou/StreamingEouAsrManager.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/EncoderCacheManager.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
namespace sizes = StreamingChunkSizes;

namespace {

// Samples per second of the buffered audio; turns sample counts into milliseconds for the debounce
// and the end-of-utterance timestamps.
constexpr int64_t kSampleRate = 16000;
constexpr const char* kFusedFile = "decoder_joint_decision_fused.mlmodelc";

Repo repoOf(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return Repo::parakeetEou160;
        case StreamingChunkSize::ms320: return Repo::parakeetEou320;
        case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
    }
    // Reached only for a value outside the three listed enumerators.
    return Repo::parakeetEou160;
}

// Single-precision values with their own shortest digits, so the file reads back to the same floats.
platform::json::OrderedJson floatJson(float value) {
    // JSON has no literal for NaN or infinity, so these fail before anything is written.
    if (!std::isfinite(value)) {
        throw platform::json::notEncodableError();
    }
    // 32 bytes holds the longest shortest-form float, about 15 characters with sign and exponent,
    // plus the terminator written below.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    *result.ptr = '\0';
    return platform::json::OrderedJson(std::strtod(buffer, nullptr));
}

// Null when the output has no feature of that name; the caller decides whether that is an error or
// keeps the previous array.
std::shared_ptr<MLMultiArray> arrayOutput(const platform::MLFeatureProvider& output, const std::string& name) {
    auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

}  // namespace

// Models, tokenizer, decoder and caches stay null until a load, so any chunk processed before then
// throws notInitialized.
StreamingEouAsrManager::StreamingEouAsrManager(platform::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int64_t eouDebounceMs, bool debugFeatures)
    : audioConverter_(std::nullopt, false),
      chunkSize_(chunkSize),
      eouDebounceMs_(eouDebounceMs),
      configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures) {}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

fs::path StreamingEouAsrManager::defaultBaseFolder() {
    return platform::paths::dataHome() / "Sonavex" / "Models" / "parakeet-eou-streaming";
}

fs::path StreamingEouAsrManager::modelFolder(const fs::path& baseFolder, StreamingChunkSize chunkSize) {
    // Stored models lie in the repository's folder below the base, which itself ends in "parakeet-eou-streaming":
    // the default location repeats that segment.
    return baseFolder / repoOf(chunkSize).folderName();
}

// Takes the lock once for the whole load, so no chunk can run against a half-replaced model set.
void StreamingEouAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    loadFromFolderLocked(folder);
}

void StreamingEouAsrManager::loadFromFolderLocked(const fs::path& folder) {
    // One copy of the configuration serves all models loaded below, even if setConfiguration runs
    // meanwhile on another path.
    const auto config = configuration_;
    // Members are replaced one at a time, so a load that throws part-way leaves the earlier models
    // already swapped in.
    streamingEncoder_ = platform::MLModel::load(folder / std::string(ModelNames::ParakeetEOU::encoderFile), config);
    decoder_ = platform::MLModel::load(folder / std::string(ModelNames::ParakeetEOU::decoderFile), config);
    joint_ = platform::MLModel::load(folder / std::string(ModelNames::ParakeetEOU::jointFile), config);
    tokenizer_ = std::make_shared<const Tokenizer>(folder / std::string(ModelNames::ParakeetEOU::vocab));

    std::shared_ptr<platform::MLModel> fused;
    // The fused model is optional: it is tried only when the variable equals exactly "1" and the
    // bundle exists, otherwise the decoder gets null.
    if (platform::env::get("SONAVEX_EOU_FUSED") == std::optional<std::string>("1") &&
        fs::exists(folder / kFusedFile)) {
        fused = platform::MLModel::load(folder / kFusedFile, config);
    }
    auto decoder = std::make_unique<RnntDecoder>(decoder_, joint_, std::move(fused));
    // Caches are rebuilt before the new decoder is installed, so if allocation throws, the
    // previous decoder stays in place.
    resetStatesLocked();
    rnntDecoder_ = std::move(decoder);
    // Buffered audio belonged to the previous models and is dropped; accumulated tokens, counters
    // and the end-of-utterance flag are kept.
    audioBuffer_.clear();
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& baseFolder,
                                        const std::optional<platform::MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    const Repo repo = repoOf(chunkSize_);
    // An absent folder means defaultBaseFolder(); the repository folder is appended later by
    // modelFolder().
    const fs::path base = baseFolder ? *baseFolder : defaultBaseFolder();
    {
        std::lock_guard lock(mutex_);
        // Replaced before loading so that loadFromFolderLocked copies the new configuration.
        if (configuration) configuration_ = *configuration;
    }
    const fs::path folder = modelFolder(base, chunkSize_);
    const auto& required = ModelNames::ParakeetEOU::requiredModels();
    // The mutex is taken only inside the load callback, so downloading runs without holding it and
    // other calls can proceed.
    ModelHub::loadWithRecovery<void>(repo, base, required, std::nullopt,
                                     DownloadConfig::defaults(), progressHandler, [&] {
                                         std::lock_guard lock(mutex_);
                                         loadFromFolderLocked(folder);
                                     });
}

// Default folder, stored configuration, no progress handler.
void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingEouAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    // resetLocked rebuilds caches only for the lines below to drop them; with the caches null,
    // every chunk throws notInitialized until the next load.
    resetLocked();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
}

// Zero pre-cache of shape 1×128×preCacheSize for the chunk size, plus three initial caches with
// the fixed shapes given; they feed the first encoder call and are then replaced by its outputs.
void StreamingEouAsrManager::resetStatesLocked() {
    preCache_ = EncoderCacheManager::createZeroArray({1, 128, sizes::preCacheSize(chunkSize_)},
                                                     MLMultiArrayDataType::float32);
    auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    cacheLastChannel_ = std::move(caches.channel);
    cacheLastTime_ = std::move(caches.time);
    cacheLastChannelLen_ = std::move(caches.len);
}

void StreamingEouAsrManager::appendAudio(const platform::audio::AudioPcmBuffer& buffer) {
    // Conversion runs before the lock is taken; only the append holds it.
    auto samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingEouAsrManager::process(const platform::audio::AudioPcmBuffer& buffer) {
    appendAudio(buffer);
    processBufferedAudio();
    // Text is delivered only through callbacks and getPartialTranscript().
    return {};
}

// Invokes each queued callback with its text in queue order, which is chunk order, then empties
// the queue.
void StreamingEouAsrManager::run(PendingCalls& calls) {
    for (auto& [callback, text] : calls) callback(text);
    calls.clear();
}

void StreamingEouAsrManager::processBufferedAudio() {
    PendingCalls calls;
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        try {
            processChunksLocked(calls);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    run(calls);
    if (failure) std::rethrow_exception(failure);
}

// Each chunk is read from the buffer's start, and then only `shift` samples are dropped, so
// consecutive chunks overlap by chunkSamples − shift. With a buffer of chunkSamples + shift, two
// chunks run and chunkSamples − shift samples remain. An exception skips the erase, so the failing
// chunk stays buffered.
void StreamingEouAsrManager::processChunksLocked(PendingCalls& calls) {
    const auto chunkSamples = static_cast<size_t>(sizes::chunkSamples(chunkSize_));
    const auto shift = static_cast<size_t>(sizes::shiftSamples(chunkSize_));
    while (audioBuffer_.size() >= chunkSamples) {
        processChunkAndDecodeLocked(audioBuffer_.data(), calls);
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(audioBuffer_.size(), shift)));
    }
}

void StreamingEouAsrManager::processChunkAndDecodeLocked(const float* chunk, PendingCalls& calls) {
    // Checks every model and cache the chunk needs, so a chunk before load or after cleanup fails
    // without changing state.
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_) {
        throw ASRError::notInitialized();
    }
    const auto chunkSamples = static_cast<size_t>(sizes::chunkSamples(chunkSize_));
    // Pre-emphasis starts afresh in every chunk.
    const auto mel = melProcessor_.computeFlat(chunk, chunkSamples, 0.0f);
    const int64_t frames = mel.numFrames;
    // Laid out as 1×128×frames, so mel.mel is copied flat in that order.
    auto audioSignal = MLMultiArray::make({1, 128, frames}, MLMultiArrayDataType::float32);
    std::copy(mel.mel.begin(), mel.mel.end(), audioSignal->data<float>());
    auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    audioLength->set(int64_t{0}, mel.melLength);
    // Only filled when the engine was built with debugFeatures; saveDebugFeatures writes this
    // buffer.
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

    // The keys must match the encoder's input names; a mismatch makes prediction fail.
    const MLDictionaryFeatureProvider input({
        {"audio_signal", MLFeatureValue::fromMultiArray(audioSignal)},
        {"audio_length", MLFeatureValue::fromMultiArray(audioLength)},
        {"pre_cache", MLFeatureValue::fromMultiArray(preCache_)},
        {"cache_last_channel", MLFeatureValue::fromMultiArray(cacheLastChannel_)},
        {"cache_last_time", MLFeatureValue::fromMultiArray(cacheLastTime_)},
        {"cache_last_channel_len", MLFeatureValue::fromMultiArray(cacheLastChannelLen_)},
    });
    const auto output = streamingEncoder_->prediction(input);

    // A cache the output lacks keeps its previous array for the next chunk rather than being
    // reset.
    if (auto a = arrayOutput(*output, "new_pre_cache")) preCache_ = std::move(a);
    if (auto a = arrayOutput(*output, "new_cache_last_channel")) cacheLastChannel_ = std::move(a);
    if (auto a = arrayOutput(*output, "new_cache_last_time")) cacheLastTime_ = std::move(a);
    if (auto a = arrayOutput(*output, "new_cache_last_channel_len")) cacheLastChannelLen_ = std::move(a);

    const auto encoded = arrayOutput(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    // The decoder reads [batch, hidden, time], so any other rank stops here before decoding.
    if (encoded->shape().size() != 3) throw ASRError::processingFailed("Encoder output is not [batch, hidden, time]");

    const int64_t validOut = sizes::validOutputLen(chunkSize_);
    // Only the first validOut encoder frames of each chunk are decoded; with the call's other
    // arguments at 0, decoding starts at the chunk's first frame.
    const DecodeResult decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, validOut);
    const bool emitted = !decoded.tokenIds.empty();

    // Ids are kept even without a tokenizer, so a tokenizer loaded later can still decode them.
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    if (tokenizer_ && emitted) {
        for (const int64_t id : decoded.tokenIds) {
            auto piece = tokenizer_->piece(id);
            // An id without a piece gets an "<id:N>" placeholder, keeping one raw string per id
            // whenever a tokenizer is loaded.
            accumulatedRawTokenStrings_.push_back(piece ? *piece : "<id:" + std::to_string(id) + ">");
        }
    }
    if (emitted) {
        const int64_t frameMs = sizes::frameDurationMs(chunkSize_);
        for (const int64_t frame : decoded.tokenFrames) {
            // Time is the chunk's frame offset plus the token's frame, in frame units. For
            // example, with validOut 2 and frameMs 80, frame 1 of chunk 3 gives (3·2+1)·80 = 560
            // ms.
            accumulatedTokenTimestampsMs_.push_back((processedChunks_ * validOut + frame) * frameMs);
        }
    }
    // Queues the whole accumulated transcript, not only the new tokens, and only for chunks that
    // emitted tokens.
    if (partialCallback_ && tokenizer_ && emitted) calls.emplace_back(partialCallback_, transcriptLocked());

    // Advances by the shift rather than the chunk length, matching how much audio
    // processChunksLocked removes.
    totalSamplesProcessed_ += sizes::shiftSamples(chunkSize_);
    const int64_t now = totalSamplesProcessed_;

    // End-of-utterance debounce: a chunk with tokens drops any pending end; a pending end is confirmed by the
    // first silent chunk at least eouDebounceMs behind the chunk that first saw it, once per stream.
    if (emitted) {
        eouFirstDetectedAt_.reset();
    } else if (eouFirstDetectedAt_ || decoded.eouDetected) {
        if (!eouFirstDetectedAt_) eouFirstDetectedAt_ = now;
        if (!eouDetected_) {
            // Integer milliseconds between the chunk that first saw the end and this one. For
            // example, first at 16000 and now at 36480 gives 20480·1000/16000 = 1280, which meets
            // the default debounce. A debounce of 0 confirms on the detecting chunk itself.
            const int64_t elapsedMs = (now - *eouFirstDetectedAt_) * 1000 / kSampleRate;
            if (elapsedMs >= eouDebounceMs_) {
                eouDetected_ = true;
                // Records the confirming chunk's stream position in ms, not the first detection.
                accumulatedEouTimestampsMs_.push_back(now * 1000 / kSampleRate);
                if (eouCallback_ && tokenizer_) calls.emplace_back(eouCallback_, transcriptLocked());
            }
        }
    }
    // Incremented last, so the timestamps above use this chunk's zero-based index.
    ++processedChunks_;
}

std::string StreamingEouAsrManager::finish() {
    PendingCalls calls;
    std::exception_ptr failure;
    std::string transcript;
    {
        std::lock_guard lock(mutex_);
        try {
            // Full chunks first, so nothing beyond the first chunk is lost; then the rest as one padded chunk.
            processChunksLocked(calls);
            if (!audioBuffer_.empty()) {
                const auto chunkSamples = static_cast<size_t>(sizes::chunkSamples(chunkSize_));
                // After the loop fewer than chunkSamples remain, so the tail is always padded with
                // zeros to a full chunk.
                if (audioBuffer_.size() < chunkSamples) audioBuffer_.resize(chunkSamples, 0.0f);
                processChunkAndDecodeLocked(audioBuffer_.data(), calls);
                audioBuffer_.clear();
            }
            // Only the four lists are emptied; counters, caches, decoder state and the
            // end-of-utterance flag persist until reset().
            if (tokenizer_) {
                transcript = transcriptLocked();
                accumulatedTokenIds_.clear();
                accumulatedTokenTimestampsMs_.clear();
                accumulatedRawTokenStrings_.clear();
                accumulatedEouTimestampsMs_.clear();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    run(calls);
    // Callbacks from chunks processed before a failure have already run when the error is
    // rethrown.
    if (failure) std::rethrow_exception(failure);
    return transcript;
}

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

// Clears all per-stream state but keeps models, tokenizer, callbacks, debounce and configuration.
void StreamingEouAsrManager::resetLocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    try {
        resetStatesLocked();
    } catch (...) {
        // A cache that cannot be made now fails the next chunk instead.
    }
    // The decoder keeps its own state across chunks, so it has to be reset together with the
    // caches.
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return;
    // Truncation drops partial samples; for example 0.5 s gives 8000 samples, 0.00001 s gives 0.
    const double count = std::trunc(seconds * static_cast<double>(kSampleRate));
    // A count no buffer could hold appends nothing rather than failing half-way.
    if (!(count < 9.0e15)) return;
    std::lock_guard lock(mutex_);
    const auto n = static_cast<size_t>(count);
    // Refuses rather than partially inserting when the buffer's capacity limit would be exceeded.
    if (n > audioBuffer_.max_size() - audioBuffer_.size()) return;
    // Silence is only buffered; it is processed by the next processBufferedAudio() or finish().
    audioBuffer_.insert(audioBuffer_.end(), n, 0.0f);
}

// Queued calls hold a copy of the callback taken when the chunk ran, so a replacement affects only
// later chunks.
void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// Shares the same slot as setPartialCallback; the latest setter wins.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

std::string StreamingEouAsrManager::transcriptLocked() const {
    // Decodes every accumulated id at once, so the text reflects tokenizer joining across chunk
    // boundaries.
    return tokenizer_ ? tokenizer_->decode(std::span<const int64_t>(accumulatedTokenIds_)) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return transcriptLocked();
}

std::vector<int64_t> StreamingEouAsrManager::getTokenTimestampsMs() {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() {
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<int64_t> StreamingEouAsrManager::getEouTimestampsMs() {
    std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(sizes::durationMs(chunkSize_)) + "ms)";
}

platform::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void StreamingEouAsrManager::setConfiguration(platform::MLModelConfiguration configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

// Applies at the next comparison, including to an end that is already pending.
void StreamingEouAsrManager::setEouDebounceMs(int64_t value) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = value;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

bool StreamingEouAsrManager::usesFusedDecoder() const {
    std::lock_guard lock(mutex_);
    // False before load and after cleanup, since the decoder is then null.
    return rnntDecoder_ && rnntDecoder_->hasFusedModel();
}

size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

int64_t StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(mutex_);
    return totalSamplesProcessed_;
}

// Returns the current array itself; a later chunk replaces the member, and the returned pointer
// keeps the old array.
std::shared_ptr<MLMultiArray> StreamingEouAsrManager::cacheLastChannelLen() const {
    std::lock_guard lock(mutex_);
    return cacheLastChannelLen_;
}

std::shared_ptr<MLMultiArray> StreamingEouAsrManager::preCache() const {
    std::lock_guard lock(mutex_);
    return preCache_;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
    std::lock_guard lock(mutex_);
    platform::json::OrderedJson features = platform::json::OrderedJson::array();
    // A NaN or infinite value throws here, before the file is written.
    for (const float v : debugFeatureBuffer_) features.push_back(floatJson(v));
    platform::json::OrderedJson root = platform::json::OrderedJson::object();
    root["mel_features"] = std::move(features);
    // The number of floats, i.e. 128 per frame, not the number of frames.
    root["count"] = debugFeatureBuffer_.size();
    platform::fs::writeFile(file, root.dump(2));
}

}  // namespace sonavex
