#pragma once
// The Supertonic-3 engine's public facade: multilingual speech at 44.1 kHz in a voice style. Text is chunked,
// each chunk synthesized by the model chain, and the chunks joined with silence.
//
// Blocking and thread-safe: the mutex guards the fields only; syntheses run outside it on the synthesizer they
// found at their start, and initialisation is serialised by a mutex of its own.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Constants.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Synthesizer.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Types.hpp"

namespace sonavex {

class Supertonic3ModelStore;

class Supertonic3Manager {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0;
    };

    // `rng`: the latent sampler's uniform source (tests); absent: fresh system-seeded noise on every call.
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultVariant(),
                                Supertonic3UniformSource rng = {});

    static std::shared_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultVariant());

    bool isAvailable() const;
    void initialize();
    Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                      int totalSteps = Supertonic3Constants::defaultTotalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration);
    void cleanup();

private:
    const std::optional<std::filesystem::path> directory_;
    const platform::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    const Supertonic3UniformSource rng_;

    mutable std::mutex mutex_;
    std::mutex initializeMutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonavex
