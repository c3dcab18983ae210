/*
 * Finds the NeuTTS folder under the models root and checks the cache for every speaker reference,
 * the tokenizer and each required model. If any file is missing, it downloads the repository from
 * the hub, creates the samples folder and fetches the references. It then loads the prefill,
 * decode and codec bundles, each with its own fixed compute units, and parses the tokenizer file.
 */
#include "Sonavex/tts/other/neutts/NeuTtsModels.hpp"

#include <string>
#include <vector>

#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/OtherTtsNames.hpp"
#include "Sonavex/hub/AuxiliaryFiles.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsConstants.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace Names = ModelNames::NeuTts;

namespace {

const AppLogger& neuTtsModelsLogger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

// The bundle path is the folder joined with the file name, loaded with the requested compute
// units.
std::shared_ptr<platform::MLModel> loadBundle(const fs::path& folder, std::string_view name,
                                              platform::MLComputeUnits units) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return platform::MLModel::load(folder / std::string(name), configuration);
}

// The reference files' relative paths, one per preset, in preset order.
const std::vector<std::string_view>& referencePaths() {
    // The strings live in a static vector built once, so the views below stay valid for the
    // program's lifetime.
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> p;
        for (const auto preset : NeuTtsConstants::speakers) p.push_back("samples/" + std::string(preset) + ".json");
        return p;
    }();
    // Must follow paths: the views point into those static strings.
    static const std::vector<std::string_view> views(paths.begin(), paths.end());
    return views;
}

}  // namespace

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    const fs::path root = TtsCacheDirectory::modelsRoot(directory);
    const Repo repo = Repo::neuTts;
    const fs::path folder = root / repo.folderName();

    bool complete = true;
    // The && chain stops probing the cache after the first missing file.
    for (const auto path : referencePaths()) complete = complete && ModelCache::isPresent(folder, std::string(path));
    complete = complete && ModelCache::isPresent(folder, std::string(Names::tokenizerFile));
    for (const auto& name : Names::requiredModels()) complete = complete && ModelCache::isPresent(folder, name);
    if (complete) {
        neuTtsModelsLogger().info("NeuTTS-2E assets found in cache at " + folder.string());
    } else {
        // Missing files trigger a download of the whole repository with default settings, not only
        // of the absent ones.
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
        // The samples folder must exist before the references are written into it.
        platform::fs::createDirectories(folder / "samples");
        AuxiliaryFiles::ensure(repo, folder, referencePaths(), "neutts", neuTtsModelsLogger());
    }

    NeuTtsModels models;
    models.prefill = loadBundle(folder, Names::prefillFile, platform::MLComputeUnits::all);
    models.decode = loadBundle(folder, Names::decodeFile, platform::MLComputeUnits::cpuAndGPU);
    models.codec = loadBundle(folder, Names::codecFile, platform::MLComputeUnits::cpuAndNeuralEngine);
    // Parsing errors from the tokenizer file propagate out of load, leaving no partial model set.
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(folder / std::string(Names::tokenizerFile));
    models.repoDir = folder;
    return models;
}

}  // namespace sonavex
