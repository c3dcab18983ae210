#pragma once
// The Warble models of one variant: the encoder, loaded at initialisation, and one synthesizer per frame bucket,
// loaded on first use. Blocking; one mutex.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/styletts2/WarbleConstants.hpp"

namespace sonavex {

namespace WarbleResourceDownloader {
// The variant folder under `directory` (or the synthesis cache's "Models"), fetched whole when a file is missing.
std::filesystem::path ensureModels(WarbleVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = {});
}  // namespace WarbleResourceDownloader

class WarbleModelStore {
public:
    using ModelPtr = std::shared_ptr<platform::MLModel>;

    WarbleModelStore(WarbleVariant variant, std::optional<std::filesystem::path> directory,
                     platform::MLComputeUnits computeUnits);

    void loadIfNeeded();
    ModelPtr encoder() const;
    // The synthesizer of the smallest bucket holding `frames`, and that bucket.
    std::pair<ModelPtr, int> synthesizer(int64_t frames);
    void unload();

private:
    ModelPtr loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    mutable std::mutex mutex_;
    WarbleVariant variant_;
    std::optional<std::filesystem::path> directory_;
    platform::MLComputeUnits computeUnits_;
    ModelPtr encoder_;
    std::map<int, ModelPtr> buckets_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonavex
