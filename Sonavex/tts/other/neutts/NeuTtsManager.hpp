#pragma once
// The public facade of NeuTTS: text spoken in one of four speaker presets with one of seven emotions, as 24 kHz mono
// samples. Operations block and run one at a time (the manager's own mutex); the models load once.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsModels.hpp"

namespace sonavex {

class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;
        std::int64_t sampleRate = 24000;
    };

    NeuTtsManager() = default;
    NeuTtsManager(const NeuTtsManager&) = delete;
    NeuTtsManager& operator=(const NeuTtsManager&) = delete;

    void initialize(const DownloadProgressHandler& progressHandler = {});
    Audio synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                     std::int64_t topK, std::uint64_t seed);
    bool isLoaded() const;

private:
    void initializeLocked(const DownloadProgressHandler& progressHandler);

    mutable std::mutex mutex_;
    std::optional<NeuTtsModels> models_;
};

}  // namespace sonavex
