#pragma once
// The four networks and the PLDA psi vector of the offline diarizer, loaded through the model hub from the
// diarizer repository (variant "offline"): segmentation, embedding and PLDA rho with the caller's compute units,
// the filter bank always on the CPU only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex {

struct OfflineDiarizerModels {
    std::shared_ptr<platform::MLModel> segmentationModel;
    std::shared_ptr<platform::MLModel> fbankModel;
    std::shared_ptr<platform::MLModel> embeddingModel;
    std::shared_ptr<platform::MLModel> pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0.0;  // seconds, downloads included

    // "<Application Support>/Sonavex/Models".
    static std::filesystem::path defaultModelsDirectory();

    // `from` is the models directory holding the repository folder (default above); only the configuration's compute
    // units are read (default all). Blocking; hub errors pass through after the hub's recovery policy.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                                      const DownloadProgressHandler& progressHandler = {});

    // The psi vector from the first "plda-parameters.json" found in the models directory or its repository folders.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& modelsDirectory);
};

}  // namespace sonavex
