#pragma once
// The LuxTTS models of one engine instance: the text encoder and flow decoder of a variant folder ("gpu" or "ane"),
// the two vocoders (loaded on first use) and the phoneme tokenizer, made present on disk by the resource downloader.
//
// Blocking and thread-safe: one mutex guards the fields and is held across loads (so overlapping loads of one store
// run one after the other and the second finds everything loaded). Models are handed out as shared pointers, so
// `unload()` during a synthesis lets that synthesis finish with what it holds.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsTokenizer.hpp"

namespace sonavex::luxtts {

namespace LuxTtsResourceDownloader {
// The models root: `directory`, else <synthesis cache>/Models (created when missing).
std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory);
// root/luxtts when every required file of the variant is there (no network); otherwise downloads the repository
// into the root first. Any download failure becomes LuxTtsError::downloadFailed. A variant that is not one plain
// folder name throws ModelNameError before any folder is made.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler = {});
}  // namespace LuxTtsResourceDownloader

class LuxTtsModelStore {
public:
    LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<platform::MLComputeUnits> computeUnitsOverride = std::nullopt);

    // Downloads what is missing and loads the text encoder, the flow decoder and the tokenizer, unless the text
    // encoder is already loaded. Errors: downloadFailed, modelFileNotFound, corruptedModel, the tokenizer's errors.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});

    // The loaded models; LuxTtsError::notInitialized when not loaded.
    std::shared_ptr<platform::MLModel> textEncoder() const;
    std::shared_ptr<platform::MLModel> fmDecoder() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    // The vocoder of a bucket (282, else the 555 model), loaded on first request; notInitialized before the model
    // folder is known.
    std::shared_ptr<platform::MLModel> vocoder(int bucket);
    // Releases every model and the tokenizer; the folder stays known, so vocoders load again without a download check.
    void unload();

    const std::string& variant() const { return variant_; }
    // Compute units of the text encoder and flow decoder (CPU and Neural Engine only for exactly "ane"), and of
    // the vocoders (CPU and GPU); an override replaces both.
    platform::MLComputeUnits encoderComputeUnits() const;
    platform::MLComputeUnits vocoderComputeUnits() const;

private:
    std::shared_ptr<platform::MLModel> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                                 platform::MLComputeUnits units) const;

    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<platform::MLComputeUnits> computeUnitsOverride_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<platform::MLModel> textEncoderModel_;
    std::shared_ptr<platform::MLModel> fmDecoderModel_;
    std::map<int, std::shared_ptr<platform::MLModel>> vocoderModels_;
    std::shared_ptr<const LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace sonavex::luxtts
