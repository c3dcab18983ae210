/*
 * Makes the LuxTTS model files present on disk and loads them on demand for one engine instance.
 * ensureModels() checks the cache for every required file of the variant and downloads the
 * repository only when one is missing. loadIfNeeded() runs that check and then loads the text
 * encoder, flow decoder and tokenizer. The folder it found is remembered, so vocoder() can later
 * load bucket models lazily from it. A single mutex serialises all of these calls; models are
 * handed out as shared pointers that outlive unload().
 */
#include "Sonavex/tts/other/luxtts/LuxTtsModelStore.hpp"

#include <chrono>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/OtherTtsNames.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"

namespace sonavex::luxtts {

namespace fs = std::filesystem;
namespace names = ModelNames::LuxTts;

namespace {
const AppLogger& storeLogger() {
    static const AppLogger log("LuxTtsModelStore");
    return log;
}
const AppLogger& downloaderLogger() {
    static const AppLogger log("LuxTtsResourceDownloader");
    return log;
}
}  // namespace

// The cache layer decides the location and creates the folder when it is missing; this only
// forwards the optional override.
fs::path LuxTtsResourceDownloader::modelsRoot(const std::optional<fs::path>& directory) {
    return TtsCacheDirectory::modelsRoot(directory);
}

fs::path LuxTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory, const std::string& variant,
                                                const DownloadProgressHandler& progressHandler) {
    // Refuses a variant that would leave the repository folder before anything is created.
    const auto required = names::requiredFiles(variant);
    const fs::path root = modelsRoot(directory);
    const fs::path folder = root / Repo(Repo::luxtts).folderName();
    // Stops at the first missing file; one gap is enough to fetch the whole variant again.
    bool complete = true;
    for (const auto& file : required) {
        if (!ModelCache::isPresent(folder, file)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        downloaderLogger().info("LuxTTS assets found in cache at " + folder.string());
        return folder;
    }
    downloaderLogger().info("Downloading LuxTTS model assets (" + variant + "/) from the model hub…");
    try {
        // Everything the hub call throws, of any type, is rethrown as a single downloadFailed
        // carrying its description. The folder is returned without checking the files a second
        // time.
        ModelHub::download(Repo::luxtts, root, variant, {}, DownloadConfig::defaults(), progressHandler);
    } catch (...) {
        throw LuxTtsError::downloadFailed(platform::describe(std::current_exception()));
    }
    return folder;
}

LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                   std::optional<platform::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride) {}

// The override wins for both model groups. Otherwise only a variant equal to aneVariant targets
// the Neural Engine, and any other name falls back to CPU and GPU.
platform::MLComputeUnits LuxTtsModelStore::encoderComputeUnits() const {
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    return variant_ == names::aneVariant ? platform::MLComputeUnits::cpuAndNeuralEngine
                                         : platform::MLComputeUnits::cpuAndGPU;
}

platform::MLComputeUnits LuxTtsModelStore::vocoderComputeUnits() const {
    return computeUnitsOverride_.value_or(platform::MLComputeUnits::cpuAndGPU);
}

std::shared_ptr<platform::MLModel> LuxTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                               platform::MLComputeUnits units) const {
    const fs::path url = repoDir / fileName;
    // Checking existence first lets a missing file report modelFileNotFound, while a file the
    // loader rejects reports corruptedModel.
    if (!platform::fs::exists(url)) throw LuxTtsError::modelFileNotFound(fileName);
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    std::shared_ptr<platform::MLModel> model;
    try {
        model = platform::MLModel::load(url, configuration);
    } catch (...) {
        throw LuxTtsError::corruptedModel(fileName, platform::describe(std::current_exception()));
    }
    storeLogger().debug("Loaded " + fileName);
    return model;
}

// The lock is held across the download and every load, so a second caller waits and then returns
// at the textEncoderModel_ check. A loaded text encoder is the only marker of a finished load.
void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    if (textEncoderModel_) return;
    // repoDirectory_ is set before the models load and unload() never clears it. This is what lets
    // vocoder() work again after an unload without another download check.
    repoDirectory_ = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
    const fs::path folder = *repoDirectory_;
    storeLogger().info("Loading LuxTTS models (" + variant_ + "/) from " + folder.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    const auto units = encoderComputeUnits();
    textEncoderModel_ = loadModel(folder, names::textEncoderFile(variant_), units);
    fmDecoderModel_ = loadModel(folder, names::fmDecoderFile(variant_), units);
    loadedTokenizer_ = std::make_shared<const LuxTtsTokenizer>(folder / std::string(names::tokensFile));
    const double seconds = platform::secondsSince(start);
    storeLogger().info("LuxTTS models loaded in " + platform::text::formatFixed(seconds, 2) + "s");
}

std::shared_ptr<platform::MLModel> LuxTtsModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw LuxTtsError::notInitialized();
    return textEncoderModel_;
}

std::shared_ptr<platform::MLModel> LuxTtsModelStore::fmDecoder() const {
    std::lock_guard lock(mutex_);
    if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
    return fmDecoderModel_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
    std::lock_guard lock(mutex_);
    if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
    return loadedTokenizer_;
}

// Cached per bucket value. Any bucket other than 282 loads the 555 file but is stored under its
// own key, so a request for 300 would load its own copy of that model. The load runs under the
// lock, so concurrent first requests for one bucket load it only once.
std::shared_ptr<platform::MLModel> LuxTtsModelStore::vocoder(int bucket) {
    std::lock_guard lock(mutex_);
    if (auto it = vocoderModels_.find(bucket); it != vocoderModels_.end()) return it->second;
    if (!repoDirectory_) throw LuxTtsError::notInitialized();
    const std::string file(bucket == 282 ? names::vocoder282File : names::vocoder555File);
    auto model = loadModel(*repoDirectory_, file, vocoderComputeUnits());
    vocoderModels_[bucket] = model;
    return model;
}

// Holders of earlier shared pointers keep their models alive. The next loadIfNeeded() reloads
// because textEncoderModel_ is empty again.
void LuxTtsModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    vocoderModels_.clear();
    loadedTokenizer_.reset();
}

}  // namespace sonavex::luxtts
