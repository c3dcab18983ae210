/*
 * Makes the Canary model folder present and hands it to loading. download() returns at once when
 * the precision's models already exist; when forced, it empties the folder under a folder lock and
 * fetches it again through the model hub. downloadAndLoad() and CanaryManager::load() both call it
 * without force and load the models from the folder it returns, and the manager also receives the
 * default prompt.
 */
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/canary/CanaryManager.hpp"
#include "Sonavex/asr/canary/CanaryModels.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

namespace fs = std::filesystem;

namespace {
const AppLogger& logger() {
    static const AppLogger instance("CanaryModels");
    return instance;
}
}  // namespace

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const DownloadProgressHandler& progressHandler) {
    const fs::path folder = modelsRootDirectory() / Repo(Repo::canary1bV2).folderName();
    // A forced download holds the folder from the removal until it is filled again.
    std::optional<ModelHub::FolderLock> lock;
    if (force) {
        lock.emplace(folder);
        try {
            platform::fs::removeAll(folder);
        } catch (const std::exception& e) {
            logger().warning(std::string("Could not remove the Canary folder before a forced download: ") + e.what());
        }
    } else if (modelsExist(folder, precision)) {
        return folder;
    }
    // The hub fills <models root>/<folder name>, which is `folder`.
    ModelHub::download(Repo::canary1bV2, modelsRootDirectory(), std::string(precision.rawValue()), {},
                       DownloadConfig::defaults(), progressHandler);
    return folder;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler) {
    return load(download(precision, false, progressHandler), precision);
}

std::shared_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    auto folder = CanaryModels::download(precision, false, progressHandler);
    return std::make_shared<CanaryManager>(CanaryModels::load(folder, precision), CanaryConfig::defaultPrompt());
}

}  // namespace sonavex
