#pragma once
// The Supertonic-3 models of one engine: text encoder, duration predictor and vocoder, the vector estimator of the
// chosen variant (one flexible-length model, or three fixed-length bucket models loaded one by one when a latent
// first needs them), and the model configuration "tts.json". Also the downloads of the model folder and of voices.
//
// Blocking and thread-safe: one mutex guards the fields and is held while models load (so two requests for one
// bucket load it once). Models are handed out as shared pointers.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/other/supertonic3/Supertonic3Types.hpp"

namespace sonavex {

namespace Supertonic3ResourceDownloader {
// base/supertonic-3 (base: `directory`, else <synthesis cache>/Models), downloading the repository when a required
// file of the variant is missing. Failures: downloadFailed.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const DownloadProgressHandler& progressHandler = {});
// The voice's style file, fetched alone (the "voice_styles" folder with every other file skipped) when missing.
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler = {});
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const DownloadProgressHandler& progressHandler = {});
}  // namespace Supertonic3ResourceDownloader

class Supertonic3ModelStore {
public:
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    // Downloads what is missing, reads tts.json (a missing or malformed file keeps the defaults) and loads the
    // models, unless the text encoder is already loaded.
    void loadIfNeeded();

    std::shared_ptr<platform::MLModel> textEncoder() const;
    std::shared_ptr<platform::MLModel> durationPredictor() const;
    std::shared_ptr<platform::MLModel> vocoder() const;

    struct VectorEstimatorChoice {
        std::shared_ptr<platform::MLModel> model;
        int64_t paddedLength = 0;
    };
    // The dynamic model and L, or the smallest bucket model that holds L (loaded on first use) and its length.
    // A latent over 512 frames with bucket models: inferenceFailed, stage "vector_estimator".
    VectorEstimatorChoice vectorEstimator(int64_t latentLength);

    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    Supertonic3Config config() const;
    // Releases the models; the folder and the configuration stay.
    void unload();

private:
    std::shared_ptr<platform::MLModel> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                                 platform::MLComputeUnits units) const;

    const std::optional<std::filesystem::path> directory_;
    const platform::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<platform::MLModel> textEncoderModel_, durationPredictorModel_, vocoderModel_,
        vectorEstimatorModel_;
    std::map<int, std::shared_ptr<platform::MLModel>> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
};

}  // namespace sonavex
