#pragma once
// The Warble engine: English text or an IPA phoneme string → 24 kHz mono audio, chunked at 240 characters and joined
// with pauses that follow each chunk's final punctuation. Borrows the StyleTTS2 English front end. Blocking; one call
// at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/styletts2/WarbleConstants.hpp"

namespace sonavex {

class StyleTTS2Phonemizer;
class WarbleModelStore;
class WarbleSynthesizer;

class WarbleManager {
public:
    static constexpr int sampleRate = WarbleConstants::sampleRate;

    WarbleManager(WarbleVariant variant, std::optional<std::filesystem::path> directory,
                  platform::MLComputeUnits computeUnits, float noiseScale = WarbleConstants::defaultNoiseScale,
                  float speed = WarbleConstants::defaultSpeed);
    ~WarbleManager();

    static std::unique_ptr<WarbleManager> downloadAndCreate(WarbleVariant variant,
                                                            std::optional<std::filesystem::path> directory,
                                                            platform::MLComputeUnits computeUnits);

    bool isAvailable() const;
    void initialize();
    std::vector<float> synthesize(const std::string& text, uint64_t noiseSeed);
    std::vector<float> synthesizeIpa(const std::string& ipa, uint64_t noiseSeed);
    void cleanup();

    // Silence after a chunk, by its last non-blank character.
    static int64_t pauseSamples(const std::string& chunk);

private:
    mutable std::recursive_mutex mutex_;
    AppLogger logger_;
    WarbleVariant variant_;
    std::optional<std::filesystem::path> directory_;
    platform::MLComputeUnits computeUnits_;
    float noiseScale_;
    float speed_;
    std::shared_ptr<WarbleModelStore> store_;
    std::unique_ptr<WarbleSynthesizer> synthesizer_;
    std::unique_ptr<StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace sonavex
