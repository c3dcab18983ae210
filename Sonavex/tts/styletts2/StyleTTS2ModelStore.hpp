#pragma once
// The compiled StyleTTS2 stage models: eight default bundles loaded together, and the BERT and sampler bundles of
// the token buckets loaded one bucket at a time when an input first needs them. Blocking; one mutex.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ml/Model.hpp"

namespace sonavex {

class StyleTTS2ModelStore {
public:
    using ModelPtr = std::shared_ptr<platform::MLModel>;

    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, platform::MLComputeUnits computeUnits);

    // Makes sure the default files are there and loads the eight bundles (once).
    void loadIfNeeded();

    // Throw StyleTTS2Error::notInitialized while absent.
    ModelPtr textEncoder() const;
    ModelPtr bert() const;
    ModelPtr refEncoder() const;
    ModelPtr fusedDiffusionSampler() const;
    ModelPtr durationPredictor() const;
    ModelPtr fusedF0nHarSource() const;
    ModelPtr decoderPre() const;
    ModelPtr decoderUpsample() const;

    // The default model up to 57 tokens, else the smallest bucket's, fetched and loaded when first needed.
    ModelPtr bertModel(int64_t tokenCount);
    ModelPtr samplerModel(int64_t tokenCount);

    // The smallest bucket holding the count; noBucketAvailable above 256.
    static int64_t resolveBucket(int64_t tokenCount);
    std::filesystem::path repoDir() const;
    // Drops every model; the model folder stays known.
    void unload();

    // The units a bundle loads with under the store's setting (tests read them back).
    static platform::MLComputeUnits unitsFor(const std::string& fileName, platform::MLComputeUnits storeUnits);

private:
    ModelPtr bucketModel(int64_t tokenCount, bool sampler);
    ModelPtr loadBundle(const std::filesystem::path& folder, const std::string& fileName) const;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> directory_;
    platform::MLComputeUnits computeUnits_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::map<std::string, ModelPtr> defaults_;  // by bundle file name
    std::map<int64_t, ModelPtr> bucketBert_;
    std::map<int64_t, ModelPtr> bucketSampler_;
};

}  // namespace sonavex
