#pragma once
// The public facade of the multilingual Chatterbox engine: text in one of 18 languages, spoken with the built-in
// voice, as mono float samples at 24 kHz. Operations block and run one at a time (the manager's own mutex); the
// models are loaded once, by initialize() or by the first synthesis, and kept for the manager's life.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxModels.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxSynthesizer.hpp"

namespace sonavex {

class ChatterboxManager {
public:
    struct Audio {
        std::vector<float> samples;
        int sampleRate = ChatterboxConstants::sampleRate;
    };

    ChatterboxManager() = default;
    ChatterboxManager(const ChatterboxManager&) = delete;
    ChatterboxManager& operator=(const ChatterboxManager&) = delete;

    // Downloads what is missing and loads the model set, once; a failed load leaves the manager unloaded.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    // Loads first when needed (without progress). `language` is a code in any letter case; the same seed, text and
    // options give the same samples.
    Audio synthesize(std::string_view text, std::string_view language, std::uint64_t seed,
                     const ChatterboxSamplingOptions& options = {});

    bool isLoaded() const;

private:
    void initializeLocked(const DownloadProgressHandler& progressHandler);

    mutable std::mutex mutex_;
    std::optional<ChatterboxModels> models_;
};

}  // namespace sonavex
