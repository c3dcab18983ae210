#pragma once
// The CAM++ speaker embedder: a preprocessor (waveform to acoustic features) and an embedding model, giving one
// unit-length embedding per recording so that two recordings compare by a dot product.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex {

struct CampPlusModels {
    std::shared_ptr<platform::MLModel> preprocessor;  // CPU only
    std::shared_ptr<platform::MLModel> model;         // CPU and GPU

    static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // The model folder once both compiled bundles are there (forced: removed and downloaded again).
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    static CampPlusModels load(const std::filesystem::path& folder);
    // Both compiled bundles exist in the folder (packages do not count).
    static bool modelsExist(const std::filesystem::path& folder);
    static std::filesystem::path modelsRootDirectory();
    // ASRError::processingFailed "CAM++ model not found: <name>" when neither form exists.
    static std::shared_ptr<platform::MLModel> loadModel(std::string_view name, const std::filesystem::path& folder,
                                                        const platform::MLModelConfiguration& configuration);
};

class CampPlusEmbedder {
public:
    static constexpr int64_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);
    virtual ~CampPlusEmbedder() = default;
    static std::unique_ptr<CampPlusEmbedder> load(const DownloadProgressHandler& progressHandler = {});

    // The L2-normalised embedding of 16 kHz mono samples (all zeros stay zeros).
    virtual std::vector<float> embed(const std::vector<float>& audio);
    virtual std::vector<float> embed(const std::filesystem::path& audioURL);

    // The dot product over the shorter length; 0 when the first vector is empty.
    static float cosine(const std::vector<float>& a, const std::vector<float>& b);

    const CampPlusModels& models() const { return models_; }

private:
    CampPlusModels models_;
    std::mutex mutex_;
};

}  // namespace sonavex
