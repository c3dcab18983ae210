/*
 * Loads the 4-bit Canary set and transcribes one window in one named language. `load` looks for
 * the set under the models root, loads it, and when allowed downloads it (after
 * `verifyDownloadStorage` checks room) and loads again. The constructor builds the language-token
 * table once from the tokenizer's vocabulary; `prompt` uses it to set the toolkit's transcription
 * prompt, and `transcribe` runs a new `CanaryManager` with that prompt for each call. The default
 * free-space query lives in one process-wide slot behind a mutex.
 */
#include "CorvaneRecorder/speech/FrontierSpeech.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include <sys/statvfs.h>

#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/canary/CanaryManager.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/CanaryNames.hpp"

namespace corvane {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

namespace {

// The precision the download asks for; `modelsExist` and `loadSet` look for the int4 set, so the
// two go together.
constexpr const char* kPrecision = "int4";

// The bundle is "<name>.mlmodelc" in the set's folder; only the compute units are configured.
std::shared_ptr<platform::MLModel> loadBundle(const fs::path& directory, std::string_view name, MLComputeUnits units) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return platform::MLModel::load(directory / (std::string(name) + ".mlmodelc"), configuration);
}

sonavex::CanaryModels loadSet(const fs::path& directory) {
    // Only this exact value switches to the toolkit's own loading; any other value uses the
    // explicit placement below.
    if (platform::env::get("CORVANE_CANARY_COMPUTE") == "neural-engine")
        return sonavex::CanaryModels::load(directory, sonavex::CanaryPrecision::int4);
    // The 4-bit models stay off the Neural Engine unless asked for.
    namespace names = sonavex::ModelNames::Canary;
    sonavex::CanaryModels models;
    models.preprocessor = loadBundle(directory, names::preprocessor, MLComputeUnits::cpuOnly);
    models.encoder = loadBundle(directory, names::encoderInt4, MLComputeUnits::cpuAndGPU);
    models.decoder = loadBundle(directory, names::decoderInt4, MLComputeUnits::cpuAndGPU);
    models.projection = loadBundle(directory, names::projection, MLComputeUnits::cpuAndGPU);
    // The tokenizer comes from the vocabulary file in the same folder; the constructor reads the
    // language tokens from it.
    models.tokenizer = std::make_shared<const sonavex::Tokenizer>(directory / std::string(names::vocabularyFile));
    return models;
}

void downloadSet(const fs::path& root, const FrontierSpeech::FreeSpaceQuery& freeSpace,
                 const sonavex::DownloadProgressHandler& progressHandler) {
    // Runs before any download starts, and creates the root folder if needed.
    FrontierSpeech::verifyDownloadStorage(root, freeSpace);
    sonavex::ModelHub::download(sonavex::Repo::canary1bV2, root, std::string(kPrecision), {},
                                sonavex::DownloadConfig::defaults(), progressHandler);
}

}  // namespace

std::map<std::string, std::int32_t> FrontierSpeech::languageTokenTable(
    const std::map<std::int64_t, std::string>& vocabulary) {
    std::map<std::string, std::int32_t> table;
    for (const auto& [id, piece] : vocabulary) {  // ascending ids: the lowest id of a repeated code wins
        // Keeps only pieces of the form "<|…|>" with at least four bytes; "<|en|>" gives the code
        // "en".
        if (piece.size() < 4 || piece.compare(0, 2, "<|") != 0 || piece.compare(piece.size() - 2, 2, "|>") != 0)
            continue;
        const std::string code = piece.substr(2, piece.size() - 4);
        const auto characters = platform::text::graphemes(code);
        // Counts grapheme clusters rather than bytes, so "<|pnc|>" is skipped while a code of two
        // non-ASCII letters would qualify.
        if (characters.size() != 2) continue;
        bool letters = true;
        for (const auto& character : characters) {
            const auto scalars = platform::text::scalars(character);
            letters = letters && !scalars.empty() && platform::text::isLetter(scalars.front());
        }
        // Ids outside the 32-bit range are dropped, since the prompt holds 32-bit ids.
        if (!letters || id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
            continue;
        table.emplace(code, static_cast<std::int32_t>(id));
    }
    return table;
}

// A set without a tokenizer gets an empty table, so `prompt` and `transcribe` return none for
// every language.
FrontierSpeech::FrontierSpeech(sonavex::CanaryModels models)
    : models_(std::move(models)),
      languageTokens_(models_.tokenizer ? languageTokenTable(models_.tokenizer->vocabulary())
                                        : std::map<std::string, std::int32_t>{}) {}

FrontierSpeech::FrontierSpeech(const fs::path& directory) : FrontierSpeech(loadSet(directory)) {}

std::shared_ptr<FrontierSpeech> FrontierSpeech::load(const fs::path& root, bool download,
                                                     const FreeSpaceQuery& freeSpace,
                                                     const sonavex::DownloadProgressHandler& progressHandler) {
    // Every system this runs on is new enough for the Frontier mode.
    const fs::path directory = root / sonavex::Repo(sonavex::Repo::canary1bV2).folderName();
    if (sonavex::CanaryModels::modelsExist(directory, sonavex::CanaryPrecision::int4)) {
        try {
            return std::make_shared<FrontierSpeech>(directory);
        } catch (...) {
            // Without permission to download, the load error passes through unchanged.
            if (!download) throw;
        }
        // A damaged set: fetch it again and load once more; the first error is dropped.
        downloadSet(root, freeSpace, progressHandler);
        return std::make_shared<FrontierSpeech>(directory);
    }
    if (!download) throw CorvaneError::unavailable("The Canary models are not installed");
    downloadSet(root, freeSpace, progressHandler);
    return std::make_shared<FrontierSpeech>(directory);
}

void FrontierSpeech::verifyDownloadStorage(const fs::path& folder, const FreeSpaceQuery& freeSpace) {
    platform::fs::createDirectories(folder);
    const auto free = freeSpace(folder);
    // A file system that gives no figure is treated as lacking room; 5368709120 is 5 × 1024³
    // bytes.
    if (!free || *free < requiredFreeBytes)
        throw CorvaneError::unavailable("Less than 5 GiB free for the Canary download");
}

std::optional<std::uint64_t> FrontierSpeech::fileSystemFreeSpace(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "statvfs " + folder.string());
    // Example: 1,000,000 available blocks × 4096 bytes is 4,096,000,000 bytes, under 5 GiB, so
    // `verifyDownloadStorage` throws.
    if (info.f_frsize == 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

namespace {
std::mutex defaultFreeSpaceMutex;
// A function-local static, so it is initialised on first use; every read and write goes through
// `defaultFreeSpaceMutex`.
FrontierSpeech::FreeSpaceQuery& defaultFreeSpaceSlot() {
    static FrontierSpeech::FreeSpaceQuery query = FrontierSpeech::fileSystemFreeSpace;
    return query;
}
}  // namespace

// Returns a copy, so a caller keeps the query it got even if the slot is replaced later.
FrontierSpeech::FreeSpaceQuery FrontierSpeech::defaultFreeSpace() {
    std::lock_guard guard(defaultFreeSpaceMutex);
    return defaultFreeSpaceSlot();
}

void FrontierSpeech::replaceDefaultFreeSpace(FreeSpaceQuery query) {
    std::lock_guard guard(defaultFreeSpaceMutex);
    // An empty query restores `fileSystemFreeSpace`, so the slot never holds an empty function.
    defaultFreeSpaceSlot() = query ? std::move(query) : FreeSpaceQuery(fileSystemFreeSpace);
}

std::optional<std::vector<std::int32_t>> FrontierSpeech::prompt(std::string_view language) const {
    const auto it = languageTokens_.find(std::string(language));
    if (it == languageTokens_.end()) return std::nullopt;
    // Starts from the toolkit's English transcription prompt; for "de" both language slots become
    // the id of "<|de|>".
    std::vector<std::int32_t> ids(sonavex::CanaryConfig::promptEnTranscribePnc.begin(),
                                  sonavex::CanaryConfig::promptEnTranscribePnc.end());
    ids[4] = it->second;  // source language
    ids[5] = it->second;  // target language: the same, so Canary transcribes
    return ids;
}

std::optional<std::string> FrontierSpeech::transcribe(std::span<const float> samples, std::string_view language) const {
    auto ids = prompt(language);
    if (!ids) return std::nullopt;
    // A new manager is built for each call, so no decoder state carries from one window to the
    // next.
    sonavex::CanaryManager manager(models_, std::move(*ids));
    return manager.transcribe(samples);
}

}  // namespace corvane
