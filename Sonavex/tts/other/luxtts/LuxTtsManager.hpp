#pragma once
// The LuxTTS engine's public facade: English speech in the voice of a short prompt recording with its transcript.
// Text and transcript go through the LuxTTS front end and tokenizer, the prompt is converted to 24 kHz mono, and the
// flow-matching chain returns 48 kHz mono audio.
//
// Blocking and thread-safe. The mutex guards the fields only: syntheses run outside it, so several may be in
// flight, and `cleanup()` during one lets it finish with the models it already holds (or fail with
// notInitialized at its next model fetch). Initialisation holds it, so overlapping initialisations load once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsSynthesizer.hpp"

namespace sonavex::luxtts {

class LuxTtsModelStore;

class LuxTtsManager {
public:
    // `variant`: "gpu" or "ane"; absent: ModelNames::LuxTts::defaultVariant() (SONAVEX_LUXTTS_VARIANT) now.
    // `directory`: the models root; absent: <synthesis cache>/Models. Loads nothing.
    explicit LuxTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                           std::optional<std::string> variant = std::nullopt,
                           std::optional<platform::MLComputeUnits> computeUnitsOverride = std::nullopt);

    static std::shared_ptr<LuxTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        std::optional<std::string> variant = std::nullopt,
        std::optional<platform::MLComputeUnits> computeUnitsOverride = std::nullopt);

    bool isAvailable() const;
    const std::string& variant() const { return variant_; }

    // Downloads what is missing and loads the models; returns at once when already initialised. A failure leaves
    // the manager as it was.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    LuxTtsSynthesisResult synthesize(const std::string& text, const std::filesystem::path& promptAudio,
                                     const std::string& promptText, float speed, uint64_t seed);
    // The phoneme form (no G2P): phoneme strings of the text and of the prompt's transcript.
    LuxTtsSynthesisResult synthesizePhonemes(const std::string& phonemes, const std::filesystem::path& promptAudio,
                                             const std::string& promptPhonemes, float speed, uint64_t seed);
    LuxTtsSynthesisResult synthesize(const std::vector<int64_t>& tokenIds, const std::filesystem::path& promptAudio,
                                     const std::vector<int64_t>& promptTokenIds, float speed, uint64_t seed);

    // The engine's G2P, loaded from the packaged resources on first need and kept for the manager's life (also
    // across cleanup). Usable before initialize.
    std::shared_ptr<const LuxTtsG2p> englishG2p();

    // Releases the models; the G2P stays.
    void cleanup();

private:
    std::shared_ptr<LuxTtsModelStore> currentStore() const;
    std::vector<float> loadPrompt(const std::filesystem::path& promptAudio) const;
    LuxTtsSynthesisResult fromPhonemes(const std::shared_ptr<LuxTtsModelStore>& store, const std::string& phonemes,
                                       const std::filesystem::path& promptAudio, const std::string& promptPhonemes,
                                       float speed, uint64_t seed);
    LuxTtsSynthesisResult fromTokenIds(const std::vector<int64_t>& tokenIds, const std::filesystem::path& promptAudio,
                                       const std::vector<int64_t>& promptTokenIds, float speed, uint64_t seed);

    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<platform::MLComputeUnits> computeUnitsOverride_;

    mutable std::mutex mutex_;        // guards the three fields below
    std::mutex initializeMutex_;      // one initialisation at a time
    std::mutex g2pMutex_;             // one G2P load at a time
    std::shared_ptr<LuxTtsModelStore> store_;
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace sonavex::luxtts
