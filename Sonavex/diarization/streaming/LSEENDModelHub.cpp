// The LS-EEND loaders that go through the model hub.
#include <string>
#include <system_error>

#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/streaming/LSEENDDiarizer.hpp"
#include "Sonavex/diarization/streaming/LSEENDModel.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"

namespace sonavex {

namespace {

const AppLogger& lseendModelHubLogger() {
    static const AppLogger instance("LS-EEND Model");
    return instance;
}

// A bundle is there when the path exists and is not an empty folder: a sub-folder download that found nothing leaves
// the empty folder behind, and taking that for the bundle would fail every later load without a new download. A
// download cut part-way leaves its record (ModelCache), which keeps the bundle absent until a download finishes.
bool bundlePresent(const std::filesystem::path& path) {
    if (!ModelCache::isPresent(path.parent_path(), path.filename().string())) return false;
    if (!platform::fs::isDirectory(path)) return true;
    std::error_code error;
    return !std::filesystem::is_empty(path, error) || error;
}

}  // namespace

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<std::filesystem::path>& cacheDirectory,
                                                              platform::MLComputeUnits computeUnits,
                                                              const DownloadProgressHandler& /*progressHandler*/) {
    const auto base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    platform::fs::createDirectories(base);
    const Repo repo = variant.repo();
    const auto repoFolder = base / repo.folderName();
    const auto& subPath = repo.subPath();
    const std::string pathInRepo = (subPath ? *subPath + "/" : std::string()) + variant.fileName(stepSize);
    const auto modelPath = repoFolder / pathInRepo;

    if (!bundlePresent(modelPath)) {
        lseendModelHubLogger().info("Downloading " + pathInRepo + " of " + repo.remotePath());
        // The sub-folder download mirrors the repository root in its target, so the target is the repository's own
        // folder: the bundle then lands exactly at modelPath.
        DownloadConfig config;
        config.timeout = 1800;
        config.stallWindow = 120;
        config.minStallBytes = 1'048'576;
        config.maxConcurrentFiles = 4;
        ModelHub::download(repo, ModelHub::Subdirectory{pathInRepo}, repoFolder, config);
    }
    if (!bundlePresent(modelPath)) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                modelPath.string() + ". " + "Expected HF path: " + pathInRepo);
    }
    return std::make_shared<LSEENDModel>(modelPath, computeUnits);
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt,
                                                      platform::MLComputeUnits::cpuOnly),
                     timelineConfig) {}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::MLComputeUnits computeUnits,
                                const DownloadProgressHandler& progressHandler) {
    // Loaded outside the lock; only the installation takes it.
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

}  // namespace sonavex
