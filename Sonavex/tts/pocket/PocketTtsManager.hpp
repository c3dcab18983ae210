#pragma once
// The public PocketTTS engine: one model store for one language pack, a default voice, synthesis guarded by an
// explicit initialize(), each request run with the store bound as the synthesizer's context. The manager's mutex
// covers only its own fields; loading and synthesis run outside it, so several operations run at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/pocket/PocketTtsModelStore.hpp"
#include "Sonavex/tts/pocket/PocketTtsSession.hpp"
#include "Sonavex/tts/pocket/PocketTtsStreaming.hpp"

namespace sonavex {

struct PocketTtsSynthesisOptions {
    float temperature = PocketTtsConstants::temperature;
    bool deEss = false;
    int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
};

class PocketTtsManager {
public:
    using Options = PocketTtsSynthesisOptions;

    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                              PocketTtsComputeUnits computeUnits = PocketTtsComputeUnits::defaults());

    bool isAvailable() const;
    PocketTtsLanguage language() const { return language_; }
    PocketTtsModelStore& modelStore() { return *modelStore_; }

    void initialize();
    void cleanup();
    void setDefaultVoice(std::string voice);

    std::vector<std::uint8_t> synthesize(const std::string& text, std::optional<std::string> voice = std::nullopt,
                                         const Options& options = {});
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         const Options& options = {});
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text,
                                                             std::optional<std::string> voice = std::nullopt,
                                                             const Options& options = {});
    PocketTtsFrameStream synthesizeStreaming(const std::string& text, std::optional<std::string> voice = std::nullopt,
                                             const Options& options = {});
    PocketTtsFrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                             const Options& options = {});
    PocketTtsSession makeSession(std::optional<std::string> voice = std::nullopt,
                                 float temperature = PocketTtsConstants::temperature,
                                 std::optional<uint64_t> seed = std::nullopt);
    PocketTtsSession makeSession(const PocketTtsVoiceData& voiceData, float temperature = PocketTtsConstants::temperature,
                                 std::optional<uint64_t> seed = std::nullopt);
    // Writes the WAV through a temporary file beside the output, renamed after success: a failure keeps the old file.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& output,
                          std::optional<std::string> voice = std::nullopt, const Options& options = {});

    // Voice cloning; none of these needs initialize().
    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& recording);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& recording, const std::filesystem::path& file);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

private:
    // Reads the guarded fields once: throws "PocketTTS model not initialized" when not initialised.
    std::string checkedVoice(const std::optional<std::string>& voice) const;
    PocketTtsSynthesizer::SynthesisRequest request(const Options& options) const;

    const AppLogger logger_{"PocketTtsManager"};
    const std::unique_ptr<PocketTtsModelStore> modelStore_;
    const PocketTtsLanguage language_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace sonavex
