#pragma once
// The offline clustering diarizer. `cluster` turns a prepared run (segmentation output and one embedding per active
// local slot of each chunk) into speakers: agglomerative warm start, VBx refinement in PLDA space with the caller's
// speaker-count limits, cosine assignment of every embedding to a centroid, and reconstruction of timed segments.
// The installed models are read and replaced under a lock; each call works on a snapshot of them.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Sonavex/diarization/clustering/DiarizerTypes.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerModels.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineReconstruction.hpp"
#include "Sonavex/diarization/clustering/offline/VBxClustering.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class OfflineDiarizerManager {
public:
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

    const OfflineDiarizerConfig& config() const { return config_; }
    // Installs the models, replacing any; no check, no prewarming.
    void initialize(OfflineDiarizerModels models);
    std::optional<OfflineDiarizerModels> models() const;

    // Progress of the preparation: (1-based chunk just segmented, estimated chunk total); called from a worker thread.
    using ProgressCallback = std::function<void(int64_t, int64_t)>;

    // Loads, installs and prewarms the models unless some are installed and `forceRedownload` is false. `directory`
    // is the models root (default: the toolkit's). A forced redownload first removes "speaker-diarization" under it;
    // a failed load removes it and loads once more; only the second failure is thrown. Prewarm failures are logged.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    // Validates the configuration, loads models when none are installed, then segments and embeds concurrently:
    // segmentation streams its chunks to the embedding stage as they are made. The first failure of either stage
    // cancels the other, and is thrown once both have ended. Cancelling the calling task cancels both.
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds = 0.0,
                                const ProgressCallback& progressCallback = {});
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = {});

    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = {});
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {});
    // An audio file, converted once into a temporary memory-mapped file that is removed on every way out.
    DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progressCallback = {});

    // Replaces how models are loaded from a models root (tests); the default is OfflineDiarizerModels::load.
    using ModelLoader = std::function<OfflineDiarizerModels(const std::filesystem::path&,
                                                            const std::optional<platform::MLModelConfiguration>&)>;
    void setModelLoader(ModelLoader loader) { modelLoader_ = std::move(loader); }

    // Errors: OfflineDiarizationError::modelNotLoaded("offline-diarizer") without models, noSpeechDetected without
    // embeddings, processingFailed for embedding or rho rows of unequal length, exportFailed when the embeddings file
    // cannot be written (a non-finite value included; the previous file is then left as it was).
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    // Exposed for tests: the steps of `cluster`.
    static std::vector<int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    static std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                             const VBxOutput& vbxOutput,
                                                             const std::vector<int64_t>& initialClusters);
    static std::vector<std::vector<double>> computeCentroidsFromClusters(
        const std::vector<std::vector<double>>& embeddings, const std::vector<int64_t>& clusters);
    static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& features);
    static std::vector<std::vector<double>> centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                           const std::vector<std::vector<double>>& centroids);
    static std::vector<int> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                             const std::vector<std::vector<double>>& centroids);
    static std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                   const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                   const std::vector<int>& assignments,
                                                                   int64_t clusterCount);
    static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int>& assignments,
                                 const std::string& path);
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<int>& assignments);

private:
    void purgeDiarizerRepo(const std::filesystem::path& modelsDirectory) const;
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    mutable std::mutex modelsLock_;
    std::optional<OfflineDiarizerModels> models_;
    ModelLoader modelLoader_;
};

}  // namespace sonavex
