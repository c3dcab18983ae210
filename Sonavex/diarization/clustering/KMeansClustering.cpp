/*
 * Groups embedding vectors into k clusters with a seeded, repeatable k-means. clusterWithCentroids
 * checks its arguments, scales each embedding to unit length and takes k distinct embeddings from
 * a seeded shuffle as the starting centroids. It then alternates assignToCentroids and
 * updateCentroids until the assignment stops changing or maxIterations runs out. One SeededRNG
 * drives both the shuffle and the reseeding of empty clusters, so a seed fixes the whole run.
 * clusterWithCentroidsNInit repeats this with consecutive seeds and keeps the run whose summed
 * squared distance to the normalized embeddings is smallest.
 */
#include "Sonavex/diarization/clustering/KMeansClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "Platform/dsp/Vector.hpp"
#include "Platform/system/Signposter.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

namespace {

// Serves as the starting "no centroid yet" distance and as the distance between vectors of
// different lengths.
constexpr double largestFinite = std::numeric_limits<double>::max();

const AppLogger& kMeansClusteringLogger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

const platform::Signposter& signposter() {
    static const platform::Signposter instance("com.sonavex.diarization",
                                               std::string(platform::Signposter::pointsOfInterest));
    return instance;
}

// Squared Euclidean distance; vectors of different lengths are as far apart as a finite distance can be.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& scratch) {
    if (a.size() != b.size()) return largestFinite;
    scratch.resize(a.size());
    platform::dsp::subtract(a.data(), b.data(), scratch.data(), a.size());
    return platform::dsp::sumOfSquares(scratch.data(), scratch.size());
}

}  // namespace

// Maps a 64-bit draw into [0, bound) by taking the high half of draw × bound; the low half flags
// the few draws that would favour some results, and those are redrawn. threshold is 2^64 mod bound
// computed in 64 bits. For a bound of 3 it is 1, so only a low half of 0 is redrawn. A bound of 0
// returns 0 without reaching the modulo.
uint64_t KMeansClustering::SeededRNG::next(uint64_t bound) {
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<uint64_t>(product);
    if (low < bound) {
        const uint64_t threshold = (0 - bound) % bound;  // (2^64 - bound) mod bound
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<uint64_t>(product);
        }
    }
    return static_cast<uint64_t>(product >> 64);
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                int numClusters, int maxIterations,
                                                                std::optional<uint64_t> seed) {
    platform::SignpostInterval interval(signposter(), "KMeans Clustering");
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t d = embeddings.front().size();
    // The dimension comes from the first embedding; if it is zero, every embedding goes to cluster
    // 0 and there are no centroids.
    if (d == 0) return {std::vector<int>(n, 0), {}};
    // A NaN or infinite value has no direction: every distance to it is NaN, which would pull every real embedding
    // into one cluster. Such input is refused like the other unusable arguments.
    for (std::size_t e = 0; e < n; ++e) {
        for (double v : embeddings[e]) {
            if (!std::isfinite(v)) {
                kMeansClusteringLogger().error("Embedding " + std::to_string(e) + " holds a value that is not finite");
                return {std::vector<int>(n, 0), {}};
            }
        }
    }
    // A negative numClusters makes k negative, so it takes the all-zero result on the next line.
    const long k = std::min<long>(static_cast<long>(n), numClusters);
    if (k <= 0) return {std::vector<int>(n, 0), {}};
    // k is positive here, so numClusters is too and the cast is exact. When there are no more
    // embeddings than clusters, each embedding is its own cluster and the centroids are the raw
    // embeddings, not normalized copies.
    if (static_cast<std::size_t>(numClusters) >= n) {
        std::vector<int> identity(n);
        std::iota(identity.begin(), identity.end(), 0);
        return {std::move(identity), embeddings};
    }
    if (maxIterations < 0) {
        kMeansClusteringLogger().error("maxIterations must not be negative, got " + std::to_string(maxIterations));
        return {std::vector<int>(n, 0), {}};
    }

    // Without a seed the RNG starts from 0, so unseeded runs also repeat.
    SeededRNG rng{seed.value_or(0)};
    const auto normalized = normalizeEmbeddings(embeddings);
    auto centroids = initializeCentroids(normalized, static_cast<std::size_t>(k), rng);
    std::vector<int> previous(n, 0);
    // Zero iterations return the starting centroids with every embedding in cluster 0, since no
    // assignment was computed.
    if (maxIterations == 0) return {std::move(previous), std::move(centroids)};

    for (int iteration = 1; iteration <= maxIterations; ++iteration) {
        std::vector<int> assignment = assignToCentroids(normalized, centroids);
        // previous starts as all zeros, so a first assignment that puts every embedding in cluster
        // 0 ends the loop at once with the initial centroids.
        if (assignment == previous) return {std::move(assignment), std::move(centroids)};
        // The centroids are rebuilt from the new assignment before the last-iteration return, so
        // the returned centroids are the means of the returned clusters, except for clusters that
        // were empty and reseeded.
        centroids = updateCentroids(normalized, assignment, static_cast<std::size_t>(k), d, rng);
        if (iteration == maxIterations) return {std::move(assignment), std::move(centroids)};
        previous = std::move(assignment);
    }
    return {std::move(previous), std::move(centroids)};  // not reached
}

KMeansClustering::Result KMeansClustering::clusterWithCentroidsNInit(
    const std::vector<std::vector<double>>& embeddings, int numClusters, int maxIterations, int nInit,
    uint64_t baseSeed) {
    // A negative numClusters does not count as all singletons; each run then returns all zeros
    // with no centroids and an inertia of 0, so the first run is kept.
    const bool allSingletons = numClusters >= 0 && static_cast<std::size_t>(numClusters) >= embeddings.size();
    if (allSingletons || nInit < 2) return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    // The embeddings are normalized once here to score every run; each call to
    // clusterWithCentroids normalizes again for itself.
    const auto normalized = normalizeEmbeddings(embeddings);
    std::vector<double> scratch;
    double bestInertia = largestFinite;
    std::optional<Result> best;
    for (int i = 0; i < nInit; ++i) {
        Result run = clusterWithCentroids(embeddings, numClusters, maxIterations,
                                          baseSeed + static_cast<uint64_t>(i));
        double inertia = 0.0;
        for (std::size_t e = 0; e < normalized.size() && e < run.clusters.size(); ++e) {
            const int c = run.clusters[e];
            if (c < 0 || static_cast<std::size_t>(c) >= run.centroids.size()) continue;
            inertia += squaredDistance(normalized[e], run.centroids[static_cast<std::size_t>(c)], scratch);
        }
        // Strict less-than keeps the earliest run on ties.
        if (inertia < bestInertia) {
            bestInertia = inertia;
            best = std::move(run);
        }
    }
    // best stays empty only when no run's inertia falls below largestFinite, as when an embedding
    // of another length adds largestFinite. The base-seed run is then returned.
    if (!best) return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    return std::move(*best);
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(
    const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> out;
    out.reserve(embeddings.size());
    for (const auto& vector : embeddings) {
        const double norm = std::sqrt(platform::dsp::sumOfSquares(vector.data(), vector.size()));
        // Only an infinite norm that comes from finite values takes this path; a vector holding
        // infinity or NaN falls to the branches below.
        if (std::isinf(norm) && std::all_of(vector.begin(), vector.end(), [](double v) { return std::isfinite(v); })) {
            // The squared norm of large finite values overflows; scaled by the largest magnitude first it cannot,
            // so such a vector keeps its direction instead of collapsing to zeros.
            double largest = 0.0;
            for (double v : vector) largest = std::max(largest, std::fabs(v));
            std::vector<double> unit(vector.size());
            // Example: [1e200, 1e200] has an infinite squared norm; dividing by 1e200 gives [1,
            // 1], and dividing that by its norm √2 gives about [0.707, 0.707].
            platform::dsp::divideScalar(vector.data(), largest, unit.data(), vector.size());
            const double root = std::sqrt(platform::dsp::sumOfSquares(unit.data(), unit.size()));
            platform::dsp::divideScalar(unit.data(), root, unit.data(), unit.size());
            out.push_back(std::move(unit));
        } else if (norm > 1e-10) {
            std::vector<double> unit(vector.size());
            platform::dsp::divideScalar(vector.data(), norm, unit.data(), vector.size());
            out.push_back(std::move(unit));
        } else {
            // A vector whose norm is at most 1e-10, such as all zeros, is kept as it is rather
            // than divided by almost nothing.
            out.push_back(vector);
        }
    }
    return out;
}

std::vector<std::vector<double>> KMeansClustering::initializeCentroids(const std::vector<std::vector<double>>& from,
                                                                       std::size_t k, SeededRNG& rng) {
    const std::size_t n = from.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Each position i swaps with one drawn evenly from positions i to n-1, so the first k entries
    // are k distinct indices; k must not exceed n, which clusterWithCentroids ensures.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const auto j = static_cast<std::size_t>(rng.next(n - i));
        std::swap(order[i], order[i + j]);
    }
    std::vector<std::vector<double>> centroids;
    centroids.reserve(k);
    for (std::size_t c = 0; c < k; ++c) centroids.push_back(from[order[c]]);
    return centroids;
}

std::vector<int> KMeansClustering::assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                     const std::vector<std::vector<double>>& centroids) {
    std::vector<int> assignment(embeddings.size(), 0);
    std::vector<double> scratch;
    for (std::size_t e = 0; e < embeddings.size(); ++e) {
        double best = largestFinite;
        int chosen = 0;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double distance = squaredDistance(embeddings[e], centroids[c], scratch);
            // Strict less-than gives ties to the lowest centroid. A NaN distance never wins, and
            // an embedding whose every distance is largestFinite stays in cluster 0.
            if (distance < best) {
                best = distance;
                chosen = static_cast<int>(c);
            }
        }
        assignment[e] = chosen;
    }
    return assignment;
}

std::vector<std::vector<double>> KMeansClustering::updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                   const std::vector<int>& assignments, std::size_t k,
                                                                   std::size_t dimension, SeededRNG& rng) {
    std::vector<std::vector<double>> sums(k, std::vector<double>(dimension, 0.0));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t e = 0; e < embeddings.size(); ++e) {
        const auto c = static_cast<std::size_t>(assignments[e]);
        // An embedding of another length adds the coordinates the centroid has.
        const std::size_t shared = std::min(dimension, embeddings[e].size());
        platform::dsp::add(sums[c].data(), embeddings[e].data(), sums[c].data(), shared);
        ++counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] > 0) {
            const double scale = 1.0 / static_cast<double>(counts[c]);
            platform::dsp::multiplyScalar(sums[c].data(), scale, sums[c].data(), dimension);
        } else {
            // An empty cluster restarts at a randomly drawn embedding. The draw uses the shared
            // RNG, so later draws in the run depend on how many clusters emptied.
            sums[c] = embeddings[static_cast<std::size_t>(rng.next(embeddings.size()))];
        }
    }
    return sums;
}

}  // namespace sonavex
