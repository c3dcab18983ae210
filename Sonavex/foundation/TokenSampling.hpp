#pragma once
// The steps token samplers and decoders are built from. Each engine chains the steps it uses in its own order with
// its own constants; the steps keep every engine's arithmetic to the bit, so a seeded synthesis draws the same tokens.
//
// Logits are scores (any real, −∞ for an excluded id); weights are non-negative, not necessarily summing to 1.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "Sonavex/foundation/SplitMix64.hpp"

namespace sonavex::TokenSampling {

enum class NonFiniteLogits { penalised, leftAlone };

// The logit of each distinct id in `generated` (ids outside the logits ignored) divided by `penalty` when it is not
// negative and multiplied by it when negative. With `leftAlone`, ±∞ and NaN logits are not touched.
void penaliseRepetition(std::span<float> logits, std::span<const std::int64_t> generated, float penalty,
                        NonFiniteLogits nonFinite);

// Every logit multiplied by `factor` (the reciprocal of the temperature the engine settled on).
void scale(std::span<float> logits, float factor);

// Logits below the k-th largest become −∞ (ties with it stay, so more than k may remain); nothing changes for k
// below 1 or not below the count.
void keepTopK(std::span<float> logits, std::int64_t k);

// The k largest logits, found in one scan (a later equal value does not displace an earlier one), skipping the id
// `excluding`, in slot order (not sorted). k is clamped to [1, eligible ids]; empty when no id is eligible. A slot no
// logit beat (all −∞ or NaN) keeps index −1 and value −∞.
struct Candidate {
    std::int64_t index = -1;
    float value = -std::numeric_limits<float>::infinity();
};
std::vector<Candidate> topKCandidates(std::span<const float> logits, std::int64_t k,
                                      std::optional<std::int64_t> excluding);

// weights[i] = exp(logits[i] − max) (0 for −∞ logits); returns their sum in index order. `weights` has the logits'
// size and may be the logits themselves.
float expWeights(std::span<const float> logits, std::span<float> weights);

// Every weight divided by `total`.
void normalise(std::span<float> weights, float total);

// Min-p on probabilities: those below minP × the largest (floored at 0) become 0; the rest are divided by their sum
// when it is positive.
void keepMinP(std::span<float> probabilities, float minP);

// Nucleus (top-p): ids in decreasing weight (equal weights in id order) until the running sum of weight / total
// reaches topP. `order` lists every id; the first `kept` are inside; `mass` is the running sum at the cut (all of
// it when topP is never reached).
struct Nucleus {
    std::vector<std::int64_t> order;
    std::size_t kept = 0;
    float mass = 0;
};
Nucleus nucleus(std::span<const float> weights, float total, float topP);

enum class ZeroWeights {
    // Ids of weight 0 (or NaN) are passed over; when rounding leaves the draw unspent, the last positive id.
    skipped,
    // Every id is walked; when rounding leaves the draw unspent, the last id.
    walked,
};

// One uniform draw u from `rng`, scaled by `total`; the first id at which the running difference u − Σ weights
// reaches 0 or below. 0 for no weights.
std::size_t draw(std::span<const float> weights, float total, SplitMix64& rng, ZeroWeights zeros);

}  // namespace sonavex::TokenSampling
