#pragma once
// The last stage: lays every window onto one global frame grid, decides per frame how many speakers talk and which
// clusters they are, re-embeds single-speaker stretches that no cluster claimed, and turns the per-frame cluster
// sets into merged, filtered and (optionally) non-overlapping timed segments. Also averages segment embeddings into a
// speaker database, and carries a prepared recording between the pipeline's steps.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonavex/diarization/clustering/DiarizerTypes.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioSampleSource.hpp"

namespace sonavex {

namespace ZeroVoteReembedder {
struct Assignment {
    int64_t clusterIndex = 0;
    std::vector<double> similarities;
};
// Half-open frame ranges [first, last + 1) of single-speaker frames without any activation, at least
// minDurationSeconds long.
std::vector<std::pair<int64_t, int64_t>> detectRuns(const std::vector<int64_t>& speakerCountPerFrame,
                                                    const std::vector<std::vector<double>>& activationSums,
                                                    double frameDuration, double minDurationSeconds);
// The centroid of largest cosine (first on ties); nothing for an empty or non-finite embedding, no centroids, a
// centroid of another length or a non-finite cosine.
std::optional<Assignment> assignment(const std::vector<float>& embedding,
                                     const std::vector<std::vector<double>>& centroids);
}  // namespace ZeroVoteReembedder

// (startSeconds, endSeconds) → embedding, or nothing when it could not be made.
using SpanEmbedder = std::function<std::optional<std::vector<float>>(double, double)>;

class OfflineReconstruction {
public:
    // Global frames a grid may hold beyond what its windows' own frames could cover; offsets that would need more
    // (a NaN or huge chunk offset) yield no segments rather than a huge allocation.
    static constexpr int64_t gridSlackFrames = 1 << 20;

    explicit OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

    // `hardClusters[i][k]` is the global cluster of local slot k of window i (negative: unassigned). Segments leave
    // the frame walk in cluster-index order, so equal start times keep a deterministic order.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = {}) const;

    // Label → mean embedding. Embeddings whose length differs from the label's first one are skipped.
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

    // Exposed for tests: the post-processing steps.
    static std::vector<TimedSpeakerSegment> mergeSegments(const std::vector<TimedSpeakerSegment>& segments,
                                                          double gapThreshold);
    std::vector<TimedSpeakerSegment> sanitize(const std::vector<TimedSpeakerSegment>& segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    const OfflineDiarizerConfig& config() const { return config_; }

private:
    struct Accumulator {
        double start, end, scoreSum;
        int64_t frameCount;
    };

    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineReconstruction"};
};

struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double prepareWallSeconds = 0;

    int64_t embeddingCount() const { return static_cast<int64_t>(timedEmbeddings.size()); }
    int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

}  // namespace sonavex
