// The offline Sortformer loaders that go through the model hub's load-or-download policy.
#include <chrono>

#include "Platform/system/Clock.hpp"
#include "Sonavex/diarization/streaming/OfflineSortformer.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"

namespace sonavex {

// Loads the one offline bundle for the config's precision and records how long the whole load
// took.
OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    platform::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    const auto start = std::chrono::steady_clock::now();
    // Without a cache directory the default models directory is used.
    const auto directory = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const auto fileName = ModelNames::Sortformer::offlineBundle(config.precision);
    // The file name is passed both as the only requested model and as the entry the hub reports
    // progress and loading for.
    const auto models = ModelHub::loadModels(Repo::sortformer, {fileName}, directory, computeUnits, fileName,
                                             DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(fileName);
    // An absent entry and an empty model are both treated as a failed load.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    }
    // Timing starts before the hub call, so the duration includes any download as well as
    // compilation.
    const double duration = platform::secondsSince(start);
    return OfflineSortformerModels(config, found->second, duration);
}

// Always uses the default models directory, because no cache directory is passed.
void OfflineSortformerDiarizer::initializeFromHuggingFace(platform::MLComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler) {
    // Loaded outside the lock; only the installation takes it.
    initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler));
}

}  // namespace sonavex
