/*
 * Exercises the aligned-array helpers, the pooled-buffer optimizer and the array cache against
 * padded layouts, where arrays of rank two or more pad their last dimension to a multiple of 16
 * elements. Many tests fill that padding with a sentinel to prove that resets, copies, conversions
 * and views touch only logical elements. The helpers throw ANEMemoryError or
 * platform::MLModelError, while the optimizer reports failures as DiarizerError.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/ml/ModelError.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using platform::MLMultiArrayDataType;
using sonavex::testing::expectError;
using sonavex::testing::expectErrorDescription;
namespace U = ANEMemoryUtils;

namespace {

constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f64 = MLMultiArrayDataType::float64;
constexpr auto i32 = MLMultiArrayDataType::int32;

using Shape = std::vector<int64_t>;

// Every float of an aligned array's whole block, padding included (the block is stride(0) x dim(0) elements).
std::vector<float> rawBlock(const MLMultiArray& a) {
    const float* p = a.data<float>();
    // A rank-0 array has no strides, so its block is the single element; for {3, 10} float32 the
    // block is 16 x 3 = 48 floats.
    const int64_t n = a.rank() == 0 ? 1 : a.strides()[0] * a.shape()[0];
    return std::vector<float>(p, p + n);
}

// Overwrites the whole block, padding included, so later checks can tell padding an operation left
// alone from padding it wrote.
void fillRawBlock(MLMultiArray& a, float value) {
    float* p = a.data<float>();
    std::fill(p, p + a.strides()[0] * a.shape()[0], value);
}

}  // namespace

TEST(ANEMemoryUtils, OptimalStridesAndBlockSizes) {
    struct Row {
        Shape shape;
        MLMultiArrayDataType type;
        Shape strides;
        int64_t blockBytes;
    };
    // Only rank two or more pads the last dimension, as {4, 17} gets stride 32. The block bytes
    // are stride(0) x dim(0) x element size, rounded up to a multiple of 64 and never below 64, so
    // {7} float32 needs 28 bytes but gets 64, and {100} float16 goes from 200 to 256.
    const std::vector<Row> rows = {
        {{1, 10}, f32, {16, 1}, 64},
        {{2, 10}, f32, {16, 1}, 128},
        {{3, 10}, f32, {16, 1}, 192},
        {{2, 4, 20}, f32, {128, 32, 1}, 1024},
        {{7}, f32, {1}, 64},
        {{100}, f16, {1}, 256},
        {{3, 16}, f64, {16, 1}, 384},
        {{4, 17}, i32, {32, 1}, 512},
        {{2, 0}, f32, {0, 1}, 64},
        {{}, f32, {}, 64},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(platform::formatShape(r.shape));
        EXPECT_EQ(U::calculateOptimalStrides(r.shape), r.strides);
        EXPECT_EQ(U::alignedBlockSize(r.shape, r.type), r.blockBytes);
        auto a = U::createAlignedArray(r.shape, r.type, true);
        EXPECT_EQ(a->strides(), r.strides);
        EXPECT_EQ(a->shape(), r.shape);
        EXPECT_EQ(a->dataType(), r.type);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a->dataPointer()) % U::aneAlignment, 0u);
    }
    EXPECT_EQ(U::getElementSize(f16), 2);
    EXPECT_EQ(U::getElementSize(f64), 8);
    EXPECT_EQ(U::getElementSize(i32), 4);
    EXPECT_EQ(U::aneTileSize, 16);
    // 2^20 x 2^30 float32 elements would need 2^52 bytes, so allocation fails with ANEMemoryError,
    // whereas a negative dimension throws platform::MLModelError.
    EXPECT_THROW(U::createAlignedArray({int64_t{1} << 20, int64_t{1} << 30}, f32, false), U::ANEMemoryError);
    EXPECT_THROW(U::createAlignedArray({-1}, f32, false), platform::MLModelError);
}

TEST(ANEMemoryUtils, ZeroClearCoversThePadding) {
    auto a = U::createAlignedArray({3, 10}, f32, true);
    // The six padding floats after each row of ten are cleared as well as the data.
    EXPECT_EQ(rawBlock(*a), std::vector<float>(48, 0.0f));
}

TEST(ANEMemoryUtils, ErrorHasOnlyTheGenericDescription) {
    U::ANEMemoryError e(U::ANEMemoryError::Kind::unsupportedDataType);
    // The unsupportedDataType kind carries code 2, and the description names only the error type
    // and that code.
    EXPECT_EQ(e.description(),
              "The operation couldn\u2019t be completed. (Sonavex.ANEMemoryUtils.ANEMemoryError error 2.)");
    EXPECT_EQ(e.code(), 2);
}

TEST(ANEMemoryUtils, FillCopyAndConversionFollowThePaddedStrides) {
    // A padded [2, 10] float32 array whose padding holds a sentinel: no operation may treat padding as data.
    auto a = U::createAlignedArray({2, 10}, f32, true);
    fillRawBlock(*a, -9.0f);

    reset(*a, 2.5);
    for (int64_t i = 0; i < 20; ++i) ASSERT_EQ(a->get(i), 2.5);
    auto raw = rawBlock(*a);
    // raw[10] is the first padding float of row 0, and raw[31] is the last of row 1, which starts
    // at 16.
    EXPECT_EQ(raw[10], -9.0f);
    EXPECT_EQ(raw[31], -9.0f);

    for (int64_t i = 0; i < 20; ++i) a->set(i, static_cast<double>(i));
    // The new float16 array keeps the padded strides; the integers 0 to 19 are exact in float16,
    // so every value survives.
    auto half = U::convertToFloat16(*a);
    EXPECT_EQ(half->dataType(), f16);
    EXPECT_EQ(half->strides(), (Shape{16, 1}));
    for (int64_t i = 0; i < 20; ++i) ASSERT_EQ(half->get(i), static_cast<double>(i));
    EXPECT_THROW(U::convertToFloat16(*half), U::ANEMemoryError);

    // Same strides: one block move; different strides: row by row. Both land on logical elements.
    auto same = U::createAlignedArray({2, 10}, f32, true);
    U::strideAwareCopy(*a, *same);
    EXPECT_EQ(same->toFloatVector(), a->toFloatVector());
    auto dense = platform::MLMultiArray::make({2, 10}, f32);
    U::strideAwareCopy(*a, *dense);
    EXPECT_EQ(dense->toFloatVector(), a->toFloatVector());
    auto back = U::createAlignedArray({2, 10}, f32, true);
    fillRawBlock(*back, -9.0f);
    // Copying from a dense array into a padded one goes row by row, so raw[15], the last padding
    // float of row 0, keeps its sentinel.
    U::strideAwareCopy(*dense, *back);
    EXPECT_EQ(back->toFloatVector(), a->toFloatVector());
    EXPECT_EQ(rawBlock(*back)[15], -9.0f);

    // {10, 2} holds the same 20 elements as {2, 10} but is a different shape, and the second case
    // differs in type; both are refused.
    EXPECT_THROW(U::strideAwareCopy(*a, *U::createAlignedArray({10, 2}, f32, true)), U::ANEMemoryError);
    EXPECT_THROW(U::strideAwareCopy(*a, *U::createAlignedArray({2, 10}, f16, true)), U::ANEMemoryError);
    // A rank-0 source copies nothing.
    auto s0 = platform::MLMultiArray::make({}, f32);
    s0->set(int64_t{0}, 4);
    auto d0 = platform::MLMultiArray::make({}, f32);
    U::strideAwareCopy(*s0, *d0);
    // d0 keeps the zero it was created with, not the 4 written to the source.
    EXPECT_EQ(d0->get(int64_t{0}), 0.0);
}

TEST(ANEMemoryUtils, ResetOnlyTouchesFloat32AndInt32) {
    auto f = U::createAlignedArray({37}, f32, true);
    reset(*f, 2.5);
    EXPECT_EQ(f->toFloatVector(), std::vector<float>(37, 2.5f));
    auto i = U::createAlignedArray({3, 5}, i32, true);
    // An int32 array takes the value truncated, so 7.9 becomes 7.
    reset(*i, 7.9);
    EXPECT_EQ(i->toFloatVector(), std::vector<float>(15, 7.0f));
    auto d = U::createAlignedArray({4}, f64, true);
    // float64 and float16 arrays stay as created, all zeros, whatever value is passed.
    reset(*d, 2.5);
    EXPECT_EQ(d->toFloatVector(), std::vector<float>(4, 0.0f));
    auto h = U::createAlignedArray({4}, f16, true);
    reset(*h, 2.5);
    EXPECT_EQ(h->toFloatVector(), std::vector<float>(4, 0.0f));

    // Prefetching only has to complete without throwing, even on an array with no elements.
    prefetchToNeuralEngine(*f);
    prefetchToNeuralEngine(*U::createAlignedArray({0}, f32, true));
}

TEST(ANEMemoryUtils, ExplicitStrideViewsAreChecked) {
    auto source = U::createAlignedArray({100}, f32, true);
    for (int64_t i = 0; i < 100; ++i) source->set(i, static_cast<double>(i));

    auto view = U::createZeroCopyView(source, 50, {50});
    // The view starts at element 50, so its first element reads 50 and its data pointer is 50
    // floats past the source's.
    EXPECT_EQ(view->get(int64_t{0}), 50.0);
    EXPECT_EQ(view->dataPointer(), source->data<float>() + 50);
    view->set(int64_t{1}, -1);
    EXPECT_EQ(source->get(int64_t{51}), -1.0);  // shared memory

    // Strides {20, 1} place element (4, 1) at 4 x 20 + 1 = 81.
    auto every2 = U::createZeroCopyView(source, 0, {5, 2}, Shape{20, 1});
    EXPECT_EQ(every2->get({4, 1}), 81.0);

    // Offset 51 plus 50 elements would reach 101 of 100 elements.
    EXPECT_THROW(U::createZeroCopyView(source, 51, {50}), U::ANEMemoryError);
    EXPECT_THROW(U::createZeroCopyView(source, -1, {10}), U::ANEMemoryError);
    // The extent check alone passes (stride(0) x shape(0) = 10) but the view would reach element 100.
    EXPECT_THROW(U::createZeroCopyView(source, 90, {1, 11}, Shape{10, 1}), U::ANEMemoryError);
    // Negative strides that reach before the data pointer are refused.
    EXPECT_THROW(U::createZeroCopyView(source, 0, {2, 2}, Shape{-2, 1}), U::ANEMemoryError);
    // Two strides for a one-dimensional shape do not match its rank.
    EXPECT_THROW(U::createZeroCopyView(source, 0, {2}, Shape{1, 1}), U::ANEMemoryError);

    // The view keeps its source alive.
    std::weak_ptr<MLMultiArray> weak = source;
    source.reset();
    // Now only the two views hold the source, and it expires once both are released.
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(view->get(int64_t{2}), 52.0);
    view.reset();
    every2.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ANEMemoryOptimizer, PooledBuffersAreSharedPerKeyAndReplacedOnNewShape) {
    ANEMemoryOptimizer optimizer;
    auto a = optimizer.getPooledBuffer("mask", {3, 10}, f32);
    EXPECT_EQ(a->strides(), (Shape{16, 1}));
    a->set({2, 9}, 4.0);
    auto b = optimizer.getPooledBuffer("mask", {3, 10}, f32);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->get({2, 9}), 4.0);  // the first caller's writes are still there

    // A new shape, or a new type, under the same key replaces the buffer with a fresh zeroed one;
    // each key holds one buffer, so the count stays 1.
    auto c = optimizer.getPooledBuffer("mask", {4, 10}, f32);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->toFloatVector(), std::vector<float>(40, 0.0f));
    EXPECT_NE(optimizer.getPooledBuffer("mask", {4, 10}, f16), c);
    EXPECT_EQ(optimizer.pooledBufferCount(), 1u);

    optimizer.getPooledBuffer("other", {2}, f32)->set(int64_t{0}, 1);
    // Initializing an existing entry leaves it reading zero where 1 was written.
    optimizer.initializePooledBuffer("other", {2}, f32);
    EXPECT_EQ(optimizer.getPooledBuffer("other", {2}, f32)->get(int64_t{0}), 0.0);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);

    expectError<DiarizerError>(
        [&] {
            // The 2^70 elements cannot be allocated; the failure surfaces as
            // memoryAllocationFailed and leaves the pool empty.
            optimizer.getPooledBuffer("huge", {int64_t{1} << 40, int64_t{1} << 30}, f32);
        },
        DiarizerError::Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.");
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
    // The optimizer's own createAlignedArray reports a negative dimension as DiarizerError, not
    // platform::MLModelError.
    EXPECT_THROW(optimizer.createAlignedArray({-3}, f32), DiarizerError);
}

TEST(ANEMemoryOptimizer, ConcurrentPoolUseIsSafe) {
    ANEMemoryOptimizer optimizer;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Four threads share three keys and shapes {1, 1} to {1, 4}, so replacements, hits
                // and clears race each other, and one buffer per key caps the count at 3.
                optimizer.getPooledBuffer("k" + std::to_string(i % 3), {1, 1 + (i + t) % 4}, f32);
                if (i % 50 == 0) optimizer.clearBufferPool();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(optimizer.pooledBufferCount(), 3u);
}

TEST(ANEMemoryOptimizer, OptimizedCopyTable) {
    struct Row {
        const char* what;
        Shape shape;
        size_t values;
        int64_t offset;
        bool pad;
        std::vector<float> expected;  // logical elements afterwards (initially all -1)
    };
    std::vector<float> ten(10), twenty(20);
    for (size_t i = 0; i < 20; ++i) twenty[i] = static_cast<float>(i + 1);
    for (size_t i = 0; i < 10; ++i) ten[i] = static_cast<float>(i + 1);
    auto expect = [](std::initializer_list<float> v) { return std::vector<float>(v); };
    // Offsets count logical elements. With pad set, every element after the copied ones becomes 0.
    // A source longer than the room left is cut, so 20 values at offset 4 in 16 keep 12, and an
    // offset at or past the count writes nothing.
    const std::vector<Row> rows = {
        {"10 values at offset 4 with pad", {16}, 10, 4, true,
         expect({-1, -1, -1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0})},
        {"10 values at offset 4 without pad", {16}, 10, 4, false,
         expect({-1, -1, -1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, -1})},
        {"20 values cut to 12", {16}, 20, 4, true,
         expect({-1, -1, -1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"padded rows get logical elements", {2, 5}, 10, 2, true, expect({-1, -1, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"pad after a short source on padded rows", {2, 5}, 3, 1, true, expect({-1, 1, 2, 3, 0, 0, 0, 0, 0, 0})},
        {"offset past the end copies nothing", {2, 5}, 3, 11, true, std::vector<float>(10, -1)},
        {"offset at the end copies nothing", {2, 5}, 3, 10, true, std::vector<float>(10, -1)},
    };
    ANEMemoryOptimizer optimizer;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto dst = optimizer.createAlignedArray(r.shape, f32);
        fillRawBlock(*dst, -1.0f);
        // Rows with 3 values take the first three of twenty, which are 1, 2 and 3.
        optimizer.optimizedCopy(std::span(r.values == 10 ? ten.data() : twenty.data(), r.values), *dst, r.offset,
                                r.pad);
        EXPECT_EQ(dst->toFloatVector(), r.expected);
        if (r.shape.size() == 2) {
            // In a {2, 5} array the rows are 16 floats apart, so raw[7] lies in row 0's padding.
            EXPECT_EQ(rawBlock(*dst)[7], -1.0f);  // padding untouched
        }
    }
    auto half = optimizer.createAlignedArray({16}, f16);
    // A float16 destination stays as created, all zeros, even with pad set.
    optimizer.optimizedCopy(ten, *half, 0, true);
    EXPECT_EQ(half->toFloatVector(), std::vector<float>(16, 0.0f));
}

TEST(ANEMemoryOptimizer, ElementCountViewsAndTheirSpan) {
    ANEMemoryOptimizer optimizer;
    auto source = optimizer.createAlignedArray({100}, f32);
    // This overload takes the shape before the offset; 50 plus 50 elements ends exactly at 100.
    EXPECT_NO_THROW(optimizer.createZeroCopyView(source, {50}, 50));
    expectErrorDescription<DiarizerError>([&] { optimizer.createZeroCopyView(source, {50}, 51); },
                                          "Array bounds exceeded for zero-copy view.");
    // 2 x 10 = 20 elements fit by count, but the padded view spans 16 + 10 = 26 elements from offset 80.
    EXPECT_NO_THROW(optimizer.createZeroCopyView(source, {2, 10}, 74));
    EXPECT_THROW(optimizer.createZeroCopyView(source, {2, 10}, 80), DiarizerError);
    // A rank-0 view needs one element, so offset 99 fits and 100 does not.
    auto scalarView = optimizer.createZeroCopyView(source, {}, 99);
    EXPECT_EQ(scalarView->count(), 1);
    EXPECT_THROW(optimizer.createZeroCopyView(source, {}, 100), DiarizerError);
}

TEST(MLArrayCache, ReusesArraysLastInFirstOutAndZeroesReturns) {
    MLArrayCache cache(100);
    auto a = cache.getArray({1, 10}, f32);
    EXPECT_EQ(a->strides(), (Shape{16, 1}));
    EXPECT_EQ(cache.keyCount(), 0u);  // a miss does not touch the cache
    auto b = cache.getArray({1, 10}, f32);
    for (int64_t i = 0; i < 10; ++i) a->set(i, 3.0);
    fillRawBlock(*b, 5.0f);
    cache.returnArray(a);
    cache.returnArray(b);
    EXPECT_EQ(cache.cachedCount({1, 10}, f32), 2u);
    auto again = cache.getArray({1, 10}, f32);
    // b was returned last, so it comes out first, and it reads zero although it was filled with 5.
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->toFloatVector(), std::vector<float>(10, 0.0f));
    EXPECT_EQ(cache.getArray({1, 10}, f32), a);
    EXPECT_EQ(cache.cachedCount({1, 10}, f32), 0u);
    EXPECT_EQ(cache.keyCount(), 1u);  // an emptied list keeps its key
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCache, BudgetIsSharedByKeys) {
    MLArrayCache cache(100);
    cache.returnArray(platform::MLMultiArray::make({1}, f32));
    // The per-key limit is the maximum divided by the keys already present. The first {2} return
    // sees one key, and later ones see two, so the list stops at 100 / 2 = 50.
    for (int i = 0; i < 60; ++i) cache.returnArray(U::createAlignedArray({2}, f32, true));
    EXPECT_EQ(cache.cachedCount({2}, f32), 50u);  // 100 / 2 keys
    EXPECT_EQ(cache.cachedCount({1}, f32), 1u);

    MLArrayCache tiny(1);
    tiny.returnArray(platform::MLMultiArray::make({1}, f32));
    tiny.returnArray(platform::MLMultiArray::make({2}, f32));  // limit 1 / 1 key = 1, the new key holds 0: kept
    tiny.returnArray(platform::MLMultiArray::make({3}, f32));  // limit 1 / 2 keys = 0: dropped, no key made
    EXPECT_EQ(tiny.keyCount(), 2u);
    EXPECT_EQ(tiny.cachedCount({3}, f32), 0u);
}

TEST(MLArrayCache, PrewarmCounts) {
    auto shapes = [](int n) {
        std::vector<std::pair<Shape, MLMultiArrayDataType>> v;
        for (int i = 0; i < n; ++i) v.push_back({{1, i + 1}, f32});
        return v;
    };
    struct Row {
        int entries;
        size_t each;
    };
    // Each entry gets min(5, 100 / entries) arrays, so 30 entries give 3 each; 101 entries give 0
    // each yet still create all 101 keys.
    for (const Row& r : {Row{1, 5}, Row{2, 5}, Row{30, 3}, Row{100, 1}, Row{101, 0}}) {
        MLArrayCache cache(100);
        cache.prewarm(shapes(r.entries));
        EXPECT_EQ(cache.keyCount(), static_cast<size_t>(r.entries));
        EXPECT_EQ(cache.cachedCount({1, 1}, f32), r.each);
        EXPECT_EQ(cache.cachedCount({1, r.entries}, f32), r.each);
    }
    // A failing entry is skipped and the rest are made; an earlier list is replaced.
    MLArrayCache cache(100);
    // This earlier list is replaced, not extended, so the key ends with 5 arrays rather than 6.
    cache.returnArray(U::createAlignedArray({1, 2}, f32, true));
    cache.prewarm({{{1, 2}, f32}, {{int64_t{1} << 40, int64_t{1} << 30}, f32}, {{3}, i32}});
    EXPECT_EQ(cache.cachedCount({1, 2}, f32), 5u);  // min(5, 100 / 3 entries)
    EXPECT_EQ(cache.cachedCount({3}, i32), 5u);
    // The 2^70-element entry fails and leaves no key.
    EXPECT_EQ(cache.keyCount(), 2u);
    auto warmed = cache.getArray({3}, i32);
    EXPECT_EQ(warmed->toFloatVector(), std::vector<float>(3, 0.0f));
}

TEST(MLArrayCache, KeysHashAndCompareByShapeAndType) {
    // Keys compare by shape and type, so {1, 2} and {2, 1} must differ in both equality and hash.
    MLArrayCache::CacheKey a{{1, 2}, f32}, b{{1, 2}, f32}, c{{2, 1}, f32}, d{{1, 2}, f16};
    MLArrayCache::CacheKeyHash hash;
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash(a), hash(b));
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(a == d);
    EXPECT_NE(hash(a), hash(c));
    // The shared cache is one instance with a budget of 100.
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
    EXPECT_EQ(sharedMLArrayCache().maxCacheSize(), 100);
}
