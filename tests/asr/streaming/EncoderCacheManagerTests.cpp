/*
 * Checks the static helpers that build and collect encoder caches. A zero array of a given shape
 * and data type is built, and the initial channel, time and length caches are built from three
 * shapes: channel and time as float32, length as int32 holding zero. A negative dimension is
 * refused with an error. Caches are pulled out of a model's output by name, and a name that is
 * missing or holds no array yields null.
 */
#include <gtest/gtest.h>

#include "Platform/ml/Feature.hpp"
#include "Platform/system/Error.hpp"
#include "Sonavex/asr/streaming/EncoderCacheManager.hpp"

using namespace sonavex;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

TEST(EncoderCacheManagerTest, ZeroCachesAndExtraction) {
    auto zeros = EncoderCacheManager::createZeroArray({1, 70, 2}, MLMultiArrayDataType::float32);
    // The shape multiplies out to 1 × 70 × 2 = 140 elements, and each of them must be zero.
    EXPECT_EQ(zeros->count(), 140);
    for (float v : zeros->toFloatVector()) ASSERT_EQ(v, 0.0f);

    auto caches = EncoderCacheManager::createInitialCaches({{1, 2, 3}, {2, 4}, {1}});
    EXPECT_EQ(caches.channel->shape(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.time->shape(), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(caches.len->count(), 1);
    EXPECT_EQ(caches.len->get(int64_t{0}), 0.0);
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1, -2}, {1}, {1}}), platform::Error);

    auto channel = MLMultiArray::make({1, 2}, MLMultiArrayDataType::float32);
    auto len = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    platform::MLDictionaryFeatureProvider output(
        {{"ch_out", channel}, {"len_out", len}, {"note", platform::MLFeatureValue::fromString("x")}});
    // "time_out" is absent from the output, so only that cache comes back null while the others
    // are the very arrays the output holds.
    auto extracted = EncoderCacheManager::extractCachesFromOutput(output, "ch_out", "time_out", "len_out");
    EXPECT_EQ(extracted.channel, channel);
    EXPECT_EQ(extracted.time, nullptr);
    EXPECT_EQ(extracted.len, len);
    // "note" holds a string feature, not an array, so even a present name yields a null cache.
    EXPECT_EQ(EncoderCacheManager::extractCachesFromOutput(output, "note", "note", "note").channel, nullptr);
}
