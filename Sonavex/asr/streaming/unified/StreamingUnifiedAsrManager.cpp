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
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

MLModelConfiguration unifiedEncoderConfiguration(const MLModelConfiguration& configuration,
                                                 UnifiedEncoderPrecision precision) {
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == MLComputeUnits::all) {
        MLModelConfiguration encoder;
        encoder.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
        return encoder;
    }
    return configuration;
}

fs::path defaultUnifiedBaseFolder() { return platform::paths::dataHome() / "Sonavex" / "Models"; }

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

void appendClampedTiming(std::vector<TokenTiming>& timings, TokenTiming timing) {
    if (!timings.empty() && timings.back().endTime > timing.startTime)
        timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
    timings.push_back(std::move(timing));
}

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision precision)
    : config_(config),
      precision_(precision),
      windower_(config),
      mlConfiguration_(configuration ? *configuration : defaultUnifiedModelConfiguration()) {
    config_.validate();
}

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

void StreamingUnifiedAsrManager::setMlConfiguration(MLModelConfiguration configuration) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = configuration;
}

void StreamingUnifiedAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    loadFromFolderLocked(folder);
}

void StreamingUnifiedAsrManager::loadFromFolderLocked(const fs::path& folder) {
    MLModelConfiguration cpu;
    cpu.computeUnits = MLComputeUnits::cpuOnly;
    const auto encoderFile = ModelNames::ParakeetUnified::streamingEncoderFile(precision_, config_.contextSuffix());
    try {
        encoder_ = MLModel::load(folder / encoderFile, unifiedEncoderConfiguration(mlConfiguration_, precision_));
    } catch (...) {
        if (precision_ == UnifiedEncoderPrecision::int8)
            logger_.error("The 8-bit streaming encoder failed to load; some devices cannot build an execution plan "
                          "for it, the fp16 precision is the remedy");
        throw;
    }
    decoder_ = MLModel::load(folder / std::string(ModelNames::ParakeetUnified::decoderFile), cpu);
    jointDecision_ = MLModel::load(folder / std::string(ModelNames::ParakeetUnified::jointDecisionFile), cpu);
    tokenizer_ = std::make_shared<const Tokenizer>(folder / std::string(ModelNames::ParakeetUnified::vocab));
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(decoder_, jointDecision_, config_);
    melExtractor_.emplace(config_.melFeatures, config_.windowSamples());
}

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& baseFolder,
                                            const std::optional<MLModelConfiguration>& configuration,
                                            const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        if (configuration) mlConfiguration_ = *configuration;
    }
    const fs::path base = baseFolder ? *baseFolder : defaultUnifiedBaseFolder();
    const fs::path folder = base / Repo(Repo::parakeetUnified).folderName();
    const std::set<std::string> required{
        ModelNames::ParakeetUnified::streamingEncoderFile(precision_, config_.contextSuffix()),
        std::string(ModelNames::ParakeetUnified::decoderFile),
        std::string(ModelNames::ParakeetUnified::jointDecisionFile), std::string(ModelNames::ParakeetUnified::vocab)};
    const std::optional<std::string> variant =
        precision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
    ModelHub::loadWithRecovery<void>(Repo::parakeetUnified, base, required, variant, DownloadConfig::defaults(),
                                     progressHandler, [&] {
                                         std::lock_guard lock(mutex_);
                                         loadFromFolderLocked(folder);
                                     });
}

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             const CtcModels& ctcModels,
                                                             const std::optional<VocabularyRescorer::Config>& config) {
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig());
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<int64_t>(samples_.size());
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
}

void StreamingUnifiedAsrManager::appendAudio(const platform::audio::AudioPcmBuffer& buffer) {
    appendSamples(audioConverter_.resampleBuffer(buffer));
}

void StreamingUnifiedAsrManager::appendSamples(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), samples.begin(), samples.end());
}

void StreamingUnifiedAsrManager::deliver(const PendingCalls& calls) {
    PartialTranscriptCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = partialCallback_;
    }
    if (!callback) return;
    for (const auto& text : calls) callback(text);
}

void StreamingUnifiedAsrManager::runWindowsLocked(bool isFinal, PendingCalls& calls) {
    while (auto plan = windower_.nextWindow(samplesGlobalStart_ + static_cast<int64_t>(samples_.size()), isFinal)) {
        processWindowLocked(*plan, calls);
        trimSamplesLocked();
    }
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    PendingCalls calls;
    {
        std::unique_lock lock(mutex_);
        if (!melExtractor_ || !encoder_ || !decoder_ || !jointDecision_) throw ASRError::notInitialized();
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
        if (!tokenizer_ || !melExtractor_ || !encoder_ || !decoder_ || !jointDecision_)
            throw ASRError::notInitialized();
        try {
            runWindowsLocked(true, calls);
            maybeRescoreSegmentLocked(true, calls);
        } catch (...) {
            lock.unlock();
            deliver(calls);
            throw;
        }
        text = currentTranscriptLocked();
    }
    deliver(calls);
    return text;
}

void StreamingUnifiedAsrManager::processWindowLocked(const UnifiedStreamingWindower::Plan& plan, PendingCalls& calls) {
    if (!melExtractor_ || !encoder_) throw ASRError::notInitialized();
    const int64_t ls = plan.startSample - samplesGlobalStart_;
    const int64_t le = plan.endSample - samplesGlobalStart_;
    if (ls < 0 || le > static_cast<int64_t>(samples_.size()) || le < ls || le - ls > config_.windowSamples())
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");

    std::vector<float> window(static_cast<size_t>(config_.windowSamples()), 0.0f);
    std::copy(samples_.begin() + ls, samples_.begin() + le, window.begin());
    const auto features = melExtractor_->features(window, le - ls);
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
    const double reported = lengthValue->multiArrayValue()->get(int64_t{0});
    const int64_t frames = encoded.shape()[2];
    const int64_t valid = std::isfinite(reported) ? std::clamp<int64_t>(static_cast<int64_t>(std::min<double>(
                                                                            std::max(reported, 0.0), 1e15)),
                                                                        0, frames)
                                                  : 0;
    const int64_t from = windower_.decodedFrames - plan.startFrame;
    const int64_t to = valid - plan.rightContextFrames;
    if (from < 0 || from >= to) return;
    windower_.decodedFrames = plan.startFrame + valid - plan.rightContextFrames;
    if (!rnntDecoder_) return;
    const auto emissions = rnntDecoder_->decode(encoded, from, to, plan.startFrame);

    if (tokenizer_) {
        const double frameSeconds = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
        for (const auto& emission : emissions) {
            const auto piece = tokenizer_->piece(emission.token);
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
    if (!emissions.empty() && partialCallback_) calls.push_back(currentTranscriptLocked());
}

void StreamingUnifiedAsrManager::trimSamplesLocked() {
    const int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    if (samplesGlobalStart_ >= keepFrom) return;
    const int64_t n = keepFrom - samplesGlobalStart_;
    if (static_cast<int64_t>(samples_.size()) < n) return;
    samples_.erase(samples_.begin(), samples_.begin() + n);
    samplesGlobalStart_ = keepFrom;
}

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
        if (static_cast<int64_t>(vocabAudio_.size()) > window)
            dropVocabAudioLocked(static_cast<int64_t>(vocabAudio_.size()) - window);
        return;
    }
    const auto segmentSamples =
        static_cast<int64_t>(std::floor(static_cast<double>(config_.sampleRate) * vocabSegmentSeconds_));
    if (!force && static_cast<int64_t>(vocabAudio_.size()) < segmentSamples) return;

    size_t cut = vocabTimings_.size();
    if (!force) {
        size_t wordStart = 0;
        bool found = false;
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
        if (vocabTimings_[i].startTime < t0) continue;
        TokenTiming timing = vocabTimings_[i];
        timing.startTime -= t0;
        timing.endTime = std::max(timing.endTime - t0, 0.0);
        local.push_back(std::move(timing));
    }
    std::string newText = segmentText;
    if (local.size() == cut) {
        const auto output = vocabularyBoosting_->rescore(segmentText, local, vocabAudio_);
        if (output) newText = (!segmentText.empty() && segmentText[0] == ' ' ? " " : "") + output->text;
    }
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(cut));
    if (!vocabTimings_.empty()) {
        const auto keep = static_cast<int64_t>(std::floor((vocabTimings_.front().startTime - vocabPreRollSeconds_) *
                                                          static_cast<double>(config_.sampleRate)));
        if (vocabAudioGlobalStart_ < keep) dropVocabAudioLocked(keep - vocabAudioGlobalStart_);
    } else {
        dropVocabAudioLocked(static_cast<int64_t>(vocabAudio_.size()));
    }
    if (newText != segmentText && partialCallback_) calls.push_back(currentTranscriptLocked());
}

std::string StreamingUnifiedAsrManager::currentTranscriptLocked() const {
    if (!vocabularyBoosting_) return platform::text::trimmedSpacesAndTabs(transcriptCache_);
    std::string text = rescoredTranscript_;
    for (const auto& timing : vocabTimings_) text += timing.token;
    return platform::text::trimmedSpacesAndTabs(text);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return currentTranscriptLocked();
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() { return buildWordTimings(consumeTokenTimings()); }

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
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    try {
        resetLocked();
    } catch (...) {
    }
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    melExtractor_.reset();
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

int64_t StreamingUnifiedAsrManager::decodedFrames() const {
    std::lock_guard lock(mutex_);
    return windower_.decodedFrames;
}

int64_t StreamingUnifiedAsrManager::retainedSampleStart() const {
    std::lock_guard lock(mutex_);
    return samplesGlobalStart_;
}

StreamingUnifiedAsrManager::VocabularyProgress StreamingUnifiedAsrManager::vocabularyProgress() const {
    std::lock_guard lock(mutex_);
    return {rescoredTranscript_, vocabTimings_.size(), vocabAudioGlobalStart_, static_cast<int64_t>(vocabAudio_.size())};
}

}  // namespace sonavex
