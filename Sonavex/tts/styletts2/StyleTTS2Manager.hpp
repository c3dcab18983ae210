#pragma once
// The StyleTTS2 engine: English text spoken in the voice and manner of a reference recording, as 24 kHz mono
// float samples. Owns the model store, phonemizer, reference-mel extractor and synthesis chain; long phoneme strings
// are split into chunks that fit the largest token bucket. Blocking; one call at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2MelExtractor.hpp"

namespace sonavex {

class StyleTTS2ModelStore;
class StyleTTS2Phonemizer;
class StyleTTS2Synthesizer;

class StyleTTS2Manager {
public:
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all);
    ~StyleTTS2Manager();

    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all);

    bool isAvailable() const;
    void initialize();

    std::vector<float> synthesize(const std::string& text, const std::filesystem::path& referenceAudio, float alpha,
                                  float beta, uint64_t noiseSeed);
    // A phoneme string, encoded with the pad in front and not chunked.
    std::vector<float> synthesizeIpa(const std::string& ipa, const std::filesystem::path& referenceAudio, float alpha,
                                     float beta, uint64_t noiseSeed);
    // Token ids used unchanged.
    std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::filesystem::path& referenceAudio,
                                  float alpha, float beta, uint64_t noiseSeed);
    std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  int64_t referenceMelFrames, float alpha, float beta, uint64_t noiseSeed);
    StyleTTS2MelExtractor::Result referenceMel(const std::filesystem::path& referenceAudio);
    void cleanup();

private:
    StyleTTS2MelExtractor::Result loadReferenceMel(const std::filesystem::path& referenceAudio) const;
    std::vector<float> singleChunk(const std::vector<int32_t>& ids, const std::filesystem::path& referenceAudio,
                                   float alpha, float beta, uint64_t noiseSeed);

    mutable std::recursive_mutex mutex_;
    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    platform::MLComputeUnits computeUnits_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::unique_ptr<StyleTTS2Phonemizer> phonemizer_;
    std::unique_ptr<StyleTTS2MelExtractor> melExtractor_;
    std::unique_ptr<StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace sonavex
