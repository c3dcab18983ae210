#pragma once
// Seeded k-means on L2-normalised embeddings, and a multi-start variant that keeps the run with the smallest
// inertia. Randomness comes only from the seed: equal inputs and seeds give equal results.
#include <cstdint>
#include <optional>
#include <vector>

namespace sonavex {

class KMeansClustering {
public:
    struct Result {
        std::vector<int> clusters;
        std::vector<std::vector<double>> centroids;
        bool operator==(const Result&) const = default;
    };

    // 64-bit linear congruential generator; next() returns the new state.
    struct SeededRNG {
        uint64_t state = 0;
        uint64_t next() {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return state;
        }
        // Uniform in [0, bound) for bound > 0, by the multiply-and-reject draw (the high half of a 128-bit product).
        uint64_t next(uint64_t bound);
    };

    // One run. numClusters >= n gives the identity assignment and the input embeddings as centroids; k <= 0, an
    // empty first embedding or a negative maxIterations gives n zeros and no centroids. An absent seed is 0.
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int numClusters,
                                       int maxIterations, std::optional<uint64_t> seed);

    // nInit runs with seeds baseSeed, baseSeed + 1, ... (wrapping); the earliest run of smallest inertia wins.
    static Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, int numClusters,
                                            int maxIterations, int nInit, uint64_t baseSeed);

private:
    static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
    static std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& from,
                                                                std::size_t k, SeededRNG& rng);
    static std::vector<int> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                              const std::vector<std::vector<double>>& centroids);
    static std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                            const std::vector<int>& assignments, std::size_t k,
                                                            std::size_t dimension, SeededRNG& rng);
};

}  // namespace sonavex
