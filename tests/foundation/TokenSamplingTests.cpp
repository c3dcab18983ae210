// The token-sampling steps the speech-token engines chain: each step's edge cases, and that a draw takes exactly one
// uniform value from the generator whatever the weights (the engines' seeded outputs depend on it).
#include "Sonavex/foundation/TokenSampling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonavex {
namespace {

namespace TS = TokenSampling;
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(TokenSampling, RepetitionPenaltyCountsEachIdOnceAndMayLeaveNonFiniteAlone) {
    std::vector<float> logits{2.0f, -2.0f, 4.0f, kInf, -kInf};
    const std::vector<std::int64_t> generated{0, 0, 1, 7, -1, 3, 4};
    auto penalised = logits;
    TS::penaliseRepetition(penalised, generated, 2.0f, TS::NonFiniteLogits::penalised);
    EXPECT_EQ(penalised, (std::vector<float>{1.0f, -4.0f, 4.0f, kInf, -kInf}));
    // A negative penalty flips infinities unless they are left alone.
    auto flipped = logits;
    TS::penaliseRepetition(flipped, generated, -1.0f, TS::NonFiniteLogits::penalised);
    EXPECT_EQ(flipped[3], -kInf);
    auto kept = logits;
    TS::penaliseRepetition(kept, generated, -1.0f, TS::NonFiniteLogits::leftAlone);
    EXPECT_EQ(kept[3], kInf);
    EXPECT_EQ(kept[4], -kInf);
    EXPECT_EQ(kept[0], -2.0f);
}

TEST(TokenSampling, TopKMaskKeepsTiesAndCandidatesScanOnce) {
    std::vector<float> logits{1.0f, 3.0f, 3.0f, 0.5f, 2.0f};
    TS::keepTopK(logits, 2);
    EXPECT_EQ(logits, (std::vector<float>{-kInf, 3.0f, 3.0f, -kInf, -kInf}));
    std::vector<float> unchanged{1.0f, 2.0f};
    TS::keepTopK(unchanged, 0);
    TS::keepTopK(unchanged, 2);
    EXPECT_EQ(unchanged, (std::vector<float>{1.0f, 2.0f}));

    const std::vector<float> scores{1.0f, 5.0f, 5.0f, 4.0f, 0.0f};
    // Candidates come in slot order: each new one replaces the weakest slot.
    const auto ids = [](const std::vector<TS::Candidate>& c) {
        std::vector<std::int64_t> out;
        for (const auto& x : c) out.push_back(x.index);
        return out;
    };
    EXPECT_EQ(ids(TS::topKCandidates(scores, 2, std::nullopt)), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(ids(TS::topKCandidates(scores, 2, 1)), (std::vector<std::int64_t>{3, 2}));  // id 1 excluded
    // A later equal score does not displace an earlier one.
    EXPECT_EQ(ids(TS::topKCandidates(scores, 1, std::nullopt)), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(TS::topKCandidates(scores, 99, std::nullopt).size(), 5u);  // clamped to the eligible count
    EXPECT_EQ(TS::topKCandidates(scores, -3, 4).size(), 1u);
    EXPECT_TRUE(TS::topKCandidates(std::vector<float>{1.0f}, 1, 0).empty());
    const auto unfilled = TS::topKCandidates(std::vector<float>{-kInf, -kInf}, 2, std::nullopt);
    EXPECT_EQ(unfilled[0].index, -1);
}

TEST(TokenSampling, WeightsMinPAndNucleus) {
    std::vector<float> logits{0.0f, -kInf, std::log(3.0f)};
    const float total = TS::expWeights(logits, logits);  // in place
    EXPECT_FLOAT_EQ(logits[0], 1.0f / 3.0f);
    EXPECT_EQ(logits[1], 0.0f);
    EXPECT_FLOAT_EQ(logits[2], 1.0f);
    EXPECT_FLOAT_EQ(total, 4.0f / 3.0f);

    std::vector<float> p{0.5f, 0.04f, 0.3f, 0.16f};
    TS::keepMinP(p, 0.1f);  // below 0.05 goes
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_FLOAT_EQ(p[0] + p[2] + p[3], 1.0f);
    std::vector<float> none{0.5f, 0.5f};
    TS::keepMinP(none, 2.0f);  // nothing reaches twice the top: all zero, not divided by 0
    EXPECT_EQ(none, (std::vector<float>{0.0f, 0.0f}));

    const std::vector<float> weights{1.0f, 4.0f, 2.0f, 2.0f, 1.0f};
    auto cut = TS::nucleus(weights, 10.0f, 0.7f);
    EXPECT_EQ(cut.order, (std::vector<std::int64_t>{1, 2, 3, 0, 4}));  // equal weights keep id order
    EXPECT_EQ(cut.kept, 3u);
    EXPECT_FLOAT_EQ(cut.mass, 0.8f);
    cut = TS::nucleus(weights, 10.0f, 1.5f);  // never reached: everything kept
    EXPECT_EQ(cut.kept, 5u);
    EXPECT_FLOAT_EQ(cut.mass, 1.0f);
}

TEST(TokenSampling, DrawTakesOneUniformAndWalksTheWeights) {
    const std::vector<float> weights{0.0f, 0.25f, 0.0f, 0.75f, 0.0f};
    for (std::uint64_t seed = 1; seed < 200; ++seed) {
        SplitMix64 rng(seed), mirror(seed);
        const float u = static_cast<float>(mirror.nextUniform());
        const std::size_t skipped = TS::draw(weights, 1.0f, rng, TS::ZeroWeights::skipped);
        EXPECT_EQ(rng.state, mirror.state) << seed;  // one uniform, no more
        EXPECT_EQ(skipped, u <= 0.25f ? 1u : 3u) << seed;
        // Scaled by the total: the same split of unnormalised weights.
        SplitMix64 again(seed);
        const std::vector<float> doubled{0.0f, 0.5f, 0.0f, 1.5f, 0.0f};
        EXPECT_EQ(TS::draw(doubled, 2.0f, again, TS::ZeroWeights::skipped), skipped) << seed;
    }
    // Rounding that leaves the draw unspent: the last positive id, or the last id when zeros are walked.
    const std::vector<float> unspent{0.2f, 0.3f, 0.0f};
    SplitMix64 a(5), b(5);
    EXPECT_EQ(TS::draw(unspent, 100.0f, a, TS::ZeroWeights::skipped), 1u);
    EXPECT_EQ(TS::draw(unspent, 100.0f, b, TS::ZeroWeights::walked), 2u);
    SplitMix64 c(5);
    EXPECT_EQ(TS::draw(std::vector<float>{}, 1.0f, c, TS::ZeroWeights::skipped), 0u);
    EXPECT_NE(c.state, SplitMix64(5).state);  // the empty draw still takes its uniform
}

}  // namespace
}  // namespace sonavex
