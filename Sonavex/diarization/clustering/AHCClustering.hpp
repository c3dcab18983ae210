#pragma once
// Agglomerative hierarchical clustering of speaker embeddings with centroid linkage: L2-normalise, build the
// dendrogram with the native clustering core, cut it at a distance threshold and number the clusters by first
// appearance. Never fails: a failed native call degrades to one cluster per embedding.
#include <utility>
#include <vector>

#include "Platform/system/Signposter.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class AHCClustering {
public:
    AHCClustering(AppLogger logger, platform::Signposter signposter)
        : logger_(std::move(logger)), signposter_(std::move(signposter)) {}

    // One cluster id per embedding, ids 0 ... k - 1 by first appearance (embedding 0 is always in cluster 0).
    // `threshold` is a Euclidean distance between unit vectors, clamped to [0, 2] (NaN reads as 0); merges at or
    // below it join. Embeddings whose length differs from the first one's give one cluster per embedding.
    std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    const AppLogger& logger() const { return logger_; }
    const platform::Signposter& signposter() const { return signposter_; }

private:
    static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                 std::size_t dimension);
    double clampDistanceThreshold(double threshold) const;
    static std::vector<int> assignmentsFromDendrogram(const std::vector<double>& dendrogram, std::size_t count,
                                                      double distanceThreshold);
    static std::vector<int> remapClusterIds(const std::vector<int>& ids);

    AppLogger logger_;
    platform::Signposter signposter_;
};

}  // namespace sonavex
