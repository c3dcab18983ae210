/*
 * Applies the sampling steps in place on caller-owned spans: reshaping logits (repetition penalty,
 * scaling, top-k masking), turning logits into weights, min-p filtering, nucleus ordering and one
 * weighted draw. An excluded id is −∞ as a logit, which expWeights turns into weight 0, so masking
 * by keepTopK carries through to the draw. Only draw consumes randomness, one uniform per call.
 */
#include "Sonavex/foundation/TokenSampling.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

namespace sonavex::TokenSampling {

namespace {

constexpr float kExcludedLogit = -std::numeric_limits<float>::infinity();

}  // namespace

void penaliseRepetition(std::span<float> logits, std::span<const std::int64_t> generated, float penalty,
                        NonFiniteLogits nonFinite) {
    const auto n = static_cast<std::int64_t>(logits.size());
    // Each distinct id once, however often it was generated.
    std::vector<unsigned char> seen(logits.size(), 0);
    for (const std::int64_t id : generated) {
        if (id < 0 || id >= n || seen[static_cast<std::size_t>(id)]) continue;
        seen[static_cast<std::size_t>(id)] = 1;
        float& v = logits[static_cast<std::size_t>(id)];
        if (nonFinite == NonFiniteLogits::leftAlone && !std::isfinite(v)) continue;
        // With a penalty above 1, both branches lower the logit: −1 becomes −2, and 4 becomes 2.
        v = v < 0 ? v * penalty : v / penalty;
    }
}

void scale(std::span<float> logits, float factor) {
    for (float& v : logits) v *= factor;
}

void keepTopK(std::span<float> logits, std::int64_t k) {
    if (k < 1 || k >= static_cast<std::int64_t>(logits.size())) return;
    std::vector<float> sorted(logits.begin(), logits.end());
    // nth_element with greater puts the k-th largest value at index k − 1. For {3, 1, 3, 2} with k
    // = 2 the threshold is 3, so both 3s stay and 1 and 2 become −∞.
    std::nth_element(sorted.begin(), sorted.begin() + (k - 1), sorted.end(), std::greater<float>());
    const float threshold = sorted[static_cast<std::size_t>(k - 1)];
    for (float& v : logits)
        if (v < threshold) v = kExcludedLogit;
}

std::vector<Candidate> topKCandidates(std::span<const float> logits, std::int64_t k,
                                      std::optional<std::int64_t> excluding) {
    const auto n = static_cast<std::int64_t>(logits.size());
    const bool excludes = excluding && *excluding >= 0 && *excluding < n;
    const std::int64_t eligible = n - (excludes ? 1 : 0);
    if (eligible <= 0) return {};
    // A k below 1 or above the eligible count would leave no slot or empty slots: clamp it.
    k = std::clamp<std::int64_t>(k, 1, eligible);
    std::vector<Candidate> slots(static_cast<std::size_t>(k));
    std::size_t weakest = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (excludes && i == *excluding) continue;
        const float value = logits[static_cast<std::size_t>(i)];
        // Slots start at −∞ and the test is strict, so an equal value never displaces and NaN
        // never enters. After a replacement, the weakest slot is found again by a scan. For {1, 4,
        // 2} with k = 2 the result is [{2, 2}, {1, 4}].
        if (value > slots[weakest].value) {
            slots[weakest] = {i, value};
            weakest = 0;
            for (std::size_t j = 1; j < slots.size(); ++j)
                if (slots[j].value < slots[weakest].value) weakest = j;
        }
    }
    return slots;
}

float expWeights(std::span<const float> logits, std::span<float> weights) {
    if (logits.empty()) return 0;
    // Subtracting the maximum keeps every exp at or below 1. When all logits are −∞, every weight
    // is 0 and the sum is 0.
    const float m = *std::max_element(logits.begin(), logits.end());
    float sum = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (logits[i] == kExcludedLogit) {
            weights[i] = 0.0f;
            continue;
        }
        weights[i] = std::exp(logits[i] - m);
        sum += weights[i];
    }
    return sum;
}

void normalise(std::span<float> weights, float total) {
    // The total is not checked; callers pass a positive one.
    for (float& v : weights) v /= total;
}

void keepMinP(std::span<float> probabilities, float minP) {
    if (probabilities.empty()) return;
    // For {0.5, 0.3, 0.2} with minP 0.5, the cut is 0.25: 0.2 becomes 0, and the rest divided by
    // 0.8 give {0.625, 0.375, 0}.
    const float top = std::max(0.0f, *std::max_element(probabilities.begin(), probabilities.end()));
    float sum = 0;
    for (float& v : probabilities) {
        if (v < minP * top) v = 0;
        sum += v;
    }
    // No mass left (min-p above 1): nothing is positive, so a draw returns id 0.
    if (sum > 0) normalise(probabilities, sum);
}

Nucleus nucleus(std::span<const float> weights, float total, float topP) {
    Nucleus result;
    result.order.resize(weights.size());
    std::iota(result.order.begin(), result.order.end(), std::int64_t{0});
    std::stable_sort(result.order.begin(), result.order.end(), [&](std::int64_t a, std::int64_t b) {
        return weights[static_cast<std::size_t>(a)] > weights[static_cast<std::size_t>(b)];
    });
    // If rounding keeps the running mass below topP, every id stays kept. For weights {1, 3, 1},
    // total 5 and topP 0.7, the order is [1, 0, 2] and the mass goes 0.6, then 1.0, so kept is 2.
    result.kept = result.order.size();
    for (std::size_t k = 0; k < result.order.size(); ++k) {
        result.mass += weights[static_cast<std::size_t>(result.order[k])] / total;
        if (result.mass >= topP) {
            result.kept = k + 1;
            break;
        }
    }
    return result;
}

std::size_t draw(std::span<const float> weights, float total, SplitMix64& rng, ZeroWeights zeros) {
    // For weights {1, 2, 1}, total 4 and a uniform of 0.5, the target is 2: it falls to 1 after id
    // 0 and to −1 after id 1, so id 1 is returned.
    float target = total * static_cast<float>(rng.nextUniform());
    std::size_t last = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (zeros == ZeroWeights::skipped && !(weights[i] > 0)) continue;
        target -= weights[i];
        if (target <= 0) return i;
        // Only walked ids update last, so in skipped mode it ends on the last positive id. With no
        // weights it stays 0.
        last = i;
    }
    return last;
}

}  // namespace sonavex::TokenSampling
