/*
 * Runs the English streaming Nemotron recogniser. It loads the encoder, decoder, joint and an
 * optional fused decoder-joint from a model folder, buffers resampled audio, and cuts it into
 * fixed chunks. Each chunk passes through the mel extractor, the cache-aware encoder and a greedy
 * transducer loop. engineMutex_ guards the models and stream state and is held for whole chunks;
 * dataMutex_ guards the audio buffer, token lists, config, callback and published tokenizer, so
 * short readers need not wait on decoding. Where both are held, engine comes before data, and
 * partial transcripts reach the callback only after the engine lock is released.
 */
#include "Sonavex/asr/nemotron/StreamingNemotronAsrManager.hpp"

#include <algorithm>
#include <set>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/NemotronArrays.hpp"
#include "Sonavex/asr/streaming/EncoderCacheManager.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace arr = nemotron_arrays;
namespace names = ModelNames::NemotronStreaming;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {
// Caps the non-blank tokens per encoder frame, so a joint that never picks blank cannot loop
// forever.
constexpr int kMaxSymbolsPerFrame = 10;
// Seconds per encoder output frame, used for token timings.
constexpr double kFrameSeconds = 0.08;

const char* const kProbeFailure =
    "Nemotron int8 encoder returned all-zero output on a load-time probe — the compiled encoder did not instantiate. "
    "This is a known cold-start failure; re-download or update the encoder model.";

}  // namespace

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<platform::MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      lastToken_(1024),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(platform::MLComputeUnits::cpuAndNeuralEngine))) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard data(dataMutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt); }

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<platform::MLModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) {
    // A new configuration affects only the models loaded from here on.
    if (configuration) {
        std::lock_guard data(dataMutex_);
        mlConfiguration_ = *configuration;
    }
    const fs::path base = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // Without a requested chunk size, the 2240 ms repository is used.
    const Repo repo = requestedChunkSize_ ? requestedChunkSize_->repo() : Repo(Repo::nemotronStreaming2240);
    const fs::path folder = base / repo.folderName();
    const std::set<std::string> required{std::string(names::encoderInt8File), std::string(names::decoderFile),
                                         std::string(names::jointFile), std::string(names::tokenizer)};
    // The engine mutex is taken for the load itself only: download progress reaches the handler without it.
    ModelHub::loadWithRecovery<void>(repo, base, required, std::nullopt, DownloadConfig::defaults(), progressHandler,
                                     [&] {
                                         std::lock_guard engine(engineMutex_);
                                         loadFolderLocked(folder);
                                     });
}

void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
    std::lock_guard engine(engineMutex_);
    loadFolderLocked(folder);
}

// The caller holds engineMutex_. Loading runs in a fixed order: config, mel extractor, encoder
// (checked against the config's cache shapes), decoder, joint, optional fused model, tokenizer,
// then the probe.
void StreamingNemotronAsrManager::loadFolderLocked(const fs::path& folder) {
    logger_.info("Loading Nemotron models from " + folder.string() + "...");
    // A load replaces the whole set: a fused model left from another folder would decode with the wrong weights.
    models_ = Models{};
    {
        std::lock_guard data(dataMutex_);
        // Partial-transcript readers see no tokenizer until the new one is published.
        publishedTokenizer_.reset();
    }
    const fs::path metadata = folder / names::metadata;
    // Without a metadata file, the config already held is kept.
    NemotronStreamingConfig config = this->config();
    if (platform::fs::exists(metadata)) {
        config = NemotronStreamingConfig::fromFile(metadata);
        {
            std::lock_guard data(dataMutex_);
            config_ = config;
        }
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    models_.melExtractor = std::make_shared<NemotronMelExtractor>(config.melFeatures);
    const platform::MLModelConfiguration modelConfiguration = mlConfiguration();
    models_.encoder = platform::MLModel::load(folder / names::encoderInt8File, modelConfiguration);
    // Refuses an encoder whose cache inputs disagree with the config, before any caches are built
    // from those shapes.
    arr::requireEncoderCacheShapes(models_.encoder->modelDescription(), config.cacheChannelShape, config.cacheTimeShape);
    models_.decoder = platform::MLModel::load(folder / names::decoderFile, modelConfiguration);
    models_.joint = platform::MLModel::load(folder / names::jointFile, modelConfiguration);
    if (platform::fs::exists(folder / names::decoderJointFile))
        models_.decoderJoint = platform::MLModel::load(folder / names::decoderJointFile, modelConfiguration);
    models_.tokenizer = std::make_shared<Tokenizer>(folder / names::tokenizer);
    {
        std::lock_guard data(dataMutex_);
        publishedTokenizer_ = models_.tokenizer;
    }
    // States are reset before the probe so it has caches to feed, and again after it so decoding
    // starts from fresh state.
    resetStatesLocked();
    // An encoder whose whole output is zero on a synthetic input fails the load.
    if (!probeLocked()) throw ASRError::encoderInstantiationFailed(kProbeFailure);
    resetStatesLocked();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::resetStatesLocked() {
    const NemotronStreamingConfig config = this->config();
    // The third shape, {1}, is the cache-length array, which is then set to 1.
    auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    stream_.cacheChannel = caches.channel;
    stream_.cacheTime = caches.time;
    stream_.cacheLen = caches.len;
    stream_.cacheLen->data<int32_t>()[0] = 1;
    stream_.melCache.reset();
    const std::vector<int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
    stream_.h = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    stream_.c = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    // The first decoder step of a stream is fed the blank id.
    lastToken_ = static_cast<int32_t>(config.blankIdx);
}

bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() {
    std::lock_guard engine(engineMutex_);
    return probeLocked();
}

bool StreamingNemotronAsrManager::probeLocked() {
    if (!models_.encoder || !stream_.cacheChannel || !stream_.cacheTime || !stream_.cacheLen)
        throw ASRError::notInitialized();
    const NemotronStreamingConfig config = this->config();
    // The probe input is a fixed ramp, 0.1 to 0.26 in steps of 0.01 repeating every 17 elements,
    // so a working encoder gives non-zero output.
    auto mel = MLMultiArray::make({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32);
    float* data = mel->data<float>();
    for (int64_t i = 0; i < mel->count(); ++i) data[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    melLength->data<int32_t>()[0] = static_cast<int32_t>(config.totalMelFrames);
    const MLDictionaryFeatureProvider input({{"mel", mel},
                                             {"mel_length", melLength},
                                             {"cache_channel", stream_.cacheChannel},
                                             {"cache_time", stream_.cacheTime},
                                             {"cache_len", stream_.cacheLen}});
    auto output = models_.encoder->prediction(input);
    auto encoded = arr::output(*output, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    // A single non-zero element is enough to pass.
    for (int64_t i = 0; i < encoded->count(); ++i)
        if (encoded->get(i) != 0.0) return true;
    return false;
}

void StreamingNemotronAsrManager::appendAudio(const platform::audio::AudioPcmBuffer& buffer) {
    // Resampling runs outside the lock, and no decoding happens here; processBufferedAudio or
    // finish consumes the buffer.
    auto samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard data(dataMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard engine(engineMutex_);
    {
        std::lock_guard data(dataMutex_);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        lastFinishTokenTimings_.clear();
    }
    // These are engine state, guarded by engineMutex_ alone.
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    try {
        resetStatesLocked();
    } catch (...) {
        logger_.error("Failed to reset states: " + describe(std::current_exception()));
    }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
    // reset takes engineMutex_ itself, and std::mutex is not recursive, so reset must finish
    // before the lock below is taken.
    reset();
    std::lock_guard engine(engineMutex_);
    models_ = Models{};
    stream_ = {};
    std::lock_guard data(dataMutex_);
    publishedTokenizer_.reset();
}

void StreamingNemotronAsrManager::requireDecodeModelsLocked() const {
    if (!models_.melExtractor || !models_.encoder || !models_.decoder || !models_.joint)
        throw ASRError::notInitialized();
}

void StreamingNemotronAsrManager::deliver(const PendingPartials& partials) {
    if (partials.empty()) return;
    // The callback is copied under dataMutex_ and invoked outside it, so a callback may call
    // getters that lock dataMutex_.
    PartialTranscriptCallback callback;
    {
        std::lock_guard data(dataMutex_);
        callback = partialCallback_;
    }
    if (!callback) return;
    for (const auto& text : partials) callback(text);
}

// engineMutex_ is held only while body runs. Partials are delivered after it is released, whether
// body returns or throws.
void StreamingNemotronAsrManager::runDelivering(const std::function<void(PendingPartials&)>& body) {
    PendingPartials partials;
    try {
        std::lock_guard engine(engineMutex_);
        body(partials);
    } catch (...) {
        deliver(partials);  // the chunks decoded before the failure still count
        throw;
    }
    deliver(partials);
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    runDelivering([&](PendingPartials& partials) {
        requireDecodeModelsLocked();
        drainWholeChunksLocked(partials);
    });
}

std::string StreamingNemotronAsrManager::process(const platform::audio::AudioPcmBuffer& buffer) {
    runDelivering([&](PendingPartials& partials) {
        requireDecodeModelsLocked();
        auto samples = audioConverter_.resampleBuffer(buffer);
        {
            std::lock_guard data(dataMutex_);
            audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        }
        drainWholeChunksLocked(partials);
    });
    // Always empty: text arrives through the partial callback and finish.
    return "";
}

void StreamingNemotronAsrManager::consumeBufferedLocked(size_t samples) {
    std::lock_guard data(dataMutex_);
    // The offset is clamped to the buffer size, so consuming more than is buffered just empties
    // the buffer.
    audioBufferOffset_ = std::min(audioBufferOffset_ + samples, audioBuffer_.size());
    if (audioBufferOffset_ == audioBuffer_.size()) {
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    } else if (audioBufferOffset_ >= audioBuffer_.size() - audioBufferOffset_) {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
        audioBufferOffset_ = 0;
    }
}

void StreamingNemotronAsrManager::drainWholeChunksLocked(PendingPartials& partials) {
    for (;;) {
        std::vector<float> chunk;
        {
            std::lock_guard data(dataMutex_);
            // The chunk length is read from config_ on every pass, under the lock.
            const auto n = static_cast<size_t>(config_.chunkSamples());
            // Only whole chunks are taken; a shorter remainder waits for more audio or for finish.
            if (audioBuffer_.size() - audioBufferOffset_ < n) return;
            const auto start = audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_);
            chunk.assign(start, start + static_cast<std::ptrdiff_t>(n));
        }
        // The chunk is consumed only after it decodes, so a chunk that throws stays buffered.
        processChunkLocked(chunk, partials);
        consumeBufferedLocked(chunk.size());
    }
}

std::string StreamingNemotronAsrManager::finish() {
    std::string text;
    runDelivering([&](PendingPartials& partials) { text = finishLocked(partials); });
    return text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings() {
    std::pair<std::string, std::vector<TokenTiming>> result;
    runDelivering([&](PendingPartials& partials) {
        result.first = finishLocked(partials);
        std::lock_guard data(dataMutex_);
        // Read after finishLocked has copied the accumulated timings there.
        result.second = lastFinishTokenTimings_;
    });
    return result;
}

std::string StreamingNemotronAsrManager::finishLocked(PendingPartials& partials) {
    if (!models_.tokenizer) throw ASRError::notInitialized();
    requireDecodeModelsLocked();
    // Every whole chunk first, then the rest padded with zeros: nothing buffered is dropped.
    drainWholeChunksLocked(partials);
    std::vector<float> rest;
    size_t chunkSamples = 0;
    {
        std::lock_guard data(dataMutex_);
        rest.assign(audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_), audioBuffer_.end());
        chunkSamples = static_cast<size_t>(config_.chunkSamples());
    }
    if (!rest.empty()) {
        const size_t taken = rest.size();
        // The zeros go into a copy: a failed chunk leaves the buffer as it was, without padding in the stream.
        if (rest.size() < chunkSamples) rest.resize(chunkSamples, 0.0f);
        processChunkLocked(rest, partials);
        consumeBufferedLocked(taken);
    }
    std::lock_guard data(dataMutex_);
    // The text covers every token since the last finish. The lists are then cleared for the next
    // utterance, and the timings stay in lastFinishTokenTimings_.
    std::string text = models_.tokenizer->decode(std::span<const int64_t>(accumulatedTokenIds_));
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    return text;
}

// Builds the encoder's mel input of totalMelFrames frames. The previous chunk's carried-over
// frames fill the front columns, and the new chunk's frames start at column P. On the first chunk
// there is no cache, and nothing is copied into the first P columns.
StreamingNemotronAsrManager::ArrayPtr StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& chunkMel) const {
    const NemotronStreamingConfig config = this->config();
    const int64_t M = config.melFeatures;
    const int64_t N = config.totalMelFrames;
    const int64_t P = config.preEncodeCache;
    auto out = MLMultiArray::make({1, M, N}, MLMultiArrayDataType::float32);
    float* dst = out->data<float>();
    const int64_t ds1 = out->strides()[1], ds2 = out->strides()[2];
    if (stream_.melCache) {
        // Each copy is bounded by both arrays' sizes and addressed through strides, so a
        // non-contiguous source is read in order.
        const int64_t E = std::min(stream_.melCache->shape()[2], N);
        const int64_t rows = std::min(stream_.melCache->shape()[1], M);
        const float* src = stream_.melCache->data<float>();
        const int64_t s1 = stream_.melCache->strides()[1], s2 = stream_.melCache->strides()[2];
        for (int64_t m = 0; m < rows; ++m)
            for (int64_t j = 0; j < E; ++j) dst[m * ds1 + j * ds2] = src[m * s1 + j * s2];
    }
    const int64_t F = chunkMel.shape()[2];
    // n = min(N − P, F) stops the chunk copy at the array's end. With the 1120 ms geometry, N − P
    // = 112 columns remain for the chunk.
    const int64_t n = std::min(N - P, F);
    const int64_t rows = std::min(chunkMel.shape()[1], M);
    const float* src = chunkMel.data<float>();
    const int64_t s1 = chunkMel.strides()[1], s2 = chunkMel.strides()[2];
    for (int64_t m = 0; m < rows; ++m)
        for (int64_t i = 0; i < n; ++i) dst[m * ds1 + (P + i) * ds2] = src[m * s1 + i * s2];
    return out;
}

// Keeps the last min(F, P) frames of the raw chunk mel, not of the combined input, as the next
// chunk's prefix. With F = 112 and P = 9, frames 103 to 111 are kept.
StreamingNemotronAsrManager::ArrayPtr StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& chunkMel) const {
    const int64_t P = config().preEncodeCache;
    const int64_t M = chunkMel.shape()[1];
    const int64_t F = chunkMel.shape()[2];
    const int64_t k = std::min(F, P);
    auto out = MLMultiArray::make({1, M, k}, MLMultiArrayDataType::float32);
    float* dst = out->data<float>();
    const float* src = chunkMel.data<float>();
    const int64_t s1 = chunkMel.strides()[1], s2 = chunkMel.strides()[2];
    const int64_t d1 = out->strides()[1], d2 = out->strides()[2];
    for (int64_t m = 0; m < M; ++m)
        for (int64_t j = 0; j < k; ++j) dst[m * d1 + j * d2] = src[m * s1 + (F - k + j) * s2];
    return out;
}

void StreamingNemotronAsrManager::processChunkLocked(const std::vector<float>& samples, PendingPartials& partials) {
    requireDecodeModelsLocked();
    if (!stream_.cacheChannel || !stream_.cacheTime || !stream_.cacheLen || !stream_.h || !stream_.c)
        throw ASRError::notInitialized();
    const Models models = models_;
    const NemotronStreamingConfig config = this->config();

    auto chunkMel = models.melExtractor->melSpectrogram(samples);
    auto mel = prependMelCache(*chunkMel);
    auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    melLength->data<int32_t>()[0] = static_cast<int32_t>(config.totalMelFrames);
    auto encoderOutput =
        models.encoder->prediction(MLDictionaryFeatureProvider({{"mel", mel},
                                                                {"mel_length", melLength},
                                                                {"cache_channel", stream_.cacheChannel},
                                                                {"cache_time", stream_.cacheTime},
                                                                {"cache_len", stream_.cacheLen}}));
    // Each cache output present replaces the stream cache; a missing one leaves the previous cache
    // in place.
    if (auto next = arr::output(*encoderOutput, "cache_channel_out")) stream_.cacheChannel = next;
    if (auto next = arr::output(*encoderOutput, "cache_time_out")) stream_.cacheTime = next;
    if (auto next = arr::output(*encoderOutput, "cache_len_out")) stream_.cacheLen = next;
    auto encoded = arr::output(*encoderOutput, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    arr::requireRank3(*encoded, "Encoder output \"encoded\"");
    // The mel cache advances only after the encoder output has passed its checks.
    stream_.melCache = extractMelCache(*chunkMel);

    // T is the number of encoder frames in this chunk, taken from the last dimension of encoded.
    const int64_t T = encoded->shape()[2];
    // Decoder state advances in locals and is written back after the last frame. A throw mid-chunk
    // therefore leaves stream_.h, stream_.c and lastToken_ as they were.
    int32_t token = lastToken_;
    ArrayPtr h = stream_.h, c = stream_.c;
    size_t emitted = 0;
    const auto tokenLength = arr::tokenLengthArray();
    for (int64_t t = 0; t < T; ++t) {
        const auto step = arr::column(*encoded, t);
        // Greedy transducer step: feed the last token and state, score against this frame, stop on
        // blank. symbols counts only emitted tokens.
        for (int symbols = 0; symbols < kMaxSymbolsPerFrame;) {
            const auto tokenInput = arr::tokenArray(token);
            ArrayPtr logits, hOut, cOut;
            // When loaded, the fused model replaces the separate decoder and joint calls.
            if (models.decoderJoint) {
                auto out = models.decoderJoint->prediction(MLDictionaryFeatureProvider(
                    {{"token", tokenInput}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}, {"encoder", step}}));
                logits = arr::output(*out, "logits");
                hOut = arr::output(*out, "h_out");
                cOut = arr::output(*out, "c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
            } else {
                auto out = models.decoder->prediction(MLDictionaryFeatureProvider(
                    {{"token", tokenInput}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}}));
                auto decoderOut = arr::output(*out, "decoder_out");
                hOut = arr::output(*out, "h_out");
                cOut = arr::output(*out, "c_out");
                if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
                arr::requireDecoderStep(*decoderOut);
                auto joint = models.joint->prediction(
                    MLDictionaryFeatureProvider({{"encoder", step}, {"decoder", arr::column(*decoderOut, 0)}}));
                logits = arr::output(*joint, "logits");
                if (!logits) throw ASRError::processingFailed("Joint failed");
            }
            // Checks that the logits hold a score at blankIdx before the argmax is compared with
            // it.
            arr::requireBlankScored(logits->count(), config.blankIdx);
            const int64_t k = arr::argmax(*logits);
            // On blank, this step's hOut and cOut are dropped: h, c and token keep their values
            // from before the step.
            if (k == config.blankIdx) break;
            ++emitted;
            {
                std::lock_guard data(dataMutex_);
                accumulatedTokenIds_.push_back(k);
                TokenTiming timing;
                timing.token = models.tokenizer ? models.tokenizer->rawToken(k).value_or("") : "";
                timing.tokenId = k;
                // The start is the frame's absolute index times 0.08 s. Frame 5 of a chunk that
                // follows 140 earlier frames starts at 11.6 s. Confidence is fixed at 1.
                timing.startTime = static_cast<double>(absoluteFrameBase_ + t) * kFrameSeconds;
                timing.endTime = timing.startTime + kFrameSeconds;
                timing.confidence = 1.0f;
                accumulatedTokenTimings_.push_back(std::move(timing));
            }
            h = hOut;
            c = cOut;
            token = static_cast<int32_t>(k);
            ++symbols;
        }
    }
    absoluteFrameBase_ += T;
    lastToken_ = token;
    stream_.h = h;
    stream_.c = c;
    ++processedChunks_;
    // A partial is queued only when this chunk emitted a token and a callback is set at that
    // moment. It holds the whole accumulated text, not just this chunk's.
    if (emitted > 0 && models.tokenizer) {
        std::lock_guard data(dataMutex_);
        if (partialCallback_) partials.push_back(models.tokenizer->decode(std::span<const int64_t>(accumulatedTokenIds_)));
    }
}

std::string StreamingNemotronAsrManager::getPartialTranscript() {
    std::lock_guard data(dataMutex_);
    // Uses the published tokenizer under dataMutex_ rather than models_, so it can run while a
    // chunk decodes under engineMutex_.
    if (!publishedTokenizer_) return "";
    return publishedTokenizer_->decode(std::span<const int64_t>(accumulatedTokenIds_));
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard data(dataMutex_);
    return accumulatedTokenTimings_;
}

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard data(dataMutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard data(dataMutex_);
    return config_;
}

platform::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard data(dataMutex_);
    return mlConfiguration_;
}

int64_t StreamingNemotronAsrManager::processedChunks() const {
    // Getters of engine state take engineMutex_ and so wait for any chunk in progress.
    std::lock_guard engine(engineMutex_);
    return processedChunks_;
}

int64_t StreamingNemotronAsrManager::absoluteFrameBase() const {
    std::lock_guard engine(engineMutex_);
    return absoluteFrameBase_;
}

int32_t StreamingNemotronAsrManager::lastToken() const {
    std::lock_guard engine(engineMutex_);
    return lastToken_;
}

size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard data(dataMutex_);
    // Samples buffered but not yet consumed.
    return audioBuffer_.size() - audioBufferOffset_;
}

std::optional<int32_t> StreamingNemotronAsrManager::cacheLength() const {
    std::lock_guard engine(engineMutex_);
    if (!stream_.cacheLen || stream_.cacheLen->count() < 1) return std::nullopt;
    return static_cast<int32_t>(stream_.cacheLen->get(int64_t{0}));
}

bool StreamingNemotronAsrManager::usesFusedDecoder() const {
    std::lock_guard engine(engineMutex_);
    return models_.decoderJoint != nullptr;
}

}  // namespace sonavex
