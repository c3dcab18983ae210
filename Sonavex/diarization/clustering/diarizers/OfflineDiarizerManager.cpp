/*
 * Runs offline diarization in two stages. prepare streams segmentation chunks from one worker to
 * an embedding worker through a channel and keeps both outputs with their timings. cluster groups
 * the finite embeddings with AHC, refines the groups with VBx under optional speaker-count
 * constraints, derives centroids, assigns every embedding to one and rebuilds timed segments.
 * Models sit behind modelsLock_ and are read as copied snapshots, so each stage works on one set
 * even if initialize runs meanwhile. prepareModels loads them on demand, with one purge-and-retry.
 * process chains prepare and cluster, while cluster takes a prepared result by const reference.
 */
#include "Sonavex/diarization/clustering/diarizers/OfflineDiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Channel.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/TaskGroup.hpp"
#include "Platform/system/Signposter.hpp"
#include "Sonavex/diarization/clustering/AHCClustering.hpp"
#include "Sonavex/diarization/clustering/ConstrainedClusterAssignment.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineEmbeddingExtractor.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineSegmentationProcessor.hpp"
#include "Sonavex/diarization/clustering/offline/PLDATransform.hpp"
#include "Sonavex/foundation/AudioSourceFactory.hpp"
#include "Sonavex/foundation/ZeroCopyFeatureProvider.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"

namespace sonavex {

namespace {

using Clock = std::chrono::steady_clock;
using Matrix = std::vector<std::vector<double>>;

// Also true for an empty vector.
bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Unit length, unless the vector has no positive sum of squares.
std::vector<double> normalised(std::vector<double> v) {
    double sum = 0;
    for (double x : v) sum += x * x;
    if (sum > 0) {
        const double norm = std::sqrt(sum);
        for (double& x : v) x /= norm;
    }
    return v;
}

// Runs `fn` once on scope exit.
template <class F>
struct ScopeExit {
    F fn;
    // Runs from the destructor, so it also runs while an exception unwinds the scope.
    ~ScopeExit() { fn(); }
};
// The deduction guide lets ScopeExit cleanup{lambda} compile without naming the lambda's type.
template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

// Replaces the models under the lock, so a concurrent models() call sees either the old set or the
// new one.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    std::lock_guard lock(modelsLock_);
    models_ = std::move(models);
}

// Returns a copy, so callers keep using a snapshot after the lock is released.
std::optional<OfflineDiarizerModels> OfflineDiarizerManager::models() const {
    std::lock_guard lock(modelsLock_);
    return models_;
}

// Picks the indices of embeddings whose 256 values are all finite. If none qualify, every index is
// returned, so training is never empty for non-empty input. Example: three embeddings with NaN
// only in #1 give {0, 2}.
std::vector<int64_t> OfflineDiarizerManager::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<int64_t> indices;
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        if (allFinite(timedEmbeddings[i].embedding256)) indices.push_back(static_cast<int64_t>(i));
    }
    if (indices.empty()) {
        for (size_t i = 0; i < timedEmbeddings.size(); ++i) indices.push_back(static_cast<int64_t>(i));
    }
    return indices;
}

// Averages the rows of each label. Size mismatches or empty input give no centroids. std::map
// orders the labels, so centroid k belongs to the k-th smallest label, not to label k. Each sum
// takes its length from the label's first row, and longer rows are cut to that length.
Matrix OfflineDiarizerManager::computeCentroidsFromClusters(const Matrix& embeddings,
                                                            const std::vector<int64_t>& clusters) {
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        auto& [sum, count] = sums[clusters[i]];
        if (sum.empty()) sum.assign(embeddings[i].size(), 0.0);
        for (size_t d = 0; d < sum.size() && d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
        ++count;
    }
    Matrix centroids;
    for (auto& [label, entry] : sums) {
        for (double& x : entry.first) x /= static_cast<double>(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

// Takes the first source that applies: centroids VBx adjusted itself, then gamma-weighted means of
// clusters whose pi exceeds the epsilon, then plain label means. Example: gamma rows {0.8, 0.2}
// and {0.1, 0.9} with both clusters active give centroid 0 = (0.8·e0 + 0.1·e1) / 0.9.
Matrix OfflineDiarizerManager::computeCentroids(const Matrix& trainingEmbeddings, const VBxOutput& vbxOutput,
                                                const std::vector<int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    const bool anyActive = std::any_of(vbxOutput.pi.begin(), vbxOutput.pi.end(),
                                       [](double p) { return p > VBxOutput::activeClusterEpsilon; });
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty() && anyActive) {
        const size_t dimension = trainingEmbeddings.front().size();
        // Only rows present in both the embeddings and gamma contribute, and a short gamma row
        // counts as weight 0 for the missing clusters.
        const size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        Matrix centroids;
        for (size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            if (!(vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> centroid(dimension, 0.0);
            double weight = 0.0;
            for (size_t i = 0; i < rows; ++i) {
                const double g = k < vbxOutput.gamma[i].size() ? vbxOutput.gamma[i][k] : 0.0;
                // Written as !(g > 0) so that NaN weights are skipped along with zero and negative
                // ones.
                if (!(g > 0)) continue;
                for (size_t d = 0; d < dimension; ++d) centroid[d] += g * trainingEmbeddings[i][d];
                weight += g;
            }
            if (weight > 0) {
                for (double& x : centroid) x /= weight;
            } else {
                // An active cluster with no positive weight keeps a zero centroid. It still takes
                // an index, but every cosine score against it is 0.
                std::fill(centroid.begin(), centroid.end(), 0.0);
            }
            centroids.push_back(std::move(centroid));
        }
        return centroids;
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// A single mean of every feature row, so cluster ends up with exactly one cluster.
Matrix OfflineDiarizerManager::computeFallbackCentroids(const Matrix& features) {
    if (features.empty()) return {};
    std::vector<double> mean(features.front().size(), 0.0);
    for (const auto& row : features) {
        for (size_t d = 0; d < mean.size(); ++d) mean[d] += row[d];
    }
    for (double& x : mean) x /= static_cast<double>(features.size());
    return {mean};
}

// Cosine similarity of every embedding row against every centroid, as a rows × centroids matrix.
// An empty row or a dimension mismatch leaves that score at 0.
Matrix OfflineDiarizerManager::centroidScores(const Matrix& embeddingFeatures, const Matrix& centroids) {
    Matrix unitCentroids;
    for (const auto& c : centroids) unitCentroids.push_back(normalised(c));
    Matrix scores;
    scores.reserve(embeddingFeatures.size());
    for (const auto& row : embeddingFeatures) {
        const auto unit = normalised(row);
        std::vector<double> rowScores(unitCentroids.size(), 0.0);
        for (size_t k = 0; k < unitCentroids.size(); ++k) {
            if (unit.empty() || unit.size() != unitCentroids[k].size()) continue;
            double dot = 0;
            for (size_t d = 0; d < unit.size(); ++d) dot += unit[d] * unitCentroids[k][d];
            rowScores[k] = dot;
        }
        scores.push_back(std::move(rowScores));
    }
    return scores;
}

// Argmax of the cosine scores. The strict > keeps the lower index on ties, and a row of NaN scores
// falls to cluster 0. With no centroids every embedding goes to cluster 0.
std::vector<int> OfflineDiarizerManager::assignEmbeddings(const Matrix& embeddingFeatures, const Matrix& centroids) {
    if (embeddingFeatures.empty()) return {};
    if (centroids.empty()) return std::vector<int>(embeddingFeatures.size(), 0);
    const auto scores = centroidScores(embeddingFeatures, centroids);
    std::vector<int> assignments;
    for (const auto& row : scores) {
        int best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < row.size(); ++k) {
            if (row[k] > bestScore) {
                bestScore = row[k];
                best = static_cast<int>(k);
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

// Builds a numChunks × numSpeakers grid in which -2 marks slots with no usable assignment.
// Out-of-range chunk, speaker or cluster values are skipped, and a later embedding for the same
// slot overwrites an earlier one. Negative counts give an empty grid.
std::vector<std::vector<int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<int>& assignments, int64_t clusterCount) {
    std::vector<std::vector<int64_t>> grid(static_cast<size_t>(std::max<int64_t>(0, segmentation.numChunks)),
                                           std::vector<int64_t>(static_cast<size_t>(std::max<int64_t>(0, segmentation.numSpeakers)), -2));
    const size_t count = std::min(timedEmbeddings.size(), assignments.size());
    for (size_t i = 0; i < count; ++i) {
        const int64_t c = timedEmbeddings[i].chunkIndex;
        const int64_t s = timedEmbeddings[i].speakerIndex;
        const int64_t a = assignments[i];
        if (c >= 0 && c < segmentation.numChunks && s >= 0 && s < segmentation.numSpeakers && a >= 0 && a < clusterCount) {
            grid[static_cast<size_t>(c)][static_cast<size_t>(s)] = a;
        }
    }
    return grid;
}

// Checks every embedding before anything is written, so one non-finite value means no file at all.
// Embeddings without an assignment are written with cluster -1.
void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int>& assignments, const std::string& path) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        // JSON cannot carry NaN or infinity; writing them as null would lose data silently.
        const bool finite = allFinite(e.embedding256) && std::isfinite(e.startTime) && std::isfinite(e.endTime) &&
                            std::all_of(e.rho128.begin(), e.rho128.end(), [](double v) { return std::isfinite(v); });
        if (!finite) {
            throw OfflineDiarizationError::exportFailed("embedding " + std::to_string(i) + " holds a non-finite value");
        }
        list.push_back({{"chunkIndex", e.chunkIndex},
                        {"speakerIndex", e.speakerIndex},
                        {"startFrame", e.startFrame},
                        {"endFrame", e.endFrame},
                        {"startTime", e.startTime},
                        {"endTime", e.endTime},
                        {"embedding256", e.embedding256},
                        {"rho128", e.rho128},
                        {"cluster", i < assignments.size() ? assignments[i] : -1}});
    }
    try {
        // A temporary file renamed into place, so a failed export never leaves a truncated file.
        platform::fs::atomicWrite(std::filesystem::absolute(path), list.dump());
    } catch (const std::exception& error) {
        // Filesystem and JSON errors reach the caller as exportFailed, with the original message.
        throw OfflineDiarizationError::exportFailed(error.what());
    }
}

// Returns nothing when the two lists differ in length. Labels are one-based, so cluster 0 becomes
// "S1".
std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int>& assignments) {
    std::vector<ChunkEmbedding> out;
    if (timedEmbeddings.size() != assignments.size()) return out;
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i];
        out.push_back({"S" + std::to_string(assignments[i] + 1), static_cast<int>(e.chunkIndex),
                       static_cast<int>(e.speakerIndex), e.startTime, e.endTime, e.embedding256, e.rho128});
    }
    return out;
}

void OfflineDiarizerManager::purgeDiarizerRepo(const std::filesystem::path& modelsDirectory) const {
    // Only the diarizer's own folder; nothing else under the models root is touched.
    const auto folder = modelsDirectory / "speaker-diarization";
    if (std::filesystem::exists(folder)) std::filesystem::remove_all(folder);
}

// Runs one throwaway prediction through the segmentation model and one embedding extraction over
// silence. Each failure is only logged, so a prewarm problem never stops installation. Example: a
// 10 s window at 16000 Hz gives 160000 samples.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    const auto window = static_cast<int64_t>(config_.segmentation.windowDurationSeconds *
                                             static_cast<double>(config_.segmentation.sampleRate));
    try {
        auto audio = platform::MLMultiArray::make({1, 1, window}, platform::MLMultiArrayDataType::float32);
        ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(audio)}});
        models.segmentationModel->prediction(provider);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Segmentation prewarm failed: ") + error.what());
    }
    try {
        const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
        const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, plda, config_);
        SegmentationOutput dummy;
        // A one-chunk, one-frame, one-speaker segmentation with full speaker weight, paired below
        // with one window of silent audio.
        dummy.logProbs = {FrameMatrix(1, 1, {0.0f})};
        dummy.speakerWeights = {FrameMatrix(1, 1, {1.0f})};
        dummy.numChunks = 1;
        dummy.numFrames = 1;
        dummy.numSpeakers = 1;
        dummy.chunkOffsets = {0.0};
        dummy.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
        extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(std::max<int64_t>(window, 0)), 0.0f), dummy);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Embedding prewarm failed: ") + error.what());
    }
}

// Without forceRedownload, an installed set of models means there is nothing to do. A forced call
// purges first. A failed load is logged, the folder is purged and the load tried once more, and a
// second failure propagates. modelLoader_, when set, replaces the default loader in both attempts.
void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           const std::optional<platform::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
    if (!forceRedownload && models()) return;
    const auto root = (directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory()).lexically_normal();
    // A failing purge is only logged, so the retry still runs.
    auto purge = [&] {
        try {
            purgeDiarizerRepo(root);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Could not purge the diarizer models: ") + error.what());
        }
    };
    auto load = [&] {
        return modelLoader_ ? modelLoader_(root, configuration) : OfflineDiarizerModels::load(root, configuration);
    };
    if (forceRedownload) purge();
    OfflineDiarizerModels loaded;
    try {
        loaded = load();
    } catch (const std::exception& error) {
        logger_.warning(std::string("Offline diarizer models failed to load, retrying after a purge: ") + error.what());
        purge();
        loaded = load();
    }
    // Installed before prewarming, so prewarm failures, which are only logged, never undo the
    // installation.
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info("Offline diarizer models installed");
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progressCallback) {
    return prepare(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0.0, progressCallback);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback) {
    // The configuration is checked before any model work or audio access.
    config_.validate();
    // Models load lazily. The snapshot is then read again, because prepareModels installs through
    // initialize instead of returning the models.
    if (!models()) prepareModels();
    const auto snapshot = models();
    if (!snapshot) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto prepareStart = Clock::now();

    const int64_t sampleCount = audioSource->sampleCount();
    const int64_t step = config_.samplesPerStep();
    // Rounds the chunk count up, with a minimum of 1. Example: 50000 samples with a step of 16000
    // give 3 + 1 = 4, and an empty source gives 1.
    const int64_t estimatedChunks = std::max<int64_t>(1, sampleCount / step + (sampleCount % step != 0 ? 1 : 0));

    auto channel = std::make_shared<platform::Channel<SegmentationChunk>>();
    // The workers run under a child token: the first failure cancels the other worker without touching the caller's
    // task, while cancelling the caller cancels both.
    const auto link = platform::CancellationLink::toCurrent();
    const platform::CancellationToken& child = link.token();

    // Guarded by resultLock: the first error and both worker results, all written from the worker
    // threads.
    std::mutex resultLock;
    std::exception_ptr firstError;
    std::optional<std::pair<SegmentationOutput, double>> segmentation;
    std::optional<std::pair<std::vector<TimedEmbedding>, double>> embeddings;
    // Only the first error is kept. Cancelling the child token and finishing the channel with the
    // error keeps the consumer from waiting for chunks that will never come.
    auto fail = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(resultLock);
            if (!firstError) firstError = error;
        }
        child.cancel();
        channel->finish(error);
    };

    // Copied so that each worker lambda captures its own configuration and models by value.
    const auto config = config_;
    const auto models = *snapshot;
    {
        platform::CancellationScope scope(child);
        // Both workers must run at once: the extractor consumes what the segmentation produces.
        platform::TaskGroup group(2);
        group.add([&, config, models] {
            try {
                const auto start = Clock::now();
                const auto forward = channelChunkHandler(channel);
                auto output = OfflineSegmentationProcessor().process(
                    *audioSource, *models.segmentationModel, config, [&](const SegmentationChunk& chunk) {
                        if (progressCallback) progressCallback(chunk.chunkIndex + 1, estimatedChunks);
                        return forward(chunk);
                    });
                // Finishing normally ends the extractor's read loop. On failure, fail finishes the
                // channel with the error instead.
                channel->finish();
                std::lock_guard lock(resultLock);
                segmentation.emplace(std::move(output), platform::secondsSince(start));
            } catch (...) {
                fail(std::current_exception());
            }
        });
        group.add([&, config, models] {
            try {
                const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
                const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, plda, config);
                const auto start = Clock::now();
                auto list = extractor.extractEmbeddings(*audioSource, *channel);
                std::lock_guard lock(resultLock);
                embeddings.emplace(std::move(list), platform::secondsSince(start));
            } catch (...) {
                fail(std::current_exception());
            }
        });
        // When a worker recorded an error, the group's own exception is dropped and the recorded
        // error is rethrown after the scope. Otherwise the group's exception propagates.
        try {
            group.wait();
        } catch (...) {
            // A worker's failure cancels the group, which then reports the cancellation; the failure is the answer.
            std::lock_guard lock(resultLock);
            if (!firstError) throw;
        }
    }
    if (firstError) std::rethrow_exception(firstError);
    if (!segmentation || !embeddings) {
        throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");
    }
    PreparedDiarization prepared;
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(segmentation->first);
    prepared.timedEmbeddings = std::move(embeddings->first);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentation->second;
    prepared.embeddingExtractionSeconds = embeddings->second;
    prepared.prepareWallSeconds = platform::secondsSince(prepareStart);
    return prepared;
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback) {
    return cluster(prepare(std::move(audio), progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progressCallback) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& file,
                                                  const ProgressCallback& progressCallback) {
    // The file is converted to a disk-backed source at the configured sample rate. ScopeExit calls
    // cleanup even when prepare or cluster throws.
    auto converted = AudioSourceFactory().makeDiskBackedSource(file, static_cast<int>(config_.segmentation.sampleRate));
    auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(converted.source));
    ScopeExit cleanup{[&] { source->cleanup(); }};
    return cluster(prepare(source, converted.loadDuration, progressCallback));
}

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    const auto snapshot = models();
    if (!snapshot) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto runStart = Clock::now();
    const PLDATransform pldaTransform(snapshot->pldaRhoModel, snapshot->pldaPsi);
    const auto& embeddings = prepared.timedEmbeddings;
    // Checked before any clustering work, so empty input fails with noSpeechDetected, not a later
    // size error.
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    Matrix embeddingFeatures, rhoFeatures;
    for (const auto& e : embeddings) {
        embeddingFeatures.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rhoFeatures.push_back(e.rho128);
        // Every later step indexes rows by the first row's length.
        if (embeddingFeatures.back().size() != embeddingFeatures.front().size() ||
            rhoFeatures.back().size() != rhoFeatures.front().size()) {
            throw OfflineDiarizationError::processingFailed("Prepared embeddings or rho vectors differ in length");
        }
    }
    const auto clusteringStart = Clock::now();

    const auto training = selectTrainingEmbeddings(embeddings);
    Matrix trainingEmbeddings, trainingRho;
    for (int64_t i : training) {
        trainingEmbeddings.push_back(embeddingFeatures[static_cast<size_t>(i)]);
        trainingRho.push_back(rhoFeatures[static_cast<size_t>(i)]);
    }

    std::vector<int64_t> labels;
    // AHC runs only with two or more training rows, and a single row gets label 0.
    if (trainingEmbeddings.size() >= 2) {
        const AHCClustering ahc(AppLogger("OfflineAHC"), platform::Signposter("com.sonavex.diarization", "offline"));
        for (int label : ahc.cluster(trainingEmbeddings, config_.clustering.threshold)) labels.push_back(label);
    } else if (trainingEmbeddings.size() == 1) {
        labels = {0};
    }

    VBxOutput vbx;
    if (!trainingRho.empty() && !labels.empty()) {
        std::optional<SpeakerCountConstraints> constraints;
        const auto& c = config_.clustering;
        // Constraints are resolved only when at least one speaker-count option is set. Otherwise
        // VBx applies none.
        if (c.minSpeakers || c.maxSpeakers || c.numSpeakers) {
            constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(trainingEmbeddings.size()),
                                                           c.numSpeakers, c.minSpeakers, c.maxSpeakers);
        }
        const VBxClustering refiner(config_, pldaTransform);
        vbx = VBxClustering::applyConstraints(refiner.refine(trainingRho, labels), trainingEmbeddings, constraints);
    } else {
        // Without VBx, the AHC labels become the only row of hard clusters, and the cluster count
        // is the largest label plus one.
        vbx.hardClusters = {labels};
        vbx.numClusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    }

    auto centroids = computeCentroids(trainingEmbeddings, vbx, labels);
    // When no centroid could be derived, the mean of all embeddings becomes the single centroid,
    // so clusterCount is at least 1 from here on.
    if (centroids.empty()) centroids = computeFallbackCentroids(embeddingFeatures);
    const int64_t clusterCount = static_cast<int64_t>(centroids.size());

    std::vector<int> assignments;
    // Constrained assignment is used only when enabled, when VBx left its centroids unadjusted,
    // and when there are at least two clusters. It receives the cosine scores and each embedding's
    // chunk index.
    if (config_.clustering.constrainedAssignment && !vbx.wasAdjusted && clusterCount >= 2) {
        std::vector<int> chunkIndices;
        for (const auto& e : embeddings) chunkIndices.push_back(static_cast<int>(e.chunkIndex));
        assignments = ConstrainedClusterAssignment::assign(centroidScores(embeddingFeatures, centroids), chunkIndices);
    } else {
        assignments = assignEmbeddings(embeddingFeatures, centroids);
    }
    const auto grid = buildChunkAssignments(prepared.segmentation, embeddings, assignments, clusterCount);
    const double speakerClusteringSeconds = platform::secondsSince(clusteringStart);

    // spanEmbedder stays empty unless re-embedding is enabled. The lambda holds shared pointers to
    // the extractor and the source, and any exception for a span becomes nullopt.
    SpanEmbedder spanEmbedder;
    std::shared_ptr<OfflineEmbeddingExtractor> extractor;
    if (config_.zeroVoteReembed.enabled && clusterCount >= 1 && prepared.audioSource) {
        extractor = std::make_shared<OfflineEmbeddingExtractor>(snapshot->fbankModel, snapshot->embeddingModel,
                                                                pldaTransform, config_);
        const auto source = prepared.audioSource;
        spanEmbedder = [extractor, source](double start, double end) -> std::optional<std::vector<float>> {
            try {
                return extractor->embedSpan(*source, start, end);
            } catch (const std::exception&) {
                return std::nullopt;  // that span simply gets no new embedding
            }
        };
    }
    const OfflineReconstruction reconstruction(config_);
    DiarizationResult result;
    result.segments = reconstruction.buildSegments(prepared.segmentation, grid, centroids, spanEmbedder);
    result.speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(result.segments);

    // The export happens after the segments are built, but an export failure throws, so the caller
    // gets no result.
    if (config_.export_.embeddingsPath) exportEmbeddings(embeddings, assignments, *config_.export_.embeddingsPath);
    if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = buildPublicChunkEmbeddings(embeddings, assignments);

    const double clusterSeconds = platform::secondsSince(runStart);
    // Post-processing is the total wall time of prepare and cluster minus the three measured
    // stages. Segmentation and embedding overlap in prepare, so this can go negative. Example: 10
    // s prepare, 2 s cluster, 6 s segmentation, 7 s embedding and 1 s clustering give -2, clamped
    // to 0, and NaN is clamped the same way.
    double postProcessing = prepared.prepareWallSeconds + clusterSeconds - prepared.segmentationSeconds -
                            prepared.embeddingExtractionSeconds - speakerClusteringSeconds;
    if (!(postProcessing >= 0)) postProcessing = 0;
    result.timings = PipelineTimings(snapshot->compilationDuration, prepared.audioLoadingSeconds,
                                     prepared.segmentationSeconds, prepared.embeddingExtractionSeconds,
                                     speakerClusteringSeconds, postProcessing);
    return result;
}

}  // namespace sonavex
