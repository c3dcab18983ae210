/*
 * Finds model-set folders under the models root and loads or fetches their bundles, leaving
 * presence checks to ModelCache and downloads and cache clearing to ModelHub. A caller usually
 * calls download first, which returns the folder, and then loadCompiledOrPackage on that folder
 * for each base name.
 */
#include "Sonavex/hub/ModelSetFiles.hpp"

#include <system_error>

#include "Platform/system/Files.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"

namespace sonavex::ModelSetFiles {

namespace fs = std::filesystem;

fs::path modelsRoot() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

fs::path folder(Repo repo) { return modelsRoot() / repo.folderName(); }

std::shared_ptr<platform::MLModel> loadCompiledOrPackage(const fs::path& folder, std::string_view baseName,
                                                         const platform::MLModelConfiguration& configuration) {
    const std::string base(baseName);
    const fs::path compiled = folder / (base + ".mlmodelc");
    // The compiled bundle wins; a package is compiled again on every call that finds no compiled
    // bundle.
    if (platform::fs::exists(compiled)) return platform::MLModel::load(compiled, configuration);
    const fs::path package = folder / (base + ".mlpackage");
    if (platform::fs::exists(package)) {
        return platform::MLModel::load(platform::MLModel::compileModel(package), configuration);
    }
    return nullptr;
}

bool allExist(const fs::path& folder, const std::set<std::string>& names) {
    // An empty set counts as present.
    for (const std::string& name : names) {
        if (!ModelCache::isPresent(folder, name)) return false;
    }
    return true;
}

bool complete(const fs::path& folder, const std::set<std::string>& requiredFiles) {
    // Any exception from the cache check is read as incomplete, so the caller sees the set as
    // absent.
    try {
        return ModelCache::incompleteFiles(folder, requiredFiles).empty();
    } catch (...) {
        return false;
    }
}

fs::path download(Repo repo, bool force, const std::optional<std::string>& variant,
                  const DownloadProgressHandler& progressHandler,
                  const std::function<bool(const fs::path&)>& isPresent) {
    const fs::path root = modelsRoot();
    const fs::path target = root / repo.folderName();
    // With `force` the isPresent check is skipped entirely and the download always runs after the
    // cache is cleared.
    if (force) {
        ModelHub::clearCache(repo, root);
    } else if (isPresent && isPresent(target)) {
        return target;
    }
    ModelHub::download(repo, root, variant, {}, DownloadConfig::defaults(), progressHandler);
    return target;
}

}  // namespace sonavex::ModelSetFiles
