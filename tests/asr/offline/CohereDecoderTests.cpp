// The Cohere decoding loop's pieces: penalties, n-gram bans, masks in both element types, logits of any type.
#include <gtest/gtest.h>

#include "Sonavex/asr/offline/CoherePipeline.hpp"

namespace sonavex {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Penalty 1.2 on the history {0, 1}: 2.4 is divided to 2.0 and -1.0 is multiplied to -1.2, while
// the unseen 5.0 stays. A penalty of 1.0 changes nothing.
TEST(CohereDecoding, RepetitionPenalty) {
    struct Case {
        std::vector<float> logits;
        std::vector<int64_t> history;
        float penalty;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {{2.4f, -1.0f, 5.0f}, {0, 1}, 1.0f, {2.4f, -1.0f, 5.0f}},
        {{2.4f, -1.0f, 5.0f}, {0, 1}, 1.2f, {2.0f, -1.2f, 5.0f}},
        // Each distinct id once, however often; ids outside the logits are ignored.
        {{2.4f, -1.0f, 5.0f}, {0, 0, 0, -1, 3, 7}, 1.2f, {2.0f, -1.0f, 5.0f}},
        {{2.4f}, {}, 2.0f, {2.4f}},
    };
    for (const auto& c : cases) {
        auto logits = c.logits;
        CoherePipeline::applyRepetitionPenalty(logits, c.history, c.penalty);
        ASSERT_EQ(logits.size(), c.expected.size());
        // A tolerance is used because dividing by 1.2 need not give exactly 2.0 in float.
        for (size_t i = 0; i < logits.size(); ++i) EXPECT_NEAR(logits[i], c.expected[i], 1e-6f) << i;
    }
}

// Banned logits are set to -1e9. For {5, 7, 9, 5, 7} with n = 3, the last two tokens (5, 7) were
// once followed by 9, so 9 is banned.
TEST(CohereDecoding, NoRepeatNgramBans) {
    struct Case {
        std::vector<int64_t> history;
        int64_t n;
        std::vector<int64_t> banned;
    };
    const std::vector<Case> cases = {
        {{5, 7, 9, 5, 7}, 3, {9}},
        {{5, 7, 9, 5, 7}, 2, {9}},       // key 7: followed by 9 once
        {{5, 7, 5, 7, 5}, 2, {7}},
        {{1, 2, 3}, 1, {1, 2, 3}},
        {{1, 2, 3}, 0, {}},
        {{1}, 3, {}},                    // fewer than n − 1 tokens
        {{4, 4, 4}, 2, {4}},
        {{2, 30, 2}, 2, {30}},           // 30 is no valid index of 16 logits... banned only where valid
    };
    for (const auto& c : cases) {
        // All logits start at 1.0, so exactly the banned ones read -1e9.
        std::vector<float> logits(16, 1.0f);
        CoherePipeline::applyNoRepeatNgram(logits, c.history, c.n);
        std::vector<int64_t> banned;
        for (size_t i = 0; i < logits.size(); ++i) {
            if (logits[i] == -1e9f) banned.push_back(static_cast<int64_t>(i));
        }
        std::vector<int64_t> expected;
        // Ids of 16 or more are dropped from the expectation, since they have no slot among the 16
        // logits.
        for (int64_t id : c.banned) {
            if (id < 16) expected.push_back(id);
        }
        EXPECT_EQ(banned, expected) << c.n;
    }
}

TEST(CohereDecoding, MasksInBothElementTypes) {
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
        // Six positions with 4 valid: the first four are 0 and the last two are -10000.
        auto cross = CoherePipeline::buildCrossAttentionMask(6, 4, type);
        EXPECT_EQ(cross->dataType(), type);
        EXPECT_EQ(cross->shape(), (std::vector<int64_t>{1, 1, 1, 6}));
        EXPECT_EQ(cross->toFloatVector(), (std::vector<float>{0, 0, 0, 0, -10000, -10000}));
        // A valid count above the length masks nothing; a negative count masks every position.
        EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(6, 9, type)->toFloatVector(), std::vector<float>(6, 0.0f));
        EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(3, -2, type)->toFloatVector(),
                  std::vector<float>(3, -10000.0f));

        // The fixed-size self mask has 108 positions. At step 0 only position 0 is open, and at
        // step 107 all of them are.
        auto first = CoherePipeline::buildSelfAttentionMask(0, true, type)->toFloatVector();
        ASSERT_EQ(first.size(), 108u);
        EXPECT_EQ(first[0], 0.0f);
        EXPECT_EQ(first[1], -10000.0f);
        EXPECT_EQ(first[107], -10000.0f);
        EXPECT_EQ(CoherePipeline::buildSelfAttentionMask(107, true, type)->toFloatVector(),
                  std::vector<float>(108, 0.0f));
        // The growing mask has step + 1 positions, all open: step 4 gives 5 zeros.
        const auto growing = CoherePipeline::buildSelfAttentionMask(4, false, type);
        EXPECT_EQ(growing->shape(), (std::vector<int64_t>{1, 1, 1, 5}));
        EXPECT_EQ(growing->toFloatVector(), std::vector<float>(5, 0.0f));
    }
}

TEST(CohereDecoding, ZeroFillAndLogitsOfAnyType) {
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                            MLMultiArrayDataType::int32}) {
        auto array = MLMultiArray::make({2, 3}, type);
        // The values are small integers, so every element type, int32 and float16 included, holds
        // them exactly.
        array->assign(std::vector<float>{1, -2, 3, 4, 5, 6});
        EXPECT_EQ(CoherePipeline::copyLogitsFloat32(*array), (std::vector<float>{1, -2, 3, 4, 5, 6}));
        CoherePipeline::zeroFill(*array);
        EXPECT_EQ(array->toFloatVector(), std::vector<float>(6, 0.0f));
    }
}

}  // namespace
}  // namespace sonavex
