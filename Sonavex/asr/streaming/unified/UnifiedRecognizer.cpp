/*
 * Implements the half that the unified recognizers share: construction with a validated
 * configuration, loading from a folder or through the model hub, and teardown. Every access to the
 * shared state goes through mutex_, and loadFromFolderLocked expects its caller to hold it. The
 * subclass supplies the encoder file, front-end window, download variant and stream reset through
 * the pure virtual hooks.
 */
#include "Sonavex/asr/streaming/unified/UnifiedRecognizer.hpp"

#include "Sonavex/asr/streaming/unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLModelConfiguration;

UnifiedRecognizer::UnifiedRecognizer(std::optional<MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision precision, const std::string& loggerCategory,
                                     std::string form)
    : logger_(loggerCategory),
      config_(config),
      precision_(precision),
      mlConfiguration_(configuration ? *configuration : defaultUnifiedModelConfiguration()),
      form_(std::move(form)) {
    // A bad configuration fails the construction here rather than the first window that has to be
    // planned.
    config_.validate();
}

MLModelConfiguration UnifiedRecognizer::mlConfiguration() const {
    // Returned by value under the lock, so a later setMlConfiguration cannot change the caller's
    // copy.
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

void UnifiedRecognizer::setMlConfiguration(MLModelConfiguration configuration) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = configuration;
}

void UnifiedRecognizer::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    loadFromFolderLocked(folder);
}

void UnifiedRecognizer::loadFromFolderLocked(const fs::path& folder) {
    // The caller holds mutex_. The encoder configuration is derived from mlConfiguration_ and the
    // precision at this moment, so setMlConfiguration takes effect only at the next load.
    models_.load(folder, encoderFile(), unifiedEncoderConfiguration(mlConfiguration_, precision_), precision_, config_,
                 melWindowSamples(), logger_, form_);
}

void UnifiedRecognizer::loadModels(const std::optional<fs::path>& baseFolder,
                                   const std::optional<MLModelConfiguration>& configuration,
                                   const DownloadProgressHandler& progressHandler) {
    {
        // The new configuration is stored under the lock, and the lock is released before the hub
        // is called, so it is not held during the download.
        std::lock_guard lock(mutex_);
        if (configuration) mlConfiguration_ = *configuration;
    }
    const fs::path base = baseFolder ? *baseFolder : defaultUnifiedBaseFolder();
    const fs::path folder = base / Repo(Repo::parakeetUnified).folderName();
    // The hub must find these four files below folder; only the encoder's name depends on the
    // form.
    const std::set<std::string> required{encoderFile(), std::string(ModelNames::ParakeetUnified::decoderFile),
                                         std::string(ModelNames::ParakeetUnified::jointDecisionFile),
                                         std::string(ModelNames::ParakeetUnified::vocab)};
    // The closure takes mutex_ itself because no lock is held at this point.
    ModelHub::loadWithRecovery<void>(Repo::parakeetUnified, base, required, downloadVariant(),
                                     DownloadConfig::defaults(), progressHandler, [&] {
                                         std::lock_guard lock(mutex_);
                                         loadFromFolderLocked(folder);
                                     });
}

// Uses the default base folder, the current runtime configuration and no progress handler.
void UnifiedRecognizer::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

std::shared_ptr<const VocabularyBoostingSession> UnifiedRecognizer::makeBoostingSession(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    const std::optional<VocabularyRescorer::Config>& config) {
    return std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig());
}

void UnifiedRecognizer::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    // resetLocked is the subclass's hook and may throw. The error is swallowed so that cleanup,
    // being noexcept, still releases the models while holding the lock.
    try {
        resetLocked();
    } catch (...) {
    }
    models_.release();
}

void UnifiedRecognizer::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

}  // namespace sonavex
