#pragma once
// The public facade of Chatterbox Nano: text spoken with the built-in voice as 24 kHz mono samples, for one output
// capacity chosen at construction. Operations block and run one at a time (the manager's own mutex); the models load
// once, by initialize() or by the first synthesis.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoConstants.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoModels.hpp"

namespace sonavex {

// The caller's sampling values; the defaults are the engine's constants.
struct ChatterboxNanoSamplingOptions {
    float temperature = ChatterboxNanoConstants::temperature;
    std::int64_t topK = ChatterboxNanoConstants::topK;
    float topP = ChatterboxNanoConstants::topP;
    float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty;
};

class ChatterboxNanoManager {
public:
    struct Audio {
        std::vector<float> samples;
        std::int64_t sampleRate = ChatterboxNanoConstants::sampleRate;
    };

    using SamplingOptions = ChatterboxNanoSamplingOptions;

    explicit ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity = ChatterboxNanoOutputCapacity::standard)
        : outputCapacity_(outputCapacity) {}
    ChatterboxNanoManager(const ChatterboxNanoManager&) = delete;
    ChatterboxNanoManager& operator=(const ChatterboxNanoManager&) = delete;

    void initialize(const DownloadProgressHandler& progressHandler = {});
    Audio synthesize(std::string_view text, std::uint64_t seed, const SamplingOptions& options = {});

    ChatterboxNanoOutputCapacity outputCapacity() const { return outputCapacity_; }
    bool isLoaded() const;

private:
    void initializeLocked(const DownloadProgressHandler& progressHandler);

    mutable std::mutex mutex_;
    std::optional<ChatterboxNanoModels> models_;
    const ChatterboxNanoOutputCapacity outputCapacity_;
};

}  // namespace sonavex
