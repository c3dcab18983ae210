/*
 * Finds, downloads and loads the Supertonic-3 model files for one engine. The downloader functions
 * resolve base/<repository folder>. They fetch the whole repository when any required file of the
 * chosen vector-estimator variant is missing, or only one voice style file filtered out of
 * "voice_styles". The store's loadIfNeeded runs that download once, reads tts.json, then loads the
 * text encoder, duration predictor, vocoder and, unless bucketed, one vector estimator. The
 * accessors throw notInitialized until then, while bucket models are loaded later by
 * vectorEstimator and cached by bucket length. Loading, the accessors and unload all take the same
 * mutex.
 */
#include "Sonavex/tts/other/supertonic3/Supertonic3ModelStore.hpp"

#include <chrono>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/OtherTtsNames.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Constants.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace names = ModelNames::Supertonic3;
using platform::MLComputeUnits;

namespace {
// Function-local statics: each logger is built on first use and shared by every later call.
const AppLogger& storeLogger() {
    static const AppLogger log("Supertonic3ModelStore");
    return log;
}
const AppLogger& downloaderLogger() {
    static const AppLogger log("Supertonic3ResourceDownloader");
    return log;
}

// Root that holds the repository folder, as TtsCacheDirectory::modelsRoot resolves the optional
// directory.
fs::path baseFolder(const std::optional<fs::path>& directory) {
    return TtsCacheDirectory::modelsRoot(directory);
}
}  // namespace

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const DownloadProgressHandler& progressHandler) {
    const fs::path base = baseFolder(directory);
    const fs::path folder = base / Repo(Repo::supertonic3).folderName();
    // The optional string is rewrapped as an optional string_view, so requiredFiles sees no
    // variant when none was chosen. The list therefore depends on the vector-estimator variant.
    const auto required = names::requiredFiles(veVariant ? std::optional<std::string_view>(*veVariant) : std::nullopt);
    bool complete = true;
    // One missing file is enough to mark the cache incomplete, so the scan stops at the first
    // miss.
    for (const auto& name : required) {
        if (!ModelCache::isPresent(folder, name)) {
            complete = false;
            break;
        }
    }
    // On a full cache no network call is made.
    if (complete) {
        downloaderLogger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    try {
        // The hub is given base, not folder. The path returned below is base plus the repository's
        // folder name, the same folder checked above.
        ModelHub::download(Repo::supertonic3, base, veVariant, {}, DownloadConfig::defaults(), progressHandler);
    } catch (...) {
        // Exceptions of any type become downloadFailed carrying their description, so callers see
        // one error kind.
        throw Supertonic3Error::downloadFailed(platform::describe(std::current_exception()));
    }
    return folder;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const DownloadProgressHandler& progressHandler) {
    const fs::path folder = baseFolder(directory) / Repo(Repo::supertonic3).folderName();
    const std::string fileName = voice.fileName();
    const std::string raw(voice.rawValue());
    const fs::path path = folder / fileName;
    // Only this one file is checked; the rest of the repository is not needed for a voice.
    if (platform::fs::exists(path)) {
        downloaderLogger().info("Supertonic-3 voice " + raw + " found in cache");
        return path;
    }
    downloaderLogger().info("Downloading Supertonic-3 voice " + raw + " from the model hub…");
    try {
        // The filter returns true for every repository path except fileName, and per the header
        // those paths are skipped, so only this voice's file is fetched.
        ModelHub::download(Repo::supertonic3, ModelHub::Subdirectory{"voice_styles"}, folder,
                           DownloadConfig::defaults(), progressHandler,
                           [&fileName](const std::string& repoPath) { return repoPath != fileName; });
    } catch (...) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + platform::describe(std::current_exception()));
    }
    // A download that throws nothing yet leaves no file at path still fails here rather than
    // returning a missing path.
    if (!platform::fs::exists(path)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return path;
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice voice,
                                                                    const std::optional<fs::path>& directory,
                                                                    const DownloadProgressHandler& progressHandler) {
    // Download errors propagate before any load is attempted.
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

// Stores settings only; no file is touched until loadIfNeeded.
Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

std::shared_ptr<platform::MLModel> Supertonic3ModelStore::loadModel(const fs::path& repoDir,
                                                                    const std::string& fileName,
                                                                    MLComputeUnits units) const {
    const fs::path url = repoDir / fileName;
    // Checked first so that a missing file gets modelFileNotFound, while any failure of the loader
    // itself becomes corruptedModel.
    if (!platform::fs::exists(url)) throw Supertonic3Error::modelFileNotFound(fileName);
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    try {
        auto model = platform::MLModel::load(url, configuration);
        storeLogger().debug("Loaded " + fileName);
        return model;
    } catch (...) {
        throw Supertonic3Error::corruptedModel(fileName, platform::describe(std::current_exception()));
    }
}

void Supertonic3ModelStore::loadIfNeeded() {
    // The lock is held through download and load, so a concurrent caller waits and then returns at
    // the next check instead of loading twice.
    std::lock_guard lock(mutex_);
    // A loaded text encoder is taken as proof that the whole load already ran.
    if (textEncoderModel_) return;
    const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
    // Recorded before the models load, because bucketed vectorEstimator calls later read their
    // files from this folder.
    repoDirectory_ = folder;
    const fs::path configURL = folder / std::string(names::configFile);
    // A missing tts.json keeps config_ at its defaults. A malformed one only logs a warning, since
    // config_ is assigned after decode returns, and loading goes on.
    if (platform::fs::exists(configURL)) {
        try {
            config_ = Supertonic3Config::decode(platform::fs::readFile(configURL));
        } catch (...) {
            storeLogger().warning("Failed to decode tts.json (" + platform::describe(std::current_exception()) +
                                  "); using compile-time defaults");
        }
    }
    storeLogger().info("Loading Supertonic-3 models from " + folder.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    textEncoderModel_ = loadModel(folder, std::string(names::textEncoderFile), computeUnits_);
    durationPredictorModel_ = loadModel(folder, std::string(names::durationPredictorFile), computeUnits_);
    vocoderModel_ = loadModel(folder, std::string(names::vocoderFile), computeUnits_);
    using Kind = Supertonic3VectorEstimator::Kind;
    // Bucketed estimators are not loaded here; vectorEstimator loads each bucket when a latent
    // first needs it.
    if (veOption_.kind() != Kind::aneBucketed) {
        // cpuOnly always wins. Otherwise the dynamic model runs on CPU and GPU and any other
        // non-bucketed kind uses the store's units. For example, a store set to cpuAndNeuralEngine
        // with a dynamic estimator loads it with cpuAndGPU.
        const MLComputeUnits units = computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly
                                     : veOption_.kind() == Kind::dynamic      ? MLComputeUnits::cpuAndGPU
                                                                              : computeUnits_;
        // Only the dynamic kind puts its quantization in the file name, so quantization() is
        // dereferenced on that branch only.
        const std::string file =
            veOption_.kind() == Kind::dynamic
                ? names::vectorEstimatorFile(std::string(veOption_.quantization()->rawValue()))
                : names::vectorEstimatorFile();
        vectorEstimatorModel_ = loadModel(folder, file, units);
    }
    // Times only the model loads; the download and the tts.json read happen before start.
    const double seconds = platform::secondsSince(start);
    storeLogger().info("Supertonic-3 models loaded in " + platform::text::formatFixed(seconds, 2) + "s");
}

std::shared_ptr<platform::MLModel> Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw Supertonic3Error::notInitialized();
    return textEncoderModel_;
}

std::shared_ptr<platform::MLModel> Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    if (!durationPredictorModel_) throw Supertonic3Error::notInitialized();
    return durationPredictorModel_;
}

std::shared_ptr<platform::MLModel> Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    if (!vocoderModel_) throw Supertonic3Error::notInitialized();
    return vocoderModel_;
}

// Not const: in bucketed mode it loads and caches models.
Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(int64_t latentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        if (!vectorEstimatorModel_) throw Supertonic3Error::notInitialized();
        // The flexible model takes the latent as is, so the padded length equals latentLength and
        // infer adds no padding.
        return {vectorEstimatorModel_, latentLength};
    }
    std::optional<int> bucket;
    // Takes the first listed bucket at least latentLength long. With ascending buckets of, say,
    // 128, 256 and 512, L = 200 picks 256.
    for (const int b : names::aneBuckets) {
        if (b >= latentLength) {
            bucket = b;
            break;
        }
    }
    // A latent longer than every bucket cannot be padded to any of them.
    if (!bucket)
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    // A bucket already loaded is reused, so each bucket file is loaded at most once until unload.
    if (auto it = bucketModels_.find(*bucket); it != bucketModels_.end()) return {it->second, *bucket};
    // repoDirectory_ is set only by loadIfNeeded, so a bucket request before the first load fails
    // here.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    // Bucket models target the neural engine unless the store is restricted to the CPU.
    const MLComputeUnits units =
        computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    auto model = loadModel(*repoDirectory_,
                           names::vectorEstimatorFile(std::string(veOption_.quantization()->rawValue()), *bucket),
                           units);
    bucketModels_[*bucket] = model;
    return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Inherits notInitialized from repoDir.
fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / std::string(names::unicodeIndexerFile); }

// Returns a copy taken under the lock, so the caller's value stays fixed if another load rewrites
// config_.
Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// repoDirectory_ and config_ are kept. After unload, textEncoder and the other accessors throw
// notInitialized, but a bucketed vectorEstimator can still load buckets from the kept folder. The
// next loadIfNeeded repeats the cache check and the full load.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

}  // namespace sonavex
