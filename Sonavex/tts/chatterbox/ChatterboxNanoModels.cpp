/*
 * Loads the Nano model set for one output capacity from <root>/<repo folder>. The capacity decides
 * which bundles must be present, which hub variant is downloaded, and which flow and vocoder
 * bundles are loaded. The tokenizer, tables and voice are read afterwards and checked by validate.
 * A failure there gets one delete-and-refetch retry, unless the hub is offline or the error is a
 * cancellation.
 */
#include "Sonavex/tts/chatterbox/ChatterboxNanoModels.hpp"

#include <exception>

#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"
#include "Sonavex/hub/names/ChatterboxNames.hpp"
#include "Sonavex/hub/AuxiliaryFiles.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoConstants.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace NanoNames = ModelNames::ChatterboxNano;
namespace NanoC = ChatterboxNanoConstants;

namespace {

const AppLogger& chatterboxNanoModelsLogger() {
    static const AppLogger instance("ChatterboxNanoModels");
    return instance;
}

fs::path nanoUnder(const fs::path& folder, std::string_view relative) { return folder / fs::path(std::string(relative)); }

std::shared_ptr<platform::MLModel> loadNanoBundle(const fs::path& folder, std::string_view name) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::cpuAndGPU;
    return platform::MLModel::load(nanoUnder(folder, name), configuration);
}

struct NanoAux {
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

// The tokenizer is built from three files: vocabulary, merges and added tokens. Any failure among
// the loads and checks rejects the whole set.
NanoAux loadNanoAux(const fs::path& folder) {
    auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
        nanoUnder(folder, NanoNames::vocabFile), nanoUnder(folder, NanoNames::mergesFile), nanoUnder(folder, NanoNames::addedTokensFile));
    auto tables = std::make_shared<const ChatterboxTables::Nano>(
        ChatterboxTables::Nano::load(nanoUnder(folder, NanoNames::tablesFile)));
    auto voice = std::make_shared<const ChatterboxTables::Voice>(
        ChatterboxTables::loadVoice(nanoUnder(folder, NanoNames::defaultVoiceFile)));
    ChatterboxNanoModels::validate(*tables, *voice);
    tokenizer->validate(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

}  // namespace

// The tables must be hiddenSize wide, with at least the text and output vocabulary rows. The voice
// needs a hiddenSize-wide cond embedding and 80-column features with at most 1000 rows. It also
// needs exactly two feature rows per prompt token and a 192-value embedding. For example, 150
// prompt tokens require exactly 300 feature rows.
void ChatterboxNanoModels::validate(const ChatterboxTables::Nano& tables, const ChatterboxTables::Voice& voice) {
    const bool tablesFit = tables.textEmb.cols == NanoC::hiddenSize && tables.textEmb.rows >= NanoC::textVocabSize &&
                           tables.speechEmb.cols == NanoC::hiddenSize && tables.speechEmb.rows >= NanoC::outputVocabSize;
    if (!tablesFit) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    // 80 and 192 are the channel count and embedding width the flow stage fills. The 1000-row cap
    // matches melFrameBucket.
    const bool voiceFits = voice.condEmb.cols == NanoC::hiddenSize && voice.promptFeat.cols == 80 &&
                           voice.promptFeat.rows <= 1000 &&
                           voice.promptFeat.rows == 2 * static_cast<int64_t>(voice.promptTokens.size()) &&
                           voice.embedding.size() == 192;
    if (!voiceFits) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

ChatterboxNanoModels ChatterboxNanoModels::load(const std::optional<fs::path>& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler) {
    // Passes the optional directory on, letting modelsRoot choose the default when it is empty.
    const fs::path root = TtsCacheDirectory::modelsRoot(directory);
    const Repo repo = Repo::chatterboxNano;
    const fs::path folder = root / repo.folderName();

    bool complete = true;
    // The set of required bundles depends on the capacity.
    for (const auto& name : NanoNames::requiredModels(capacity)) complete = complete && ModelCache::isPresent(folder, name);
    for (const auto file : NanoNames::auxFiles) complete = complete && platform::fs::exists(nanoUnder(folder, file));
    if (complete) {
        chatterboxNanoModelsLogger().info("Chatterbox Nano assets found in cache at " + folder.string());
    } else {
        // Extended requests the "extended" download variant; standard requests none.
        const std::optional<std::string> variant =
            capacity == ChatterboxNanoOutputCapacity::extended ? std::optional<std::string>("extended") : std::nullopt;
        ModelHub::download(repo, root, variant, {}, DownloadConfig::defaults(), progressHandler);
        AuxiliaryFiles::ensure(repo, folder, NanoNames::auxFiles, "chatterbox-nano", chatterboxNanoModelsLogger());
    }

    ChatterboxNanoModels models;
    models.prefill = loadNanoBundle(folder, NanoNames::prefillFile);
    models.decode = loadNanoBundle(folder, NanoNames::decodeFile);
    // The flow and vocoder names come from the capacity, while prefill and decode use fixed names.
    models.flow = loadNanoBundle(folder, capacity.flowBundle());
    models.vocoder = loadNanoBundle(folder, capacity.vocoderBundle());
    models.capacity = capacity;
    models.repoDir = folder;

    NanoAux aux;
    try {
        aux = loadNanoAux(folder);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Offline or cancelled: rethrows unchanged with no retry.
        if (ModelHub::offlineMode() || RetryPolicy::isCancellation(error)) throw;
        chatterboxNanoModelsLogger().warning("Aux assets failed to load (" + describe(error) + "); re-fetching");
        AuxiliaryFiles::remove(folder, NanoNames::auxFiles);
        AuxiliaryFiles::ensure(repo, folder, NanoNames::auxFiles, "chatterbox-nano", chatterboxNanoModelsLogger());
        // A second failure propagates to the caller.
        aux = loadNanoAux(folder);
    }
    models.tokenizer = std::move(aux.tokenizer);
    models.tables = std::move(aux.tables);
    models.voice = std::move(aux.voice);
    return models;
}

}  // namespace sonavex
