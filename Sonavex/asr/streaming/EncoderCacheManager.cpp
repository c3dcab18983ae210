/*
 * Builds the zero-filled float32 channel and time caches and int32 length cache from configured
 * shapes, and reads the three updated arrays back out of a model output by key.
 */
#include "Sonavex/asr/streaming/EncoderCacheManager.hpp"

#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex::EncoderCacheManager {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> createZeroArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::make(shape, dataType);
    // Zeroed explicitly after creation, so the initial caches never depend on what make leaves in
    // the buffer.
    reset(*array, 0);
    return array;
}

Caches createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    caches.time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    caches.len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return caches;
}

Caches extractCachesFromOutput(const platform::MLFeatureProvider& output, const std::string& channelKey,
                               const std::string& timeKey, const std::string& lenKey) noexcept {
    // Any exception from the lookup, and a value with no array, become null, keeping the noexcept
    // promise.
    auto read = [&](const std::string& key) -> std::shared_ptr<MLMultiArray> {
        try {
            auto value = output.featureValue(key);
            return value ? value->multiArrayValue() : nullptr;
        } catch (...) {
            return nullptr;
        }
    };
    return {read(channelKey), read(timeKey), read(lenKey)};
}

}  // namespace sonavex::EncoderCacheManager
