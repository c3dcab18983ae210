/*
 * Builds the chunked diarizer's two-model bundle, either through the model hub or from two
 * explicit local bundle paths, and records how long loading took. The required-name set becomes
 * the hub request, and the hub's answer is checked for both names before the bundle is assembled.
 * When the caller omits the folder or the compute configuration, the defaults are worked out again
 * on each call.
 */
#include "Sonavex/diarization/clustering/diarizers/DiarizerModels.hpp"

#include <chrono>
#include <vector>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/DiarizationNames.hpp"

namespace sonavex {

namespace {

// Function-local static, so the logger is built on first use and shared by every later call.
const AppLogger& modelsLogger() {
    static const AppLogger logger("DiarizerModels");
    return logger;
}

}  // namespace

// Built once on first call. Because it is a std::set, callers that iterate it get the names in
// sorted order, not segmentation first.
const std::set<std::string>& DiarizerModels::requiredModelNames() {
    static const std::set<std::string> names = {std::string(ModelNames::Diarizer::segmentationFile),
                                                std::string(ModelNames::Diarizer::embeddingFile)};
    return names;
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::diarizer));
}

platform::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    // The environment is read on every call, so setting or clearing "CI" changes the compute units
    // of the next load.
    return MLModelConfigurationUtils::defaultConfiguration(
        platform::env::isSet("CI") ? platform::MLComputeUnits::cpuAndNeuralEngine : platform::MLComputeUnits::all);
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        const std::optional<platform::MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    // The clock starts before the defaults are resolved and before the hub call, so
    // compilationDuration covers any download as well as compilation.
    const auto start = std::chrono::steady_clock::now();
    const auto folder = directory ? *directory : defaultModelsDirectory();
    const auto config = configuration ? *configuration : defaultConfiguration();
    const auto& required = requiredModelNames();
    // The hub takes a vector, so the sorted set is copied into one.
    const std::vector<std::string> names(required.begin(), required.end());
    // The hub appends the repository's folder name itself.
    auto loaded = ModelHub::loadModels(Repo::diarizer, names, folder.parent_path(), config.computeUnits, std::nullopt,
                                       DownloadConfig::defaults(), progressHandler);
    // Looks up one file name in the hub's result map. A missing key or a null model becomes
    // modelDownloadFailed, so the bundle never holds a null model from this path.
    auto take = [&](std::string_view file) {
        auto it = loaded.find(std::string(file));
        if (it == loaded.end() || !it->second) throw DiarizerError::modelDownloadFailed();
        return it->second;
    };
    DiarizerModels models;
    models.segmentationModel = take(ModelNames::Diarizer::segmentationFile);
    models.embeddingModel = take(ModelNames::Diarizer::embeddingFile);
    models.compilationDuration = platform::secondsSince(start);
    modelsLogger().info("Diarizer models ready in " + platform::text::formatFixed(models.compilationDuration, 2) + "s");
    return models;
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<platform::MLModelConfiguration>& configuration) {
    const auto config = configuration ? *configuration : defaultConfiguration();
    // Here the clock starts after the configuration is chosen, so only the two model loads are
    // timed. The segmentation bundle is loaded first, so its error surfaces before the embedding
    // bundle is touched.
    const auto start = std::chrono::steady_clock::now();
    DiarizerModels models;
    models.segmentationModel = platform::MLModel::load(localSegmentationModel, config);
    models.embeddingModel = platform::MLModel::load(localEmbeddingModel, config);
    models.compilationDuration = platform::secondsSince(start);
    return models;
}

}  // namespace sonavex
