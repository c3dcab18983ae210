/*
 * Allocates model arrays in 64-byte-aligned blocks whose rows are padded to 16 elements, and
 * builds views, copies and fills that respect that padding. createAlignedArray sizes a block
 * through alignedBlockSize and calculateOptimalStrides, then gives the array a std::free deleter.
 * Views reuse a source's memory after fitsInside checks their span, and they capture the source so
 * it outlives them. ANEMemoryOptimizer and MLArrayCache each guard one map with one mutex: the
 * first hands out arrays by name, the second recycles them by shape and type and zeroes them on
 * return. Float32 copies walk forEachLogicalRun so padding is skipped.
 */
#include "Sonavex/foundation/MLArrayUtils.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/ml/ModelError.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"

namespace sonavex {

namespace ANEMemoryUtils {

namespace {

// For invalidShape this gives a sentence ending "ANEMemoryError error 1.)", because the case
// number is the enum position.
std::string genericDescription(ANEMemoryError::Kind kind) {
    // The platform's sentence for an error type without a description of its own.
    return "The operation couldn\u2019t be completed. (Sonavex.ANEMemoryUtils.ANEMemoryError error " +
           std::to_string(static_cast<int>(kind)) + ".)";
}

}  // namespace

ANEMemoryError::ANEMemoryError(Kind kind)
    : Error(genericDescription(kind), "Sonavex.ANEMemoryUtils.ANEMemoryError", static_cast<long>(kind)), kind_(kind) {}

// Example [2, 3, 5]: the padded row is 16, so the loop sets strides[1] = 16, then strides[0] = 16
// × 3 = 48, giving [48, 16, 1]. Negative dimensions are not checked here.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape) {
    const size_t n = shape.size();
    std::vector<int64_t> strides(n);
    if (n == 0) return strides;
    strides[n - 1] = 1;
    if (n == 1) return strides;
    // A zero last dimension rounds to a row of 0, so [4, 0] gets strides [0, 1] and every outer
    // stride is 0.
    const int64_t row = (shape[n - 1] + aneTileSize - 1) / aneTileSize * aneTileSize;
    int64_t step = row;
    // `k-- > 0` starting from n - 1 visits n - 2 down to 0. The innermost stride was already set
    // to 1.
    for (size_t k = n - 1; k-- > 0;) {
        strides[k] = step;
        step *= shape[k];
    }
    return strides;
}

int64_t getElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

// Example [3, 5] float16: the strides are [16, 1], giving 48 elements and 96 bytes, which rounds
// up to 128. Rank 0 and zero-sized shapes give 0 bytes and therefore 64.
int64_t alignedBlockSize(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
    platform::elementCount(shape);  // rejects negative dimensions and overflowing shapes
    const auto strides = calculateOptimalStrides(shape);
    int64_t elements = 0, bytes = 0;
    // Both products are checked for overflow, and anything above 2^46 bytes is refused as an
    // allocation failure rather than attempted.
    if (!shape.empty() && (__builtin_mul_overflow(strides[0], shape[0], &elements) ||
                           __builtin_mul_overflow(elements, getElementSize(dataType), &bytes) ||
                           bytes > (int64_t{1} << 46))) {
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
    // A zero size becomes 64 so that aligned_alloc always receives a nonzero multiple of the
    // alignment, which it requires.
    return bytes == 0 ? aneAlignment : (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
}

std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                                 bool zeroClear) {
    const int64_t block = alignedBlockSize(shape, dataType);
    void* memory = std::aligned_alloc(static_cast<size_t>(aneAlignment), static_cast<size_t>(block));
    if (!memory) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    if (zeroClear) std::memset(memory, 0, static_cast<size_t>(block));
    // Until make succeeds the block has no owner, so a throw from make must free it here. Once
    // make succeeds, its deleter frees it with std::free, matching aligned_alloc.
    try {
        return MLMultiArray::make(memory, shape, dataType, calculateOptimalStrides(shape),
                                  [](void* p) { std::free(p); });
    } catch (...) {
        std::free(memory);
        throw;
    }
}

namespace {

// True when every element `shape`/`strides` reach from `offset` lies inside what `source` reaches.
bool fitsInside(const MLMultiArray& source, int64_t offset, const std::vector<int64_t>& shape,
                const std::vector<int64_t>& strides) {
    // Negative reaches go into lo and positive ones into hi, giving the lowest and highest element
    // offsets the view touches relative to `offset`. Example: shape [2, 10], strides [16, 1] gives
    // lo 0 and hi 16 + 9 = 25.
    int64_t lo = 0, hi = 0;
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 0) return true;  // an empty view reaches nothing
        const int64_t reach = (shape[k] - 1) * strides[k];
        (reach < 0 ? lo : hi) += reach;
    }
    const auto [slo, shi] = source.offsetRange();
    return offset + lo >= slo && offset + hi <= shi;
}

std::shared_ptr<MLMultiArray> makeView(const std::shared_ptr<MLMultiArray>& source, int64_t offset,
                                       const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    // The byte address uses the source's element size, so `offset` counts elements, not bytes.
    char* base = static_cast<char*>(source->dataPointer()) + offset * getElementSize(source->dataType());
    // The view owns nothing; holding the source keeps its memory valid for as long as the view lives.
    return MLMultiArray::make(base, shape, source->dataType(), strides, [keep = source](void*) {});
}

}  // namespace

std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source, int64_t offset,
                                                 const std::vector<int64_t>& shape,
                                                 const std::optional<std::vector<int64_t>>& strides) {
    // The optimal strides are computed even when `strides` is given, because value_or's argument
    // is evaluated first.
    const std::vector<int64_t> viewStrides = strides.value_or(calculateOptimalStrides(shape));
    if (!source || offset < 0 || viewStrides.size() != shape.size() ||
        std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; })) {
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    // Worked case: source [3, 10] float32 has strides [16, 1], so sourceExtent is 48. A view [2,
    // 10] at offset 16 has extent 32: 48 ≤ 48 passes, and its reach 16..41 matches the source's
    // 0..41. At offset 17, 49 > 48 throws.
    const int64_t viewExtent = shape.empty() ? 0 : viewStrides[0] * shape[0];
    const int64_t sourceExtent = source->rank() == 0 ? 0 : source->strides()[0] * source->shape()[0];
    if (offset + viewExtent > sourceExtent || !fitsInside(*source, offset, shape, viewStrides)) {
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    return makeView(source, offset, shape, viewStrides);
}

void strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination) {
    // A rank-0 source returns before the shape and type checks, so mismatched destinations pass
    // silently in that case.
    if (source.rank() == 0) return;
    if (source.shape() != destination.shape()) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    if (source.dataType() != destination.dataType()) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    if (source.count() == 0) return;
    // The block move needs every stride to be non-negative, so that the lowest offset is where the
    // span starts.
    const bool forward = std::all_of(source.strides().begin(), source.strides().end(), [](int64_t s) { return s >= 0; });
    if (source.strides() == destination.strides() && forward) {
        // Same layout: one block move over the span the arrays reach, padding between rows included. The span ends at
        // the last element, so a caller-memory array without trailing padding is never overrun.
        const auto [lo, hi] = source.offsetRange();
        const int64_t es = getElementSize(source.dataType());
        std::memmove(static_cast<char*>(destination.dataPointer()) + lo * es,
                     static_cast<const char*>(source.dataPointer()) + lo * es, static_cast<size_t>((hi - lo + 1) * es));
        return;
    }
    // Differing strides, or a negative stride, fall back to the array's own element-wise copy.
    destination.copyFrom(source);
}

std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != MLMultiArrayDataType::float32) {
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    }
    // Padding is left uncleared because copyFrom writes only logical elements.
    auto half = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, false);
    half->copyFrom(source);
    return half;
}

}  // namespace ANEMemoryUtils

namespace {

// Calls fn(pointer, length) for the runs of logical elements [begin, end) of a float32 array, each run contiguous in
// memory when the innermost stride is 1, else one element long.
template <class Fn>
void forEachLogicalRun(MLMultiArray& array, int64_t begin, int64_t end, Fn&& fn) {
    // The data pointer is taken as float32 before any check, so callers pass only float32 arrays.
    float* base = array.data<float>();
    if (begin >= end) return;
    if (array.isContiguous()) {
        fn(base + begin, end - begin);
        return;
    }
    // Rank 0 counts as a single unit-stride run. Otherwise a run never crosses the end of a row,
    // because padding follows each row.
    const int64_t inner = array.rank() == 0 ? 1 : array.shape().back();
    const bool unitInner = array.rank() == 0 || array.strides().back() == 1;
    for (int64_t i = begin; i < end;) {
        // Example: shape [3, 10] with unit inner stride, begin 5, end 25. This gives runs of 5, 10
        // and 5 elements, starting at logical 5, 10 and 20, each placed by the array's offset of
        // that index.
        const int64_t run = unitInner ? std::min(inner - i % inner, end - i) : 1;
        fn(base + array.offset(i), run);
        i += run;
    }
}

}  // namespace

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                                     MLMultiArrayDataType dataType) {
    // Any std::exception, including MLModelError for a refused shape, is reported as
    // memoryAllocationFailed.
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                  const std::vector<int64_t>& shape,
                                                                  MLMultiArrayDataType dataType) {
    // The lock stays held across the allocation, so concurrent misses on one key create one array,
    // not two.
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    if (it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == dataType) {
        return it->second;
    }
    // On a mismatch the old entry is replaced, and holders of the old array keep it. A throw here
    // happens before the assignment, leaving the map untouched.
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    // This replaces even a matching entry. Earlier holders keep the previous array, since the pool
    // only drops its own reference.
    bufferPool_[key] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, int64_t offset,
                                       bool pad) {
    if (destination.dataType() != MLMultiArrayDataType::float32) return;
    const int64_t count = destination.count();
    // An offset equal to count is accepted; it copies and pads nothing.
    if (offset < 0 || offset > count) return;
    // Example: count 30, offset 5, 10 source values. Logical 5..14 are copied, and with `pad`
    // 15..29 are zeroed. At offset 25 only 5 values fit.
    const int64_t n = std::min<int64_t>(count - offset, static_cast<int64_t>(source.size()));
    const float* next = source.data();
    forEachLogicalRun(destination, offset, offset + n, [&](float* p, int64_t len) {
        std::memcpy(p, next, static_cast<size_t>(len) * sizeof(float));
        next += len;
    });
    if (pad) {
        forEachLogicalRun(destination, offset + n, count, [](float* p, int64_t len) { std::fill(p, p + len, 0.0f); });
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                                     const std::vector<int64_t>& shape,
                                                                     int64_t offset) {
    if (!source || offset < 0 || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; })) {
        throw DiarizerError::invalidArrayBounds();
    }
    // The product of the shape is checked for overflow before it is compared with the source's
    // logical element count.
    int64_t viewElements = 1;
    for (int64_t d : shape) {
        if (__builtin_mul_overflow(viewElements, d, &viewElements)) throw DiarizerError::invalidArrayBounds();
    }
    const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    // The element-count test ignores row padding, so fitsInside then checks the view's padded
    // reach against the memory the source spans.
    if (offset + viewElements > source->count() || !ANEMemoryUtils::fitsInside(*source, offset, shape, strides)) {
        throw DiarizerError::invalidArrayBounds();
    }
    return ANEMemoryUtils::makeView(source, offset, shape, strides);
}

size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
    size_t h = std::hash<size_t>{}(key.shape.size());
    // Each value is mixed with shifts of the running hash, so the dimension order affects the
    // result.
    auto combine = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (int64_t d : key.shape) combine(std::hash<int64_t>{}(d));
    combine(std::hash<int32_t>{}(platform::rawValue(key.dataType)));
    return h;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const std::vector<int64_t>& shape,
                                                     MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    // A key can hold an empty list after its arrays are taken; that still counts as a miss. Arrays
    // are taken from the back, so the last one returned is reused first.
    if (it != cache_.end() && !it->second.empty()) {
        auto array = std::move(it->second.back());
        it->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    CacheKey key{array->shape(), array->dataType()};
    // The limit uses the key count before this key is added. Example: maxCacheSize 100 with 3 keys
    // allows 33 per key. With more keys than 100 the limit is 0 and nothing is kept.
    const size_t limit = static_cast<size_t>(maxCacheSize_) / std::max<size_t>(1, cache_.size());
    auto it = cache_.find(key);
    const size_t held = it == cache_.end() ? 0 : it->second.size();
    if (held >= limit) return;  // dropped
    // Zeroing happens only after the limit check, so dropped arrays are not cleared. getArray
    // relies on this zeroing to hand out zero-filled arrays.
    array->fill(0);  // every logical element, through the strides
    cache_[key].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>>& shapes) {
    std::lock_guard lock(mutex_);
    const size_t m = shapes.size();
    // Example: maxCacheSize 100 with 30 entries gives min(5, 3) = 3 arrays each. With no entries
    // the loop never runs.
    const int perEntry = m == 1 ? 5 : std::min(5, m == 0 ? 0 : static_cast<int>(maxCacheSize_ / static_cast<int64_t>(m)));
    for (const auto& [shape, dataType] : shapes) {
        std::vector<std::shared_ptr<MLMultiArray>> arrays;
        try {
            for (int i = 0; i < perEntry; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (const std::exception&) {
            // The arrays built so far for this entry are discarded with `arrays`.
            continue;  // the key stays as it was
        }
        // Assignment replaces any arrays previously returned under this key.
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    // Arrays already handed out are unaffected; only the cache's references go.
    cache_.clear();
}

size_t MLArrayCache::cachedCount(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? 0 : it->second.size();
}

size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    // A function-local static is initialised once, even when the first calls race.
    static MLArrayCache cache(100);
    return cache;
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
    if (array.count() == 0) return;
    // The reads are volatile, so the compiler keeps both of them even though their values go
    // unused.
    volatile double first = array.get(int64_t{0});
    volatile double last = array.get(array.count() - 1);
    (void)first;
    (void)last;
}

void reset(MLMultiArray& array, double value) {
    // Other data types are skipped without error.
    if (array.dataType() == MLMultiArrayDataType::float32 || array.dataType() == MLMultiArrayDataType::int32) {
        array.fill(value);
    }
}

std::shared_ptr<MLFeatureProvider> compatPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                    const MLPredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonavex
