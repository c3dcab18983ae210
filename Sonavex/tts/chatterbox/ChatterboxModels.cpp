/*
 * Loads the multilingual model set from <root>/<repo folder>. It checks that every required bundle
 * and auxiliary file exists, and downloads and fetches only when something is missing. It then
 * loads the four bundles for CPU and GPU and reads the tokenizer, tables and voice. A bundle load
 * failure propagates unchanged. An auxiliary load failure gets one delete-and-refetch retry,
 * unless the hub is offline or the error is a cancellation.
 */
#include "Sonavex/tts/chatterbox/ChatterboxModels.hpp"

#include <exception>

#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "Sonavex/hub/names/ChatterboxNames.hpp"
#include "Sonavex/hub/AuxiliaryFiles.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace Names = ModelNames::Chatterbox;

namespace {

const AppLogger& chatterboxModelsLogger() {
    static const AppLogger instance("ChatterboxModels");
    return instance;
}

fs::path defaultCacheRoot() { return TtsCacheDirectory::modelsRoot(); }

// Joins a relative asset name onto the model folder.
fs::path under(const fs::path& folder, std::string_view relative) { return folder / fs::path(std::string(relative)); }

std::shared_ptr<platform::MLModel> loadBundle(const fs::path& folder, std::string_view name) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::cpuAndGPU;
    return platform::MLModel::load(under(folder, name), configuration);
}

struct Aux {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

// Builds the tokenizer, tables and voice, checks the tables against the voice, then checks the
// tokenizer against the text embedding's row count. Any throw abandons the whole set.
Aux loadAux(const fs::path& folder) {
    auto tokenizer = std::make_shared<const ChatterboxTokenizer>(under(folder, Names::tokenizerFile));
    auto tables = std::make_shared<const ChatterboxTables>(ChatterboxTables::load(under(folder, Names::tablesFile)));
    auto voice = std::make_shared<const ChatterboxTables::Voice>(
        ChatterboxTables::loadVoice(under(folder, Names::defaultVoiceFile)));
    ChatterboxTables::validate(*tables, *voice);
    tokenizer->validate(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const std::optional<fs::path>& directory,
                                        const DownloadProgressHandler& progressHandler) {
    // Without a directory, falls back to the synthesis cache's default models root.
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const Repo repo = Repo::chatterbox;
    const fs::path folder = root / repo.folderName();

    bool complete = true;
    // The && short-circuits, so checks stop at the first missing bundle or file.
    for (const auto& name : Names::requiredModels()) complete = complete && ModelCache::isPresent(folder, name);
    for (const auto file : Names::auxFiles) complete = complete && platform::fs::exists(under(folder, file));
    if (complete) {
        chatterboxModelsLogger().info("Chatterbox assets found in cache at " + folder.string());
    } else {
        // The hub download may not bring the auxiliary files, so they are fetched separately right
        // after it.
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
        AuxiliaryFiles::ensure(repo, folder, Names::auxFiles, "chatterbox", chatterboxModelsLogger());
    }

    ChatterboxModels models;
    models.prefill = loadBundle(folder, Names::prefillFile);
    models.decode = loadBundle(folder, Names::decodeFile);
    models.flow = loadBundle(folder, Names::flowFile);
    models.vocoder = loadBundle(folder, Names::vocoderFile);
    models.repoDir = folder;

    Aux aux;
    try {
        aux = loadAux(folder);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Offline or cancelled: rethrows the original exception with no retry.
        if (ModelHub::offlineMode() || RetryPolicy::isCancellation(error)) throw;
        chatterboxModelsLogger().warning("Aux assets failed to load (" + describe(error) + "); re-fetching");
        AuxiliaryFiles::remove(folder, Names::auxFiles);
        AuxiliaryFiles::ensure(repo, folder, Names::auxFiles, "chatterbox", chatterboxModelsLogger());
        // A second failure here propagates to the caller.
        aux = loadAux(folder);
    }
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    return models;
}

}  // namespace sonavex
