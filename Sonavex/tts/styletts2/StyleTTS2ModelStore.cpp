/*
 * Loads the StyleTTS2 stage models and hands them out under one mutex. loadIfNeeded must run
 * first: it fetches the default files through the resource downloader, records the repository
 * folder and loads each required bundle. The accessors read that map, and the token-count helpers
 * pick either the default BERT and sampler or a per-bucket pair, downloaded and loaded on first
 * use. unitsFor chooses the compute units for each bundle from its file name.
 */
#include "Sonavex/tts/styletts2/StyleTTS2ModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/names/StyleTts2Names.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2ResourceDownloader.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace N = ModelNames::StyleTTS2;
using platform::MLComputeUnits;

namespace {

const AppLogger& styleTTS2ModelStoreLogger() {
    static const AppLogger instance("StyleTTS2ModelStore");
    return instance;
}

std::string bucketFile(int64_t bucket, bool sampler) {
    const std::string stem(sampler ? N::fusedDiffusionSampler : N::bert);
    // Bucket bundle names add "_t" plus the bucket size to the BERT or sampler stem, e.g. bucket
    // 128 gives "<stem>_t128.mlmodelc".
    return stem + "_t" + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

MLComputeUnits StyleTTS2ModelStore::unitsFor(const std::string& fileName, MLComputeUnits storeUnits) {
    // A CPU-only store overrides every per-file choice.
    if (storeUnits == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    if (fileName == N::bertFile || fileName == N::fusedDiffusionSamplerFile) return MLComputeUnits::all;
    if (fileName == N::refEncoderFile) return MLComputeUnits::cpuAndGPU;
    if (fileName == N::decoderPreFile) return MLComputeUnits::cpuAndNeuralEngine;
    if (fileName == N::textEncoderFile || fileName == N::durationPredictorFile || fileName == N::fusedF0nHarSourceFile ||
        fileName == N::decoderUpsampleFile) {
        return MLComputeUnits::cpuOnly;
    }
    // Bucket file names carry a "_t" suffix, so they match none of the names above and land here.
    return MLComputeUnits::all;  // bucket bundles
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::loadBundle(const fs::path& folder,
                                                              const std::string& fileName) const {
    const fs::path url = folder / fileName;
    // The existence check runs first so a missing file reports modelFileNotFound, not
    // corruptedModel.
    if (!platform::fs::exists(url)) throw StyleTTS2Error::modelFileNotFound(fileName);
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = unitsFor(fileName, computeUnits_);
    try {
        auto model = platform::MLModel::load(url, configuration);
        styleTTS2ModelStoreLogger().info("Loaded " + fileName);
        return model;
    } catch (...) {
        // Any exception from loading, whatever its type, becomes corruptedModel with its
        // description attached.
        throw StyleTTS2Error::corruptedModel(fileName, platform::describe(std::current_exception()));
    }
}

void StyleTTS2ModelStore::loadIfNeeded() {
    // The lock is held through the download and every load, so concurrent callers wait here
    // instead of loading twice.
    std::lock_guard lock(mutex_);
    // An entry for the text encoder is taken as the mark that the defaults are already loaded.
    if (defaults_.count(std::string(N::textEncoderFile))) return;
    repoDirectory_ = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    styleTTS2ModelStoreLogger().info("Loading StyleTTS2 models from " + repoDirectory_->string() + "\xE2\x80\xA6");
    const auto start = std::chrono::steady_clock::now();
    for (const auto name : N::requiredModels) {
        const std::string file(name);
        defaults_[file] = loadBundle(*repoDirectory_, file);  // assigned at once: a later failure keeps it
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  platform::secondsSince(start));
    styleTTS2ModelStoreLogger().info(std::string("StyleTTS2 default models loaded in ") + seconds + "s");
}

// Each generated accessor looks up its file under the lock and throws notInitialized when the
// entry is absent. It returns a shared owner, so a model already handed out stays alive after
// unload clears the map.
#define STYLETTS2_ACCESSOR(method, file)                                                                  \
    StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::method() const {                                  \
        std::lock_guard lock(mutex_);                                                                    \
        const auto found = defaults_.find(std::string(file));                                            \
        if (found == defaults_.end()) throw StyleTTS2Error::notInitialized();                            \
        return found->second;                                                                            \
    }
STYLETTS2_ACCESSOR(textEncoder, N::textEncoderFile)
STYLETTS2_ACCESSOR(bert, N::bertFile)
STYLETTS2_ACCESSOR(refEncoder, N::refEncoderFile)
STYLETTS2_ACCESSOR(fusedDiffusionSampler, N::fusedDiffusionSamplerFile)
STYLETTS2_ACCESSOR(durationPredictor, N::durationPredictorFile)
STYLETTS2_ACCESSOR(fusedF0nHarSource, N::fusedF0nHarSourceFile)
STYLETTS2_ACCESSOR(decoderPre, N::decoderPreFile)
STYLETTS2_ACCESSOR(decoderUpsample, N::decoderUpsampleFile)
#undef STYLETTS2_ACCESSOR

int64_t StyleTTS2ModelStore::resolveBucket(int64_t tokenCount) {
    // Buckets are tried in list order and the first one at least as large as the count wins. With
    // sizes 64 and 128 in that order, a count of 70 gives 128.
    for (const int64_t bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (tokenCount <= bucket) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bertModel(int64_t tokenCount) {
    // Counts at or below defaultBertTokens use the default bundle and need no bucket.
    return tokenCount <= StyleTTS2Constants::defaultBertTokens ? bert() : bucketModel(tokenCount, false);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::samplerModel(int64_t tokenCount) {
    return tokenCount <= StyleTTS2Constants::defaultBertTokens ? fusedDiffusionSampler()
                                                                : bucketModel(tokenCount, true);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bucketModel(int64_t tokenCount, bool sampler) {
    // The bucket is resolved before taking the lock, so an out-of-range count throws without
    // touching the maps.
    const int64_t bucket = resolveBucket(tokenCount);
    std::lock_guard lock(mutex_);
    auto& map = sampler ? bucketSampler_ : bucketBert_;
    if (auto found = map.find(bucket); found != map.end()) return found->second;
    // repoDirectory_ is set only by loadIfNeeded. unload leaves it in place, so buckets can still
    // be fetched after an unload.
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    // Downloading and loading run under the lock, so one slow bucket blocks every other store call
    // until it finishes.
    StyleTTS2ResourceDownloader::ensureBucket(static_cast<int>(bucket), *repoDirectory_);
    auto model = loadBundle(*repoDirectory_, bucketFile(bucket, sampler));
    // The model is cached only after a successful load, so a failed fetch is retried on the next
    // request.
    map[bucket] = model;
    return model;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    defaults_.clear();
    bucketBert_.clear();
    bucketSampler_.clear();
}

}  // namespace sonavex
