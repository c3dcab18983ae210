/*
 * Loads and runs the CAM++ speaker embedder. The two models are fetched into a folder through
 * ModelSetFiles and loaded with different compute units. Audio then passes through the
 * preprocessor's "features" output into the embedding model's "embedding" output, which is divided
 * by its L2 norm. A file path is resampled by AudioConverter first and then takes the same route.
 * The embedder's mutex lets only one embed on samples run at a time per instance.
 */
#include "Sonavex/diarization/clustering/campplus/CampPlus.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/ml/FeatureArrays.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelSetFiles.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/DiarizationNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

namespace Names = ModelNames::CampPlus;

// Function-local static, so the repo is built once, on first use.
const Repo& campPlusRepo() {
    static const Repo repo(Repo::campPlus);
    return repo;
}

const AppLogger& modelsLogger() {
    static const AppLogger logger("CampPlusModels");
    return logger;
}

}  // namespace

fs::path CampPlusModels::modelsRootDirectory() { return ModelSetFiles::modelsRoot(); }

bool CampPlusModels::modelsExist(const fs::path& folder) {
    return ModelSetFiles::allExist(folder, {std::string(Names::preprocessorFile), std::string(Names::modelFile)});
}

std::shared_ptr<platform::MLModel> CampPlusModels::loadModel(std::string_view name, const fs::path& folder,
                                                             const platform::MLModelConfiguration& configuration) {
    // A null result means neither a compiled nor a package form was found; it becomes the ASRError
    // named in the header instead of a null model.
    auto model = ModelSetFiles::loadCompiledOrPackage(folder, name, configuration);
    if (!model) throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
    return model;
}

CampPlusModels CampPlusModels::load(const fs::path& folder) {
    CampPlusModels models;
    // The preprocessor loads first, so if it throws, the embedding model is never loaded and
    // nothing is logged.
    models.preprocessor = loadModel(Names::preprocessor, folder,
                                    MLModelConfigurationUtils::onComputeUnits(platform::MLComputeUnits::cpuOnly));
    models.model =
        loadModel(Names::model, folder, MLModelConfigurationUtils::onComputeUnits(platform::MLComputeUnits::cpuAndGPU));
    modelsLogger().info("Loaded CAM++ models");
    return models;
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    // The predicate lets ModelSetFiles judge a folder complete only when both model files are
    // present.
    return ModelSetFiles::download(campPlusRepo(), force, std::nullopt, progressHandler,
                                   [](const fs::path& folder) { return modelsExist(folder); });
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    // Never forces a fresh download, so an existing complete folder is reused.
    return load(download(false, progressHandler));
}

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

std::unique_ptr<CampPlusEmbedder> CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler) {
    return std::make_unique<CampPlusEmbedder>(CampPlusModels::load(CampPlusModels::download(false, progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(const std::vector<float>& audio) {
    std::lock_guard lock(mutex_);
    // Shape [1, N] for N samples, so a single batch row holds the whole recording.
    auto waveform = MLMultiArray::make({1, static_cast<int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    float* samples = waveform->data<float>();
    // Scales float samples to the 16-bit PCM range, e.g. 0.5 becomes 16384 and 1.0 becomes 32768.
    for (size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * 32768.0f;
    const auto preprocessed = models_.preprocessor->prediction(
        platform::MLDictionaryFeatureProvider({{"waveform", platform::MLFeatureValue(waveform)}}));
    const auto features = platform::multiArrayFeature(*preprocessed, "features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    const auto embedded =
        models_.model->prediction(platform::MLDictionaryFeatureProvider({{"feats", platform::MLFeatureValue(features)}}));
    const auto embedding = platform::multiArrayFeature(*embedded, "embedding");
    if (!embedding) throw ASRError::processingFailed("CAM++ produced no `embedding`");
    std::vector<float> values = embedding->toFloatVector();
    float squares = 0.0f;
    for (float v : values) squares += v * v;
    const float norm = std::sqrt(squares);
    // A norm at or below 1e-9 is replaced by 1e-9, so an all-zero embedding divides to zeros
    // rather than NaN.
    const float divisor = norm <= 1e-9f ? 1e-9f : norm;
    for (float& v : values) v /= divisor;
    return values;
}

std::vector<float> CampPlusEmbedder::embed(const fs::path& audioURL) {
    const auto samples = AudioConverter().resampleAudioFile(audioURL);
    return embed(samples);
}

float CampPlusEmbedder::cosine(const std::vector<float>& a, const std::vector<float>& b) {
    // The result equals the cosine only for unit-length inputs such as embed's output, because
    // nothing is normalised here; for lengths 3 and 5, only the first 3 products are summed.
    if (a.empty()) return 0.0f;
    const size_t n = std::min(a.size(), b.size());
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace sonavex
