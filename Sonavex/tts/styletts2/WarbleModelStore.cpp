/*
 * Finds or fetches the model folder of one Warble variant and loads models from it, all under one
 * mutex. `loadIfNeeded` must run first: it resolves the folder through `ensureModels`, records it
 * in `repoDirectory_` and loads the encoder. `synthesizer` then picks a frame bucket and loads
 * that bucket's model from the recorded folder on first request, caching it in `buckets_`.
 * `unload` drops the encoder and every cached bucket but keeps `repoDirectory_`, so a later
 * `loadIfNeeded` runs the folder check again.
 */
#include "Sonavex/tts/styletts2/WarbleModelStore.hpp"

#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/StyleTts2Names.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"

namespace sonavex {

namespace fs = std::filesystem;

namespace WarbleResourceDownloader {

namespace {
const AppLogger& warbleModelStoreLogger() {
    static const AppLogger instance("WarbleResourceDownloader");
    return instance;
}
}  // namespace

fs::path ensureModels(WarbleVariant variant, const std::optional<fs::path>& directory,
                      const DownloadProgressHandler& progressHandler) {
    fs::path base;
    if (directory) {
        base = *directory;
    } else {
        // With no directory given, models live in a "Models" folder under the synthesis cache,
        // created here when absent.
        base = TtsCacheDirectory::ensure() / "Models";
        if (!platform::fs::exists(base)) platform::fs::createDirectories(base);
    }
    const Repo repo = variant.repo();
    const fs::path folder = base / repo.folderName();
    bool complete = true;
    // The scan stops at the first missing file, and one missing file is enough to fetch the whole
    // repository again.
    for (const auto& name : ModelNames::Warble::requiredModels()) {
        if (!ModelCache::isPresent(folder, name)) {
            complete = false;
            break;
        }
    }
    const std::string raw(variant.rawValue());
    if (complete) {
        warbleModelStoreLogger().info("Warble " + raw + " models found in cache at " + folder.string());
        return folder;
    }
    warbleModelStoreLogger().info("Downloading Warble " + raw + " models from HuggingFace\xE2\x80\xA6");
    try {
        // The files are not checked again after the download; a file still missing surfaces later
        // from `loadModel` as `modelFileNotFound`.
        ModelHub::download(repo, base, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    } catch (...) {
        // Any exception from the download, whatever its type, is rethrown as `downloadFailed`
        // carrying its description.
        throw WarbleError::downloadFailed(platform::describe(std::current_exception()));
    }
    return folder;
}

}  // namespace WarbleResourceDownloader

namespace {
const AppLogger& storeLogger() {
    static const AppLogger instance("WarbleModelStore");
    return instance;
}
}  // namespace

WarbleModelStore::WarbleModelStore(WarbleVariant variant, std::optional<fs::path> directory,
                                   platform::MLComputeUnits computeUnits)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

WarbleModelStore::ModelPtr WarbleModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    const fs::path url = repoDir / fileName;
    // Existence is checked before loading, so an absent file reports `modelFileNotFound` rather
    // than `corruptedModel`.
    if (!platform::fs::exists(url)) throw WarbleError::modelFileNotFound(fileName);
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    try {
        return platform::MLModel::load(url, configuration);
    } catch (...) {
        throw WarbleError::corruptedModel(fileName, platform::describe(std::current_exception()));
    }
}

void WarbleModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // A non-null encoder marks the store as loaded, so repeated calls return without touching the
    // disk. A first call downloads while holding the lock, and `encoder()` callers wait meanwhile.
    if (encoder_) return;
    const fs::path repoDir = WarbleResourceDownloader::ensureModels(variant_, directory_);
    repoDirectory_ = repoDir;
    encoder_ = loadModel(repoDir, std::string(ModelNames::Warble::encoderFile));
    storeLogger().info("Warble " + std::string(variant_.rawValue()) + " encoder loaded from " + repoDir.string());
}

WarbleModelStore::ModelPtr WarbleModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    if (!encoder_) throw WarbleError::notInitialized();
    return encoder_;
}

std::pair<WarbleModelStore::ModelPtr, int> WarbleModelStore::synthesizer(int64_t frames) {
    int bucket = 0;
    // The first listed bucket not smaller than `frames` is taken. This search reads only
    // constants, so it runs before the lock is taken.
    for (int candidate : WarbleConstants::frameBuckets) {
        if (candidate >= frames) {
            bucket = candidate;
            break;
        }
    }
    // `bucket` stays 0 only when `frames` exceeds every listed bucket.
    if (bucket == 0) throw WarbleError::durationOverflow(frames, WarbleConstants::maxFrames);
    std::lock_guard lock(mutex_);
    if (auto found = buckets_.find(bucket); found != buckets_.end()) return {found->second, bucket};
    // `unload` leaves `repoDirectory_` set, so this check fails only before the first
    // `loadIfNeeded`.
    if (!repoDirectory_) throw WarbleError::notInitialized();
    auto model = loadModel(*repoDirectory_, ModelNames::Warble::synthesizerFile(bucket));
    buckets_[bucket] = model;
    storeLogger().info("Warble " + std::string(variant_.rawValue()) + " synthesizer bucket f" +
                       std::to_string(bucket) + " loaded");
    return {model, bucket};
}

void WarbleModelStore::unload() {
    std::lock_guard lock(mutex_);
    // `repoDirectory_` is left as it is.
    encoder_.reset();
    buckets_.clear();
}

}  // namespace sonavex
