#pragma once
// The two networks of the chunked diarizer (powerset segmentation and speaker embedding) from the diarizer
// repository, loaded through the model hub or from two explicit bundles, with the wall-clock time loading took.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex {

struct DiarizerModels {
    std::shared_ptr<platform::MLModel> segmentationModel;
    std::shared_ptr<platform::MLModel> embeddingModel;
    double compilationDuration = 0.0;  // seconds, downloads included

    // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
    static const std::set<std::string>& requiredModelNames();

    // The diarizer repository's folder under the default models directory.
    static std::filesystem::path defaultModelsDirectory();

    // Low-precision GPU accumulation allowed; CPU and Neural Engine when "CI" is in the environment (read now),
    // otherwise all compute units.
    static platform::MLModelConfiguration defaultConfiguration();

    // `directory` is the repository folder (default above); the hub receives its parent. Missing files are
    // downloaded, a failed first load purges the folder and retries once (the hub's policy). A load that lacks
    // either model is DiarizerError::modelDownloadFailed; hub and loader errors pass through.
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                           const std::optional<platform::MLModelConfiguration>& configuration =
                                               std::nullopt,
                                           const DownloadProgressHandler& progressHandler = {}) {
        return download(directory, configuration, progressHandler);
    }
    static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadProgressHandler& progressHandler = {}) {
        return download(directory ? directory : std::optional(defaultModelsDirectory()), configuration,
                        progressHandler);
    }
    // Two local bundles, segmentation first; loader errors pass through unchanged.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt);
};

}  // namespace sonavex
