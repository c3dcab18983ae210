#pragma once
// What the offline and the streaming recognizer of the unified model family share: the configuration they were made
// with, their models (loaded from one folder, or downloaded first), the runtime configuration, the partial callback
// and the engine's lock that guards all of it. Each form says which encoder it loads, the window its front end
// takes, the download variant it needs and how it resets its own stream.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/streaming/StreamingAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedModels.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/vocabulary/VocabularyBoostingSession.hpp"

namespace sonavex {

class UnifiedRecognizer : public StreamingAsrManager {
public:
    // Loads this form's encoder, the decoder, joint and vocabulary from `folder`.
    void loadModels(const std::filesystem::path& folder);
    // Downloads what is missing below `baseFolder` (default defaultUnifiedBaseFolder()) and loads it.
    void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                    const std::optional<platform::MLModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler);
    void loadModels() override;
    // Resets the stream and releases the models.
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return precision_; }
    platform::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(platform::MLModelConfiguration configuration);

protected:
    // Throws ASRError::processingFailed naming the field of an unusable configuration. `form` names the recognizer
    // in its logs ("offline", "streaming").
    UnifiedRecognizer(std::optional<platform::MLModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision precision, const std::string& loggerCategory, std::string form);

    virtual std::string encoderFile() const = 0;
    virtual int64_t melWindowSamples() const = 0;
    virtual std::optional<std::string> downloadVariant() const = 0;
    virtual void resetLocked() = 0;
    // A boosting session for `vocabulary`, with the inverse-text-normalisation defaults when no config is given.
    static std::shared_ptr<const VocabularyBoostingSession> makeBoostingSession(
        const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
        const std::optional<VocabularyRescorer::Config>& config);

    AppLogger logger_;
    mutable std::mutex mutex_;
    UnifiedModels models_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision precision_;
    PartialTranscriptCallback partialCallback_;
    platform::MLModelConfiguration mlConfiguration_;

private:
    void loadFromFolderLocked(const std::filesystem::path& folder);
    const std::string form_;
};

}  // namespace sonavex
