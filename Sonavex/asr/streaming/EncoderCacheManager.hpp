#pragma once
// The zero-filled caches a cache-aware streaming encoder starts with, and the updated caches read back from its
// output. Stateless; callable from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex {

namespace EncoderCacheManager {

struct CacheConfig {
    std::vector<int64_t> channelShape;  // float32 channel cache
    std::vector<int64_t> timeShape;     // float32 time cache
    std::vector<int64_t> lenShape;      // int32 cache length
};

// Null members are absent caches.
struct Caches {
    std::shared_ptr<platform::MLMultiArray> channel;
    std::shared_ptr<platform::MLMultiArray> time;
    std::shared_ptr<platform::MLMultiArray> len;
};

// A new array of the shape and type with every element 0. Creation errors of the runtime are thrown.
std::shared_ptr<platform::MLMultiArray> createZeroArray(const std::vector<int64_t>& shape,
                                                        platform::MLMultiArrayDataType dataType);
// Channel, time and length caches, made in that order; the first failure is thrown.
Caches createInitialCaches(const CacheConfig& config);
// The three named outputs' arrays; a missing output or one that is not an array gives a null member. Never throws.
Caches extractCachesFromOutput(const platform::MLFeatureProvider& output, const std::string& channelKey,
                               const std::string& timeKey, const std::string& lenKey) noexcept;

}  // namespace EncoderCacheManager

}  // namespace sonavex
