#pragma once
// Model array memory helpers: 64-byte-aligned arrays with rows padded to multiples of 16 elements, a named pool of
// such arrays (ANEMemoryOptimizer), a recycling cache of zero-filled arrays (MLArrayCache, shared instance
// sharedMLArrayCache()), views onto part of an array, stride-aware copies, half-precision conversion and fills.
//
// Layout rule: every array these helpers allocate has the optimal strides of calculateOptimalStrides(), so a rank-2
// or higher array whose last dimension is not a multiple of 16 has padded rows. Every copy, fill and conversion here
// addresses elements in logical row-major order through the strides, never the raw buffer in memory order, so the
// padding is never mistaken for data. Views are checked against the memory the source really spans.
//
// ANEMemoryOptimizer throws DiarizerError, which lives beside it in the foundation (Sonavex/foundation/DiarizerError.hpp).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

using platform::MLFeatureProvider;
using platform::MLFeatureValue;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLPredictionOptions;

namespace ANEMemoryUtils {

inline constexpr int64_t aneAlignment = 64;  // bytes
inline constexpr int64_t aneTileSize = 16;   // elements

// Thrown by the helpers below. It has no description text of its own: its description is the platform's generic
// sentence naming the type and the case number.
class ANEMemoryError : public Error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A new array that owns a 64-byte-aligned block of alignedBlockSize() bytes, with the optimal strides of `shape`.
// `zeroClear` zeroes the whole block, padding included. Throws ANEMemoryError(allocationFailed) when the block cannot
// be allocated, platform::MLModelError for a shape the runtime refuses (a negative dimension).
std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                                 bool zeroClear);
// Rank 0: none; innermost 1; the next one the last dimension rounded up to a multiple of 16; outer ones the product
// of that padded row and the dimensions inside them. [3, 10] -> [16, 1]; [2, 4, 20] -> [128, 32, 1]; [7] -> [1].
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
// Bytes of the block createAlignedArray allocates: stride(0) x dimension 0 elements (0 for rank 0) times the element
// size, rounded up to a multiple of 64, and 64 when that is 0.
int64_t alignedBlockSize(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);
// A view sharing the source's memory, starting `offset` elements past its data pointer, with `strides` (default: the
// optimal strides of `shape`). Throws ANEMemoryError(invalidShape) when (offset + stride(0) x shape(0)) exceeds the
// source's stride(0) x dimension(0), or when any element the view reaches lies outside the memory the source spans.
// The view keeps the source alive.
std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source, int64_t offset,
                                                 const std::vector<int64_t>& shape,
                                                 const std::optional<std::vector<int64_t>>& strides = std::nullopt);
// Copies `source` into `destination` element by element through both arrays' strides (one block move when both have
// the same strides and data type). Nothing is copied for a rank-0 source. Throws ANEMemoryError(invalidShape) when the
// shapes differ and ANEMemoryError(unsupportedDataType) when the data types differ.
void strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination);
// A new aligned float16 array of the same shape (padding not cleared) holding every element of `source`, rounded to
// nearest even. Throws ANEMemoryError(unsupportedDataType) unless the source holds float32.
std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source);
// 2 for float16, 8 for float64, 4 otherwise.
int64_t getElementSize(MLMultiArrayDataType dataType);

}  // namespace ANEMemoryUtils

// A named pool of aligned, zero-filled arrays. Thread-safe: every pool access holds the lock. Two users of one key
// share one array, so engines use distinct keys for data that must not collide.
class ANEMemoryOptimizer {
public:
    static constexpr int64_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;

    // ANEMemoryUtils::createAlignedArray with zeroClear; any failure becomes DiarizerError::memoryAllocationFailed().
    std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);
    // The array under `key` when its shape and data type match (contents as the last user left them); otherwise a new
    // zero-filled array stored under `key`. Creation failure: DiarizerError::memoryAllocationFailed(), pool unchanged.
    std::shared_ptr<MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                  MLMultiArrayDataType dataType);
    // Always stores a new zero-filled array under `key`.
    void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                MLMultiArrayDataType dataType);
    void clearBufferPool();
    // Copies min(count - offset, source size) values into the float32 destination's logical elements from `offset`
    // on; with `pad`, zeroes the logical elements after them. A destination of another type, or an offset outside
    // [0, count], copies nothing.
    void optimizedCopy(std::span<const float> source, MLMultiArray& destination, int64_t offset, bool pad);
    // A view of `shape` (optimal strides) at element `offset` of the source. Throws DiarizerError::invalidArrayBounds()
    // when offset + product(shape) exceeds the source's element count, or when the view's padded span reaches past the
    // memory the source spans. The view keeps the source alive.
    std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                     const std::vector<int64_t>& shape, int64_t offset);

    size_t pooledBufferCount() const;

private:
    mutable std::mutex bufferLock_;
    std::map<std::string, std::shared_ptr<MLMultiArray>> bufferPool_;
};

// A recycling cache of zero-filled aligned arrays, keyed by shape and data type. Thread-safe (one operation at a time).
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<int64_t> shape;
        MLMultiArrayDataType dataType;
        bool operator==(const CacheKey&) const = default;
    };
    // Combines the shape's length, each dimension in order, then the data type.
    struct CacheKeyHash {
        size_t operator()(const CacheKey& key) const;
    };

    explicit MLArrayCache(int maxCacheSize);

    // The last returned array for the key (zero-filled), or a new zero-filled aligned array; creation errors pass on.
    std::shared_ptr<MLMultiArray> getArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);
    // Zeroes the array and keeps it while its key holds fewer than maxCacheSize / max(1, keys) arrays; else drops it.
    void returnArray(std::shared_ptr<MLMultiArray> array);
    // Makes 5 arrays per entry for one entry, else min(5, maxCacheSize / entries) each, replacing each key's list.
    // A failed creation skips that entry.
    void prewarm(const std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>>& shapes);
    void clear();

    int maxCacheSize() const { return maxCacheSize_; }
    // Arrays ready for reuse under a key (0 when absent), and the number of keys (empty lists count).
    size_t cachedCount(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) const;
    size_t keyCount() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<MLMultiArray>>, CacheKeyHash> cache_;
    int maxCacheSize_;
};

// The process-wide cache (maxCacheSize 100), created on first use.
MLArrayCache& sharedMLArrayCache();

// Reads element 0 and element count-1 and discards them; nothing for an empty array.
void prefetchToNeuralEngine(const MLMultiArray& array);
// Sets every logical element of a float32 or int32 array to `value` (int32: truncated toward zero); other data types
// are left unchanged.
void reset(MLMultiArray& array, double value);
// One prediction with the given options; errors pass through unchanged.
std::shared_ptr<MLFeatureProvider> compatPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                    const MLPredictionOptions& options);

}  // namespace sonavex
