// Loading the Sortformer model through the model hub's load-or-download policy.
#include <chrono>

#include "Platform/system/Clock.hpp"
#include "Sonavex/diarization/streaming/SortformerModels.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelNames.hpp"

namespace sonavex {

// Resolves the configuration's variant file name, asks the model hub to load or download that
// single bundle with the chosen compute units, and wraps the returned model in a record whose
// input arrays are sized by the same configuration.
SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       std::optional<platform::MLComputeUnits> computeUnits,
                                                       const std::function<void(const DownloadProgress&)>& progressHandler) {
    const auto start = std::chrono::steady_clock::now();
    const auto directory = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const auto variant = config.modelVariant();
    // A configuration that maps to no variant fails before the hub is contacted.
    if (!variant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string fileName = variant->fileName(config.precision);
    // Explicit compute units win; otherwise the same memory-based rule as load applies.
    const auto units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    // The file name doubles as the variant, so the repository's required set is just that bundle.
    auto models = ModelHub::loadModels(Repo::sortformer, {fileName}, directory, units, fileName,
                                       DownloadConfig::defaults(), progressHandler);
    // The hub's result is keyed by file name; both a missing entry and a null model count as a
    // failed load.
    auto it = models.find(fileName);
    if (it == models.end() || !it->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    // The duration spans the whole hub call, including any download, and is stored as the record's
    // compilationDuration.
    const double seconds = platform::secondsSince(start);
    return SortformerModels(config, it->second, seconds);
}

}  // namespace sonavex
