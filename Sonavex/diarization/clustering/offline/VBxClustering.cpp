/*
 * Refines an initial hard clustering of rho features by variational Bayes. refine turns the labels
 * into one-hot responsibilities over densely renumbered clusters, flattens the features row-major
 * and hands everything to runVBx. runVBx alternates speaker-model and responsibility updates until
 * successive ELBOs differ by less than the tolerance, or the iteration limit is reached. Each hard
 * label is the row's largest responsibility. applyConstraints re-clusters the training embeddings
 * with k-means when the cluster count leaves the bounds that SpeakerCountConstraints::resolve
 * derives from the user's options and the row count.
 */
#include "Sonavex/diarization/clustering/offline/VBxClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "Platform/dsp/Blas.hpp"
#include "Platform/dsp/Vector.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/diarization/clustering/KMeansClustering.hpp"

namespace sonavex {

namespace blas = platform::dsp::blas;
namespace dsp = platform::dsp;

namespace {

// This constant goes into each frame's log-normaliser g below.
constexpr double log2Pi = 1.8378770664093453;

const AppLogger& constraintLogger() {
    static const AppLogger logger("OfflineVBx");
    return logger;
}

// Softmax (with `scale`) or plain normalisation of one row in place; a degenerate sum makes the row uniform.
void normalizeRow(double* row, int64_t s, double scale, bool softmax) {
    // The scaled peak is subtracted before exp to avoid overflow. Row (0, 1) with scale 7 becomes
    // (e⁻⁷, 1), which normalises to about (0.0009, 0.9991).
    if (softmax) {
        double peak = -std::numeric_limits<double>::infinity();
        for (int64_t k = 0; k < s; ++k) peak = std::max(peak, scale * row[k]);
        for (int64_t k = 0; k < s; ++k) row[k] = std::exp(scale * row[k] - peak);
    }
    double total = 0;
    for (int64_t k = 0; k < s; ++k) total += row[k];
    // A sum that is zero, negative, NaN or infinite makes the row uniform at 1/s.
    if (!(total > 0) || !std::isfinite(total)) {
        for (int64_t k = 0; k < s; ++k) row[k] = 1.0 / static_cast<double>(s);
        return;
    }
    for (int64_t k = 0; k < s; ++k) row[k] /= total;
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform)
    : config_(std::move(config)), pldaTransform_(std::move(pldaTransform)) {}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int64_t>& initialClusters) const {
    const auto n = static_cast<int64_t>(rhoFeatures.size());
    // No rows, or an empty first row, gives a default VBxOutput.
    if (n == 0 || rhoFeatures.front().empty()) return {};
    const auto d = static_cast<int64_t>(rhoFeatures.front().size());
    for (const auto& row : rhoFeatures) {
        if (static_cast<int64_t>(row.size()) != d) throw std::invalid_argument("VBx: rho rows differ in length");
    }
    platform::SignpostInterval interval(signposter_, "VBx Clustering Algorithm");

    // psi is copied so that it can be replaced by ones when its length differs from the rho width.
    std::vector<double> phi = pldaTransform_.phiParameters();
    if (static_cast<int64_t>(phi.size()) != d) {
        logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                        std::to_string(d) + "); falling back to identity");
        phi.assign(static_cast<size_t>(d), 1.0);
    }

    // Labels of the rows that exist, renumbered densely in ascending order.
    const size_t labelled = std::min(initialClusters.size(), rhoFeatures.size());
    // Labels (5, 2, 5, 9) become columns 2→0, 5→1 and 9→2, so s = 3. Labels beyond the row count
    // are ignored.
    std::map<int64_t, int64_t> column;
    for (size_t j = 0; j < labelled; ++j) column.emplace(initialClusters[j], 0);
    int64_t next = 0;
    for (auto& [label, index] : column) index = next++;
    // s is at least 1, so with no labels every row starts uniform over a single cluster.
    const int64_t s = std::max<int64_t>(1, static_cast<int64_t>(column.size()));

    std::vector<double> initial(static_cast<size_t>(n * s), 0.0);
    if (labelled > 0) {
        // Rows past the end of the labels stay all zero; runVBx's initial softmax then makes them
        // uniform.
        for (size_t j = 0; j < labelled; ++j) initial[j * s + column[initialClusters[j]]] = 1.0;
    } else {
        std::fill(initial.begin(), initial.end(), 1.0 / static_cast<double>(s));
    }

    std::vector<double> features;
    features.reserve(static_cast<size_t>(n * d));
    for (const auto& row : rhoFeatures) features.insert(features.end(), row.begin(), row.end());

    Result result;
    try {
        // 7.0 is the initial softmax scale: a one-hot 1 ends up e⁷ times as heavy as its zeros
        // before normalising.
        result = runVBx({features, n, d, phi, initial, s, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                         config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0});
    } catch (const std::exception& error) {
        logger_.error("VBx failed to prepare BLAS arguments: " + describe(error));
        result = {initial, std::vector<double>(static_cast<size_t>(s), 1.0 / static_cast<double>(s)), {}};
    }

    VBxOutput output;
    output.gamma.resize(static_cast<size_t>(n));
    std::vector<int64_t> labels(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        auto begin = result.gamma.begin() + j * s;
        output.gamma[j].assign(begin, begin + s);
        // The first maximum wins on ties.
        labels[j] = std::max_element(begin, begin + s) - begin;
    }
    output.pi = std::move(result.pi);
    // numClusters is s even when some column wins no row.
    output.hardClusters = {std::move(labels)};
    output.numClusters = s;
    output.elbos = std::move(result.elbos);
    return output;
}

VBxClustering::Result VBxClustering::runVBx(const Arguments& a) {
    constexpr int64_t int32Max = std::numeric_limits<int32_t>::max();
    // Every size must fit in an int, because the BLAS calls take int dimensions.
    if (a.frameCount > int32Max || a.frameCount < 0) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (a.speakerCount > int32Max || a.speakerCount < 0) {
        throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    }
    if (a.dimension > int32Max || a.dimension < 0) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    const int64_t n = a.frameCount, s = a.speakerCount, d = a.dimension;
    const auto un = static_cast<size_t>(n), us = static_cast<size_t>(s), ud = static_cast<size_t>(d);
    Result result;
    // Resizing to n × s pads a short initial matrix with zeros, or cuts off a long one.
    result.gamma = a.initialGamma;
    result.gamma.resize(un * us, 0.0);
    // With no rows or no clusters, runVBx returns early; pi is uniform, or empty when s is 0.
    if (n == 0 || s == 0) {
        result.pi.assign(us, s > 0 ? 1.0 / static_cast<double>(s) : 0.0);
        return result;
    }
    double* gamma = result.gamma.data();
    for (int64_t j = 0; j < n; ++j) {
        // A negative initSmoothing skips the softmax; the plain pass that follows still makes each
        // row sum to 1.
        if (a.initSmoothing >= 0) normalizeRow(gamma + j * s, s, a.initSmoothing, true);
        normalizeRow(gamma + j * s, s, 1.0, false);
    }
    result.pi.assign(us, 1.0 / static_cast<double>(s));
    // With zero feature width, the result is the normalised initial responsibilities and uniform
    // pi.
    if (d == 0) return result;  // no features: nothing to refine, and BLAS takes no empty matrices

    std::vector<double> phi(ud), sqrtPhi(ud);
    for (size_t k = 0; k < ud; ++k) {
        // Flooring phi at 1e-12 keeps its square root and every later product positive.
        phi[k] = a.phi[k] <= 1e-12 ? 1e-12 : a.phi[k];
        sqrtPhi[k] = std::sqrt(phi[k]);
    }
    // Work buffers, allocated once.
    std::vector<double> rho(un * ud), g(un), invL(us * ud), alpha(us * ud), gammaRho(us * ud), logp(un * us), counts(us),
        ones(un, 1.0);
    // Each row gets rho = x ⊙ √φ, while g_j = −½(‖x‖² + d·log2π) uses the raw features.
    for (size_t j = 0; j < un; ++j) {
        const double* x = a.features.data() + j * ud;
        dsp::multiply(x, sqrtPhi.data(), rho.data() + j * ud, ud);
        g[j] = -0.5 * (dsp::sumOfSquares(x, ud) + static_cast<double>(d) * log2Pi);
    }
    const double ratio = a.Fa / a.Fb;
    const int in = static_cast<int>(n), is = static_cast<int>(s), id = static_cast<int>(d);
    // The products have one side of `s` (a few dozen clusters at most): BLAS threads cost more in hand-offs than
    // they save on them, at every frame count, and more so beside the pipeline's own workers. One thread also keeps
    // the rounding the same whatever the machine's core count. The cap holds for these calls alone.
    // The section holds the one-thread turn for all the iterations, so products at the process count on other
    // threads hold the refinement up once at most, not at each of its products.
    constexpr auto oneThread = blas::Threads::one;
    // The section is held for the whole loop, so the one-thread turn is taken once rather than at
    // each product.
    const blas::OneThreadSection oneThreadTurn;
    for (int64_t iteration = 0; iteration < a.maxIterations; ++iteration) {
        // n_s = Σ_j γ_js (γᵀ 1).
        blas::dgemm(blas::Order::rowMajor, blas::Transpose::transpose, blas::Transpose::none, is, 1, in, 1.0, gamma, is,
                    ones.data(), 1, 0.0, counts.data(), 1, oneThread);
        // invL = 1 / (1 + ratio · n_k · φ_c); ratio 2, n_k 3 and φ 0.5 give 0.25. A denominator at
        // or below 1e-12 is replaced by 1e12.
        for (size_t k = 0; k < us; ++k) {
            for (size_t c = 0; c < ud; ++c) {
                const double denominator = 1.0 + ratio * counts[k] * phi[c];
                invL[k * ud + c] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        }
        // α = (Fa/Fb) · invL ⊙ (γᵀ ρ).
        blas::dgemm(blas::Order::rowMajor, blas::Transpose::transpose, blas::Transpose::none, is, id, in, 1.0, gamma, is,
                    rho.data(), id, 0.0, gammaRho.data(), id, oneThread);
        for (size_t i = 0; i < us * ud; ++i) alpha[i] = ratio * invL[i] * gammaRho[i];
        // log p = Fa · (ρ αᵀ − 0.5 Σ_d (invL + α²) φ + G).
        blas::dgemm(blas::Order::rowMajor, blas::Transpose::none, blas::Transpose::transpose, in, is, id, 1.0,
                    rho.data(), id, alpha.data(), id, 0.0, logp.data(), is, oneThread);
        std::vector<double> penalty(us, 0.0), logPi(us);
        for (size_t k = 0; k < us; ++k) {
            double sum = 0;
            for (size_t c = 0; c < ud; ++c) {
                const double al = alpha[k * ud + c];
                sum += (invL[k * ud + c] + al * al) * phi[c];
            }
            penalty[k] = 0.5 * sum;
            // pi is floored at 1e-8, so an emptied cluster contributes about −18.4 instead of −∞.
            logPi[k] = std::log(std::max(result.pi[k], 1e-8));
        }
        double evidence = 0;
        for (size_t j = 0; j < un; ++j) {
            double* row = logp.data() + j * us;
            double peak = -std::numeric_limits<double>::infinity();
            for (size_t k = 0; k < us; ++k) {
                // This builds each frame's full log-score per cluster and tracks its peak for a
                // stable log-sum-exp.
                row[k] = a.Fa * (row[k] - penalty[k] + g[j]) + logPi[k];
                peak = std::max(peak, row[k]);
            }
            double z = 0;
            for (size_t k = 0; k < us; ++k) z += std::exp(row[k] - peak);
            double* out = gamma + j * us;
            // A degenerate normaliser makes the row uniform and adds only the peak to the
            // evidence.
            if (!(z > 0) || !std::isfinite(z)) {
                for (size_t k = 0; k < us; ++k) out[k] = 1.0 / static_cast<double>(s);
                evidence += peak;
                continue;
            }
            for (size_t k = 0; k < us; ++k) out[k] = std::exp(row[k] - peak) / z;
            // The evidence gains log Σ_k exp(row_k), computed stably as peak + log z.
            evidence += peak + std::log(z);
        }
        // The new pi is the column sums of the updated responsibilities, normalised below; a
        // degenerate total makes it uniform.
        blas::dgemm(blas::Order::rowMajor, blas::Transpose::transpose, blas::Transpose::none, is, 1, in, 1.0, gamma, is,
                    ones.data(), 1, 0.0, result.pi.data(), 1, oneThread);
        const double total = dsp::sum(result.pi.data(), us);
        if (!(total > 0) || !std::isfinite(total)) {
            std::fill(result.pi.begin(), result.pi.end(), 1.0 / static_cast<double>(s));
        } else {
            for (auto& w : result.pi) w /= total;
        }
        double sumLogInvL = 0, sumInvL = 0, sumAlpha2 = 0;
        for (size_t i = 0; i < us * ud; ++i) {
            sumLogInvL += std::log(invL[i]);
            sumInvL += invL[i];
            sumAlpha2 += alpha[i] * alpha[i];
        }
        // The ELBO adds Fb/2 · (Σ log invL − Σ invL − Σ α² + s·d) to the evidence.
        const double elbo =
            evidence + (a.Fb / 2.0) * (sumLogInvL - sumInvL - sumAlpha2 + static_cast<double>(s) * static_cast<double>(d));
        result.elbos.push_back(elbo);
        // Convergence needs two ELBOs to compare, so at least two iterations run unless
        // maxIterations stops sooner. If maxIterations is 0 or less, the result is the normalised
        // initial responsibilities.
        if (iteration >= 1 && std::abs(elbo - result.elbos[result.elbos.size() - 2]) < a.epsilon) break;
    }
    return result;
}

VBxOutput VBxClustering::applyConstraints(const VBxOutput& output,
                                          const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    // Without constraints, the output is returned unchanged.
    if (!constraints) return output;
    const int64_t assigned = output.assignedClusterCount();
    const bool outside = assigned < constraints->minSpeakers || assigned > constraints->maxSpeakers;
    // An assigned count outside the bounds is used as it is; otherwise the active cluster count is
    // checked against the bounds.
    const int64_t c = outside ? assigned : output.activeClusterCount();
    int64_t target = 0;
    // The target is the bound that was crossed: the minimum when c is too small, the maximum when
    // c is too large.
    if (c < constraints->minSpeakers) {
        target = constraints->minSpeakers;
    } else if (c > constraints->maxSpeakers) {
        target = constraints->maxSpeakers;
    } else {
        return output;
    }
    constraintLogger().info("Speaker count " + std::to_string(c) + " outside bounds [" +
                            std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                            "]; re-clustering to " + std::to_string(target));
    const int clusters = static_cast<int>(std::min<int64_t>(target, std::numeric_limits<int>::max()));
    // k-means runs with fixed arguments on the training embeddings. Only the labels, centroids and
    // counts come from it; gamma, pi and elbos are carried over from the VBx output.
    auto kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, clusters, 100, 10, 0);
    VBxOutput adjusted;
    adjusted.gamma = output.gamma;
    adjusted.pi = output.pi;
    adjusted.elbos = output.elbos;
    adjusted.hardClusters = {std::vector<int64_t>(kmeans.clusters.begin(), kmeans.clusters.end())};
    adjusted.centroids = std::move(kmeans.centroids);
    adjusted.numClusters = target;
    adjusted.wasAdjusted = true;
    adjusted.originalClusterCount = c;
    return adjusted;
}

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t n, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
    // upper is numSpeakers, else maxSpeakers, else n, then clamped to [1, n]. With n = 5 and
    // maxSpeakers 8, upper is 5.
    int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : n;
    upper = std::max<int64_t>(std::min(upper, n), 1);
    // lower is numSpeakers, else minSpeakers, else 1, and may not exceed n.
    int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    lower = std::min(lower, n);
    // With n = 3, minSpeakers 4 and maxSpeakers 2, lower becomes 3, which exceeds 2, so it is
    // clamped to 2.
    if (lower > upper) {
        constraintLogger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                                   "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    // The floor of 1 is applied last, so a minimum of 0 or below, or n = 0, ends at 1.
    lower = std::max<int64_t>(lower, 1);
    SpeakerCountConstraints result;
    result.minSpeakers = lower;
    result.maxSpeakers = upper;
    // numSpeakers is set only when the bounds coincide, for example min = max = 2.
    if (lower == upper) result.numSpeakers = lower;
    constraintLogger().info("Resolved constraints: numSpeakers=" +
                            (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                            ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return result;
}

}  // namespace sonavex
