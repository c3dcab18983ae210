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

int64_t UnifiedBatchLayout::windowSamples() const {
    return (config.sampleRate * 15 / config.frameSamples) * config.frameSamples;
}

int64_t UnifiedBatchLayout::overlapSamples() const {
    return (std::min(windowSamples() / 2, 2 * config.sampleRate) / config.frameSamples) * config.frameSamples;
}

int64_t UnifiedBatchLayout::strideSamples() const { return windowSamples() - overlapSamples(); }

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
    : config_(config),
      precision_(precision),
      layout_{config},
      mlConfiguration_(configuration ? *configuration : defaultUnifiedModelConfiguration()) {
    config_.validate();
}

MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

void UnifiedAsrManager::setMlConfiguration(MLModelConfiguration configuration) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = configuration;
}

void UnifiedAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    loadFromFolderLocked(folder);
}

void UnifiedAsrManager::loadFromFolderLocked(const fs::path& folder) {
    MLModelConfiguration cpu;
    cpu.computeUnits = MLComputeUnits::cpuOnly;
    try {
        encoder_ = MLModel::load(folder / std::string(ModelNames::ParakeetUnified::offlineEncoderFile(precision_)),
                                 unifiedEncoderConfiguration(mlConfiguration_, precision_));
    } catch (...) {
        if (precision_ == UnifiedEncoderPrecision::int8)
            logger_.error("The 8-bit offline encoder failed to load; some devices cannot build an execution plan for "
                          "it, the fp16 precision is the remedy");
        throw;
    }
    decoder_ = MLModel::load(folder / std::string(ModelNames::ParakeetUnified::decoderFile), cpu);
    jointDecision_ = MLModel::load(folder / std::string(ModelNames::ParakeetUnified::jointDecisionFile), cpu);
    tokenizer_ = std::make_shared<const Tokenizer>(folder / std::string(ModelNames::ParakeetUnified::vocab));
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(decoder_, jointDecision_, config_);
    melExtractor_.emplace(config_.melFeatures, config_.sampleRate * 15);
}

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& baseFolder,
                                   const std::optional<MLModelConfiguration>& configuration,
                                   const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        if (configuration) mlConfiguration_ = *configuration;
    }
    const fs::path base = baseFolder ? *baseFolder : defaultUnifiedBaseFolder();
    const fs::path folder = base / Repo(Repo::parakeetUnified).folderName();
    const std::set<std::string> required{std::string(ModelNames::ParakeetUnified::offlineEncoderFile(precision_)),
                                         std::string(ModelNames::ParakeetUnified::decoderFile),
                                         std::string(ModelNames::ParakeetUnified::jointDecisionFile),
                                         std::string(ModelNames::ParakeetUnified::vocab)};
    const std::string variant = precision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    ModelHub::loadWithRecovery<void>(Repo::parakeetUnified, base, required, variant, DownloadConfig::defaults(),
                                     progressHandler, [&] {
                                         std::lock_guard lock(mutex_);
                                         loadFromFolderLocked(folder);
                                     });
}

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    const std::optional<VocabularyRescorer::Config>& config) {
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig());
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
}

std::vector<ChunkToken> UnifiedAsrManager::transcribeWindowLocked(const std::vector<float>& samples, int64_t start,
                                                                  int64_t end) {
    if (!melExtractor_ || !encoder_ || !rnntDecoder_) throw ASRError::notInitialized();
    std::vector<float> window(static_cast<size_t>(melExtractor_->windowSamples), 0.0f);
    const int64_t count = std::min<int64_t>(end - start, melExtractor_->windowSamples);
    std::copy(samples.begin() + start, samples.begin() + start + count, window.begin());
    const auto features = melExtractor_->features(window, count);
    const UnifiedEncoderFeatureProvider input(features.mel, features.length);
    const auto output = encoder_->prediction(input);
    const auto encodedValue = output->featureValue("encoder");
    const auto lengthValue = output->featureValue("encoder_length");
    if (!encodedValue || !encodedValue->multiArrayValue() || !lengthValue || !lengthValue->multiArrayValue() ||
        lengthValue->multiArrayValue()->count() < 1)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    const auto& encoded = *encodedValue->multiArrayValue();
    if (encoded.shape().size() != 3 || encoded.shape()[0] < 1)
        throw ASRError::processingFailed("Unified encoder output must be [1, D, frames]");
    rnntDecoder_->reset();
    const double reported = lengthValue->multiArrayValue()->get(int64_t{0});
    const int64_t valid =
        std::isfinite(reported) ? std::clamp<int64_t>(static_cast<int64_t>(std::clamp(reported, 0.0, 1e15)), 0,
                                                      encoded.shape()[2])
                                : 0;
    const auto emissions = rnntDecoder_->decode(encoded, 0, valid, start / config_.frameSamples);
    std::vector<ChunkToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& e : emissions) tokens.push_back({e.token, e.frame, e.prob, 0});
    return tokens;
}

std::vector<ChunkToken> UnifiedAsrManager::decodedTokensLocked(const std::vector<float>& samples) {
    const auto n = static_cast<int64_t>(samples.size());
    ChunkProcessor processor = ChunkProcessor::make(std::make_shared<ArrayAudioSampleSource>(samples));
    processor.totalSamples = n;
    const TokenVocabulary& vocabulary = tokenizer_->vocabulary();
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    std::vector<ChunkToken> merged;
    for (int64_t start : layout_.chunkStarts(n)) {
        const int64_t end = std::min(n, start + layout_.windowSamples());
        auto tokens = transcribeWindowLocked(samples, start, end);
        merged = merged.empty() ? std::move(tokens) : processor.mergeChunks(merged, tokens, spliceSafe, caseVariants);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    return processor.collapseSeamWordDuplicates(merged, vocabulary);
}

std::vector<ChunkToken> UnifiedAsrManager::decodedTokens(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) throw ASRError::notInitialized();
    return decodedTokensLocked(samples);
}

std::string UnifiedAsrManager::textOf(const std::vector<ChunkToken>& tokens) const {
    std::string text;
    for (const auto& token : tokens)
        if (auto piece = tokenizer_->piece(token.token)) text += *piece;
    return platform::text::trimmedSpacesAndTabs(unifiedPieceText(text));
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimingsOf(const std::vector<ChunkToken>& tokens,
                                                           double clipSeconds) const {
    const double spf = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    std::vector<TokenTiming> timings;
    for (const auto& token : tokens) {
        auto piece = tokenizer_->piece(token.token);
        if (!piece) continue;
        TokenTiming timing;
        timing.token = unifiedPieceText(*piece);
        timing.tokenId = token.token;
        timing.startTime = spf * static_cast<double>(token.timestamp);
        timing.endTime = timing.startTime + spf;
        timing.confidence = token.confidence;
        appendClampedTiming(timings, std::move(timing));
    }
    if (!timings.empty() && timings.back().endTime > clipSeconds)
        timings.back().endTime = std::max(clipSeconds, timings.back().startTime);
    return timings;
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeLocked(const std::vector<float>& samples,
                                                                                bool withTimings) {
    if (!tokenizer_) throw ASRError::notInitialized();
    const auto merged = decodedTokensLocked(samples);
    TranscriptionWithTimings out{textOf(merged), {}};
    const double clip = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate);
    if (withTimings || vocabularyBoosting_) out.tokenTimings = tokenTimingsOf(merged, clip);
    if (vocabularyBoosting_) {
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
        text = transcribeLocked(bufferedSamples_, false).text;
        bufferedSamples_.clear();
        lastTranscript_ = text;
        callback = partialCallback_;
    }
    if (callback) callback(text);
    return text;
}

void UnifiedAsrManager::resetLocked() {
    bufferedSamples_.clear();
    lastTranscript_.clear();
    if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

void UnifiedAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    try {
        resetLocked();
    } catch (...) {
    }
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    melExtractor_.reset();
    tokenizer_.reset();
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

}  // namespace sonavex
