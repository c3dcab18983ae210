/*
 * Exercises the multi-array tensor type and the feature values that carry it. It covers data-type
 * codes and names, allocation, stride-based indexing, per-type conversion on write, and fill, copy
 * and assign over padded or overlapping views. It also covers deallocator ownership and the
 * dictionary feature provider. Most tests address elements through the linear index, which walks
 * them in row-major logical order and maps each through the strides. They then inspect the raw
 * backing memory to see which slots were written. The PaddedArray fixture keeps a sentinel in its
 * padding slots, so a write that ignored strides would show up as a changed sentinel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/ModelError.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "tests/support/ExpectError.hpp"

using namespace platform;
using sonavex::testing::expectErrorDescription;

namespace {

// A padded [2, 3] float32 array over caller memory: rows 4 apart, padding slots hold a sentinel.
struct PaddedArray {
    // Eight floats hold two rows of three at row stride 4. Elements sit at offsets 0-2 and 4-6;
    // offsets 3 and 7 are padding that must still read -7 after every operation.
    std::vector<float> memory = std::vector<float>(8, -7.0f);
    // Member order matters: memory is initialised before array, so the pointer handed to make
    // already points at the eight floats. No deallocator is passed, and the vector keeps its
    // storage.
    std::shared_ptr<MLMultiArray> array =
        MLMultiArray::make(memory.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1});
};

}  // namespace

// Table-driven round trip: each data type must map to its raw code, byte size and name, and both
// reverse lookups must give back the same type.
TEST(MultiArray, DataTypeCodesSizesAndNames) {
    struct Row {
        MLMultiArrayDataType type;
        int32_t raw;
        int64_t size;
        const char* name;
    };
    for (const Row& r : {Row{MLMultiArrayDataType::float16, 65552, 2, "float16"},
                         Row{MLMultiArrayDataType::float32, 65568, 4, "float32"},
                         Row{MLMultiArrayDataType::float64, 65600, 8, "float64"},
                         Row{MLMultiArrayDataType::int32, 131104, 4, "int32"}}) {
        EXPECT_EQ(rawValue(r.type), r.raw);
        EXPECT_EQ(elementSize(r.type), r.size);
        EXPECT_EQ(dataTypeName(r.type), r.name);
        EXPECT_EQ(dataTypeFromRawValue(r.raw), r.type);
        EXPECT_EQ(dataTypeFromName(r.name), r.type);
    }
    // An unknown raw code, or a name that is only a prefix of a valid one, yields an empty
    // optional rather than a throw.
    EXPECT_FALSE(dataTypeFromRawValue(65537).has_value());
    EXPECT_FALSE(dataTypeFromName("float").has_value());
}

TEST(MultiArray, NewArraysAreZeroFilledContiguousAndAligned) {
    // Row-major strides are built from the shape right to left: the last is 1, the middle is 5,
    // and the first is 3 * 5 = 15.
    auto a = MLMultiArray::make({2, 3, 5}, MLMultiArrayDataType::float32);
    EXPECT_EQ(a->strides(), (std::vector<int64_t>{15, 5, 1}));
    EXPECT_EQ(a->count(), 30);
    EXPECT_TRUE(a->isContiguous());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->dataPointer()) % 64, 0u);
    for (int64_t i = 0; i < a->count(); ++i) ASSERT_EQ(a->get(i), 0.0);

    // A rank-0 shape is a scalar: the empty product gives count 1, there are no strides, and the
    // empty index addresses the single element.
    auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::int32);
    EXPECT_EQ(scalar->count(), 1);
    EXPECT_TRUE(scalar->strides().empty());
    scalar->set(int64_t{0}, 42);
    EXPECT_EQ(scalar->get(std::span<const int64_t>{}), 42);

    // Any zero dimension makes the count 0, so fill and toFloatVector have no element to visit.
    auto empty = MLMultiArray::make({3, 0}, MLMultiArrayDataType::float16);
    EXPECT_EQ(empty->count(), 0);
    empty->fill(1);  // nothing to do, must not touch memory
    EXPECT_TRUE(empty->toFloatVector().empty());

    // Negative dimensions are rejected, and so is an element count whose product overflows (2^40 *
    // 2^40 = 2^80).
    EXPECT_THROW(MLMultiArray::make({2, -1}, MLMultiArrayDataType::float32), MLModelError);
    EXPECT_THROW(MLMultiArray::make({int64_t{1} << 40, int64_t{1} << 40}, MLMultiArrayDataType::float32), MLModelError);
}

TEST(MultiArray, LinearIndexFollowsLogicalOrderThroughStrides) {
    PaddedArray p;
    // Linear index 3 is [1, 0], which strides {4, 1} place at memory offset 4, so the padding slot
    // at 3 is skipped.
    for (int64_t i = 0; i < 6; ++i) p.array->set(i, static_cast<double>(i + 1));
    EXPECT_EQ(p.memory, (std::vector<float>{1, 2, 3, -7, 4, 5, 6, -7}));
    EXPECT_EQ(p.array->get({1, 0}), 4.0);
    // Linear 4 is [1, 1], giving 1*4 + 1*1 = 5; [1, 2] gives 4 + 2 = 6.
    EXPECT_EQ(p.array->offset(int64_t{4}), 5);
    EXPECT_EQ(p.array->offset({1, 2}), 6);
    // A row stride of 4 instead of 3 leaves gaps, so the view is not contiguous.
    EXPECT_FALSE(p.array->isContiguous());

    // Transposed view: element [r, c] of a [3, 2] view over the [2, 3] contiguous data.
    std::vector<float> data{1, 2, 3, 4, 5, 6};
    // Strides {1, 3} swap the axes: [r, c] reads data[r + 3c], so view row 0 is data[0], data[3] =
    // 1, 4.
    auto t = MLMultiArray::make(data.data(), {3, 2}, MLMultiArrayDataType::float32, {1, 3});
    EXPECT_EQ(t->toFloatVector(), (std::vector<float>{1, 4, 2, 5, 3, 6}));

    // Negative stride: rows reversed.
    auto reversed = MLMultiArray::make(data.data() + 3, {2, 3}, MLMultiArrayDataType::float32, {-3, 1});
    // The base points at the second row, and stride -3 steps back to the first. Row 0 therefore
    // reads data[3..5] and row 1 reads data[0..2].
    EXPECT_EQ(reversed->toFloatVector(), (std::vector<float>{4, 5, 6, 1, 2, 3}));
}

TEST(MultiArray, IndexErrorsAreReported) {
    auto a = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    // A linear index must lie in [0, count), so 6 and -1 both fail for 2*3 elements. A multi-index
    // fails with a coordinate past its dimension or with the wrong rank.
    EXPECT_THROW(a->get(6), MLModelError);
    EXPECT_THROW(a->get(-1), MLModelError);
    EXPECT_THROW(a->get({2, 0}), MLModelError);
    EXPECT_THROW(a->get({0}), MLModelError);
    // The message lists the offending index and the shape in bracketed form.
    expectErrorDescription<MLModelError>([&] { a->set({0, 3}, 1); }, "Index [0, 3] is out of bounds for shape [2, 3].");
    // A null data pointer is refused; here the stride list also differs in length from the shape.
    EXPECT_THROW(MLMultiArray::make(nullptr, {2}, MLMultiArrayDataType::float32, {1, 1}), MLModelError);
    // Typed access checks the requested element type against the array's data type, so float32
    // storage cannot be read as double.
    EXPECT_THROW(a->data<double>(), MLModelError);
    EXPECT_NO_THROW(a->data<float>());
}

TEST(MultiArray, SetConvertsPerDataType) {
    auto h = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
    // 1 + 2^-11 lies halfway between 1 and the next half (1 + 2^-10): ties go to even (1.0).
    h->set(int64_t{0}, 1.0 + std::ldexp(1.0, -11));
    h->set(int64_t{1}, 1.0 + 3 * std::ldexp(1.0, -11));  // halfway between 1+2^-10 and 1+2^-9: even is 1+2^-9
    h->set(int64_t{2}, 65520.0);                          // rounds to infinity
    h->set(int64_t{3}, -0.0);
    EXPECT_EQ(h->get(int64_t{0}), 1.0);
    EXPECT_EQ(h->get(int64_t{1}), 1.0 + std::ldexp(1.0, -9));
    EXPECT_TRUE(std::isinf(h->get(int64_t{2})));
    // Negative zero keeps its sign bit, which shows in the raw half as 0x8000.
    EXPECT_EQ(h->data<uint16_t>()[3], 0x8000);
    // Raw bits written directly are read back through the half-to-double conversion; the test
    // expects 0xC000 to read as -2.0.
    h->data<uint16_t>()[0] = 0xC000;
    EXPECT_EQ(h->get(int64_t{0}), -2.0);
    // fill uses the same conversion, so every slot holds 0x3C00, the pattern the test expects for
    // 1.0.
    h->fill(1.0);
    EXPECT_EQ(h->data<uint16_t>()[2], 0x3C00);

    auto i = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    // Conversion to int32 truncates toward zero (-2.9 becomes -2), saturates out-of-range values
    // at the int32 maximum, and stores NaN as 0.
    i->set(int64_t{0}, -2.9);
    i->set(int64_t{1}, 1e12);
    i->set(int64_t{2}, std::nan(""));
    EXPECT_EQ(i->data<int32_t>()[0], -2);
    EXPECT_EQ(i->data<int32_t>()[1], std::numeric_limits<int32_t>::max());
    EXPECT_EQ(i->data<int32_t>()[2], 0);

    auto d = MLMultiArray::make({1}, MLMultiArrayDataType::float64);
    // float64 stores the double unchanged, so 0.1 reads back exactly equal.
    d->set(int64_t{0}, 0.1);
    EXPECT_EQ(d->get(int64_t{0}), 0.1);
}

TEST(MultiArray, FillLeavesRowPaddingAlone) {
    PaddedArray p;
    // fill visits only the six logical elements, so offsets 3 and 7 keep the sentinel.
    p.array->fill(2.5);
    EXPECT_EQ(p.memory, (std::vector<float>{2.5, 2.5, 2.5, -7, 2.5, 2.5, 2.5, -7}));
}

TEST(MultiArray, CopyFromIsStrideAwareAndConverts) {
    PaddedArray p;
    for (int64_t i = 0; i < 6; ++i) p.array->set(i, static_cast<double>(i) * 0.5);

    auto dense = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
    // The copy reads through the padded source's strides and converts each float32 value to half.
    // Every value here is a multiple of 0.5 and exact in half, so nothing is lost.
    dense->copyFrom(*p.array);
    EXPECT_EQ(dense->toFloatVector(), (std::vector<float>{0, 0.5, 1, 1.5, 2, 2.5}));

    PaddedArray back;
    // The reverse copy widens half to float32 and writes through the destination's row stride,
    // leaving the padding untouched.
    back.array->copyFrom(*dense);
    EXPECT_EQ(back.memory, (std::vector<float>{0, 0.5, 1, -7, 1.5, 2, 2.5, -7}));

    // Narrowing to half rounds to nearest even on both the row path (unit strides) and the element path.
    const std::vector<float> ties{1.0f + std::ldexp(1.0f, -11), 1.0f + 3 * std::ldexp(1.0f, -11), 65520.0f};
    const std::vector<float> rounded{1.0f, 1.0f + std::ldexp(1.0f, -9), INFINITY};
    auto f = MLMultiArray::make({3}, MLMultiArrayDataType::float32);
    f->assign(ties);
    auto rowPath = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
    // Both arrays here are contiguous with unit stride, so the row path is taken. The stride-2
    // destination below forces the element path, and both must produce the same rounded halves.
    rowPath->copyFrom(*f);
    EXPECT_EQ(rowPath->toFloatVector(), rounded);
    std::vector<uint16_t> strided(6);
    auto elementPath = MLMultiArray::make(strided.data(), {3}, MLMultiArrayDataType::float16, {2});
    elementPath->copyFrom(*f);
    EXPECT_EQ(elementPath->toFloatVector(), rounded);

    auto wrong = MLMultiArray::make({3, 2}, MLMultiArrayDataType::float32);
    // Shapes must match exactly: [3, 2] has the same count as [2, 3] but is still refused.
    EXPECT_THROW(wrong->copyFrom(*p.array), MLModelError);

    // clone allocates new contiguous storage holding the same values, dropping the source padding.
    auto c = p.array->clone();
    EXPECT_TRUE(c->isContiguous());
    EXPECT_NE(c->dataPointer(), p.array->dataPointer());
    EXPECT_EQ(c->toFloatVector(), p.array->toFloatVector());
}

TEST(MultiArray, CopyBetweenOverlappingViewsReadsBeforeWriting) {
    std::vector<float> memory{1, 2, 3, 4, 5};
    auto head = MLMultiArray::make(memory.data(), {4}, MLMultiArrayDataType::float32, {1});
    auto tail = MLMultiArray::make(memory.data() + 1, {4}, MLMultiArrayDataType::float32, {1});
    // The two views overlap on memory[1..3].
    EXPECT_TRUE(head->sharesMemoryWith(*tail));
    // Copying head into tail shifts each value right by one. A forward copy that read after
    // writing would give {1, 1, 1, 1, 1}, so the expected result requires the source to be read
    // before it is overwritten.
    tail->copyFrom(*head);
    EXPECT_EQ(memory, (std::vector<float>{1, 1, 2, 3, 4}));

    std::vector<float> other(4);
    auto separate = MLMultiArray::make(other.data(), {4}, MLMultiArrayDataType::float32, {1});
    EXPECT_FALSE(separate->sharesMemoryWith(*head));
}

TEST(MultiArray, DeallocatorRunsOnceWithTheDataPointer) {
    std::vector<float> memory(4);
    int calls = 0;
    void* seen = nullptr;
    {
        // The deallocator receives the data pointer when the last owner of the array goes away.
        auto a = MLMultiArray::make(memory.data(), {4}, MLMultiArrayDataType::float32, {1}, [&](void* p) {
            ++calls;
            seen = p;
        });
        // Copying the shared_ptr adds an owner, not a second array, so leaving the scope destroys
        // the array once.
        auto shared = a;  // shared ownership: one array, destroyed once
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, memory.data());
}

TEST(MultiArray, AssignAndOffsetRange) {
    PaddedArray p;
    // assign writes values in logical order through the strides, skipping the padding.
    p.array->assign(std::vector<float>{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(p.memory, (std::vector<float>{1, 2, 3, -7, 4, 5, 6, -7}));
    // The number of values must equal the element count.
    EXPECT_THROW(p.array->assign(std::vector<float>{1, 2}), MLModelError);
    // The smallest and largest memory offsets the view reaches: [0, 0] at 0, and [1, 2] at 1*4 + 2
    // = 6.
    EXPECT_EQ(p.array->offsetRange(), (std::pair<int64_t, int64_t>{0, 6}));
    EXPECT_EQ(formatShape(std::vector<int64_t>{1, 1024, 188}), "[1, 1024, 188]");
    EXPECT_EQ(formatShape(std::vector<int64_t>{}), "[]");
}

TEST(FeatureValue, TaggedValuesAndDictionaryProvider) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    // Each factory tags the value with its type. Accessors for other types return empty values, as
    // multiArrayValue on the int64 feature shows.
    MLFeatureValue a(array), i = MLFeatureValue::fromInt64(7), d = MLFeatureValue::fromDouble(0.25),
                             s = MLFeatureValue::fromString("en");
    EXPECT_EQ(a.type(), MLFeatureType::multiArray);
    // The feature holds the same shared_ptr it was given.
    EXPECT_EQ(a.multiArrayValue(), array);  // the same object, not a copy
    EXPECT_EQ(i.int64Value(), 7);
    EXPECT_EQ(i.multiArrayValue(), nullptr);
    EXPECT_EQ(d.doubleValue(), 0.25);
    EXPECT_EQ(s.stringValue(), "en");
    EXPECT_EQ(MLFeatureValue().type(), MLFeatureType::invalid);
    // The raw value of the multi-array feature type is fixed at 5.
    EXPECT_EQ(static_cast<int>(MLFeatureType::multiArray), 5);

    // featureNames returns a sorted set regardless of the order the entries were given in.
    MLDictionaryFeatureProvider provider({{"b", a}, {"a", i}});
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(provider.featureValue("b")->multiArrayValue(), array);
    EXPECT_FALSE(provider.featureValue("c").has_value());

    // The provider refuses an invalid feature value, and also a multi-array value holding a null
    // pointer.
    EXPECT_THROW(MLDictionaryFeatureProvider({{"x", MLFeatureValue()}}), MLModelError);
    EXPECT_THROW(MLDictionaryFeatureProvider({{"x", MLFeatureValue(std::shared_ptr<MLMultiArray>())}}), MLModelError);
}
