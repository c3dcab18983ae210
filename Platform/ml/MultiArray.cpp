/*
 * Implements the strided multi-array: either an owned, zero-filled, 64-byte-aligned buffer or a
 * view over caller memory with caller strides, plus element access, fill, type conversion and
 * copying. Bulk operations walk rows through forEachRowPair, which first collapses the shape into
 * as few rows as possible and then visits them in logical row-major order, so transposed or
 * strided views read and write in the same element order as contiguous arrays. Offsets are counted
 * in elements, not bytes; readAt and writeAt take offsets already checked by offset(). Conversions
 * go through float or double, and int32 targets truncate and saturate through toInt32.
 */
#include "Platform/ml/MultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Platform/dsp/Half.hpp"
#include "Platform/ml/ModelError.hpp"

namespace platform {

namespace {

// Errors built here use the generic code; shape and index errors carry the formatted shape in
// their text.
MLModelError arrayError(std::string text) { return MLModelError(MLModelError::Code::generic, std::move(text)); }

// A walk layout: size-1 dimensions dropped and each dimension merged into the next one when every array steps over
// it contiguously, so walks run over as few and as long rows as possible ([1, 1024, 1] is one row of 1024).
struct Layout {
    // shape holds the kept dimensions; a and b hold the matching strides of the first and second
    // array, in elements.
    std::vector<int64_t> shape;
    std::vector<int64_t> a, b;
};

// A dimension merges into the previous kept one only when both arrays' previous stride equals this
// stride times this size. Example: shape [4, 8] with strides a [8, 1] and b [16, 1]: a would
// merge, but b's 16 is not 1 * 8, so the walk is 4 rows of 8 rather than one row of 32.
Layout collapse(const std::vector<int64_t>& shape, const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    Layout out;
    for (size_t k = 0; k < shape.size(); ++k) {
        // Returned uncollapsed so that forEachRowPair finds the 0 and visits no rows.
        if (shape[k] == 0) return Layout{shape, a, b};  // empty: nothing is walked anyway
        // A size-1 dimension adds no stepping, so its strides are irrelevant and it is dropped.
        if (shape[k] == 1) continue;
        if (!out.shape.empty() && out.a.back() == a[k] * shape[k] && out.b.back() == b[k] * shape[k]) {
            // The merged dimension keeps the inner stride, the step between neighbouring elements
            // of the now longer row.
            out.shape.back() *= shape[k];
            out.a.back() = a[k];
            out.b.back() = b[k];
            continue;
        }
        out.shape.push_back(shape[k]);
        out.a.push_back(a[k]);
        out.b.push_back(b[k]);
    }
    return out;
}

// Calls fn(offsetA, offsetB, rowLength, strideA, strideB) for every innermost row of two arrays of one shape, in
// logical row-major order. Rank 0 is one row of one element; an empty array has no rows.
template <class Fn>
void forEachRowPair(const std::vector<int64_t>& fullShape, const std::vector<int64_t>& stridesA,
                    const std::vector<int64_t>& stridesB, Fn&& fn) {
    const Layout l = collapse(fullShape, stridesA, stridesB);
    const std::vector<int64_t>& shape = l.shape;
    const size_t rank = shape.size();
    // Every dimension had size 1, or the rank was 0: a single element at offset 0, reported as a
    // row of length 1.
    if (rank == 0) {
        fn(int64_t{0}, int64_t{0}, int64_t{1}, int64_t{1}, int64_t{1});
        return;
    }
    // Reached only through the uncollapsed layout that still holds a zero dimension.
    for (int64_t d : shape) {
        if (d == 0) return;
    }
    // The innermost kept dimension is the row; index counts positions in the outer dimensions like
    // an odometer.
    const int64_t inner = shape[rank - 1];
    std::vector<int64_t> index(rank - 1, 0);
    int64_t a = 0, b = 0;
    while (true) {
        fn(a, b, inner, l.a[rank - 1], l.b[rank - 1]);
        // Advances the odometer: steps the innermost outer dimension, and on wraparound undoes its
        // full span and carries into the next one out. Example: with outer shape [2, 3], index (0,
        // 2) becomes (1, 0), subtracting 3 strides of dimension 1 and adding one stride of
        // dimension 0.
        ptrdiff_t k = static_cast<ptrdiff_t>(rank) - 2;
        for (; k >= 0; --k) {
            a += l.a[k];
            b += l.b[k];
            if (++index[k] < shape[k]) break;
            a -= l.a[k] * shape[k];
            b -= l.b[k] * shape[k];
            index[k] = 0;
        }
        // The carry ran past dimension 0, so every row has been visited.
        if (k < 0) return;
    }
}

// The single-array walk: fn(rowOffset, rowLength, innerStride).
template <class Fn>
void forEachRow(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides, Fn&& fn) {
    // Passing the same strides twice makes the collapse depend on this one array only.
    forEachRowPair(shape, strides, strides,
                   [&](int64_t off, int64_t, int64_t len, int64_t stride, int64_t) { fn(off, len, stride); });
}

// Truncates toward zero, maps NaN to 0 and saturates out-of-range values: 2.9 gives 2, -2.9 gives
// -2, 1e10 gives the int32 maximum. The range checks come first because casting an out-of-range
// double to int32 is undefined behaviour.
int32_t toInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

// Maps the runtime's raw data type values to the enum; any other raw value gives nullopt.
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(int64_t raw) {
    switch (raw) {
        case 65552: return MLMultiArrayDataType::float16;
        case 65568: return MLMultiArrayDataType::float32;
        case 65600: return MLMultiArrayDataType::float64;
        case 131104: return MLMultiArrayDataType::int32;
        default: return std::nullopt;
    }
}

// Size of one element in bytes; the trailing return only covers values outside the enum.
int64_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::int32: return 4;
    }
    return 4;
}

std::string_view dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

// Inverse of dataTypeName, matched by exact, case-sensitive name; any other text gives nullopt.
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) {
    for (auto t : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                   MLMultiArrayDataType::int32}) {
        if (dataTypeName(t) == name) return t;
    }
    return std::nullopt;
}

// Formats as "[1, 3]"; an empty span gives "[]".
std::string formatShape(std::span<const int64_t> values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    out += "]";
    return out;
}

// Row-major strides in elements, with the last dimension at 1: [2, 3, 4] gives [12, 4, 1]. A zero
// dimension counts as 1, so strides stay nonzero: [2, 0, 3] gives [3, 3, 1].
std::vector<int64_t> contiguousStrides(std::span<const int64_t> shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t step = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= std::max<int64_t>(shape[i], 1);
    }
    return strides;
}

// Product of the dimensions: rank 0 counts 1 element and any zero dimension gives 0. A negative
// dimension, or a product that overflows int64, throws instead of wrapping.
int64_t elementCount(std::span<const int64_t> shape) {
    int64_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) throw arrayError("Invalid multi-array shape " + formatShape(shape) + ": a dimension is negative.");
        if (__builtin_mul_overflow(count, d, &count)) {
            throw arrayError("Invalid multi-array shape " + formatShape(shape) + ": the element count overflows.");
        }
    }
    return count;
}

uint16_t floatToHalfBits(float value) { return dsp::floatToHalf(value); }
float halfBitsToFloat(uint16_t bits) { return dsp::halfToFloat(bits); }

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
    count_ = elementCount(shape_);
    strides_ = contiguousStrides(shape_);
    int64_t bytes = 0;
    // The byte size is checked for overflow and capped at 2^46 bytes before any allocation is
    // tried.
    if (__builtin_mul_overflow(count_, elementSize(dataType_), &bytes) || bytes > (int64_t{1} << 46)) {
        throw arrayError("Cannot allocate a multi-array of shape " + formatShape(shape_) + ".");
    }
    // Rounds up to a multiple of 64 with at least 64, so even an empty array gets a real block:
    // 100 bytes become 128.
    const size_t block = static_cast<size_t>(std::max<int64_t>(64, (bytes + 63) / 64 * 64));
    // calloc rather than an aligned allocation and memset: a large block comes straight from the kernel already
    // zero, so its pages are only touched (and faulted in) when written. Model states and outputs are often far
    // larger than what a run writes (a key-value cache sized for the longest sequence).
    void* base = std::calloc(block + 64, 1);
    if (!base) throw arrayError("Cannot allocate a multi-array of shape " + formatShape(shape_) + ".");
    const auto address = reinterpret_cast<uintptr_t>(base);
    // Rounds up to the next 64-byte boundary inside the extra 64 bytes requested, so block bytes
    // always follow data_; 100 bytes request 192 in all.
    data_ = reinterpret_cast<void*>((address + 63) / 64 * 64);
    // The deallocator frees the pointer calloc returned, not the aligned data_ it is passed.
    deallocator_ = [base](void*) { std::free(base); };
}

// Wraps caller memory without copying: shape, strides in elements (either sign) and data type are
// taken as given, and the deallocator, if any, runs with the data pointer on destruction.
MLMultiArray::MLMultiArray(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<int64_t> strides, Deallocator deallocator)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType), data_(data),
      deallocator_(std::move(deallocator)) {
    if (strides_.size() != shape_.size()) {
        throw arrayError("Multi-array strides " + formatShape(strides_) + " do not match shape " + formatShape(shape_) +
                         ".");
    }
    count_ = elementCount(shape_);
    // A null pointer is accepted only for an empty array, which is never read.
    if (!data_ && count_ > 0) throw arrayError("A multi-array over caller memory needs a data pointer.");
}

// Without a deallocator the memory stays with its owner.
MLMultiArray::~MLMultiArray() {
    if (deallocator_) deallocator_(data_);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<int64_t> shape, MLMultiArrayDataType dataType) {
    return std::make_shared<MLMultiArray>(std::move(shape), dataType);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(void* data, std::vector<int64_t> shape,
                                                 MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                                                 Deallocator deallocator) {
    return std::make_shared<MLMultiArray>(data, std::move(shape), dataType, std::move(strides),
                                          std::move(deallocator));
}

// Compares against row-major strides exactly, so a view whose strides differ only on a size-1 or
// zero dimension counts as non-contiguous.
bool MLMultiArray::isContiguous() const { return strides_ == contiguousStrides(shape_); }

// Typed access guard; its text gives the raw data type value beside the requested C++ type.
void MLMultiArray::checkType(MLMultiArrayDataType expected, const char* cppType) const {
    if (dataType_ != expected) {
        throw arrayError(std::string("Multi-array of data type ") + std::to_string(rawValue(dataType_)) +
                         " read as " + cppType + ".");
    }
}

template <>
float* MLMultiArray::data<float>() const {
    checkType(MLMultiArrayDataType::float32, "float");
    return static_cast<float*>(data_);
}
template <>
double* MLMultiArray::data<double>() const {
    checkType(MLMultiArrayDataType::float64, "double");
    return static_cast<double*>(data_);
}
template <>
int32_t* MLMultiArray::data<int32_t>() const {
    checkType(MLMultiArrayDataType::int32, "int32");
    return static_cast<int32_t*>(data_);
}
// float16 data can be read as raw bit patterns (uint16_t) or, below, as the compiler's _Float16;
// both check the same data type.
template <>
uint16_t* MLMultiArray::data<uint16_t>() const {
    checkType(MLMultiArrayDataType::float16, "float16 bits");
    return static_cast<uint16_t*>(data_);
}
template <>
_Float16* MLMultiArray::data<_Float16>() const {
    checkType(MLMultiArrayDataType::float16, "float16");
    return static_cast<_Float16*>(data_);
}

// Element offset of a multi-dimensional index: each component is bounds-checked and multiplied by
// its stride, so strided and transposed views index correctly.
int64_t MLMultiArray::offset(std::span<const int64_t> index) const {
    if (index.size() != shape_.size()) {
        throw arrayError("Index " + formatShape(index) + " does not match the rank of shape " + formatShape(shape_) +
                         ".");
    }
    int64_t off = 0;
    for (size_t k = 0; k < index.size(); ++k) {
        if (index[k] < 0 || index[k] >= shape_[k]) {
            throw arrayError("Index " + formatShape(index) + " is out of bounds for shape " + formatShape(shape_) +
                             ".");
        }
        off += index[k] * strides_[k];
    }
    return off;
}

// Treats linearIndex as logical row-major order and splits it from the last dimension. Example:
// shape [2, 3], column-major strides [1, 2], index 4: 4 % 3 = 1 adds 2, then 1 % 2 = 1 adds 1, so
// the offset is 3.
int64_t MLMultiArray::offset(int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_) {
        throw arrayError("Linear index " + std::to_string(linearIndex) + " is out of bounds for shape " +
                         formatShape(shape_) + ".");
    }
    int64_t off = 0;
    for (size_t k = shape_.size(); k-- > 0;) {
        off += (linearIndex % shape_[k]) * strides_[k];
        linearIndex /= shape_[k];
    }
    return off;
}

// off comes from offset() and is not checked again; the final return covers values outside the
// enum.
double MLMultiArray::readAt(int64_t off) const {
    switch (dataType_) {
        case MLMultiArrayDataType::float16: return dsp::halfToFloat(static_cast<const uint16_t*>(data_)[off]);
        case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[off];
        case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[off];
        case MLMultiArrayDataType::int32: return static_cast<const int32_t*>(data_)[off];
    }
    return 0;
}

// Narrows from double in one step: float16 rounds through doubleToHalf, and int32 truncates and
// saturates through toInt32.
void MLMultiArray::writeAt(int64_t off, double value) {
    switch (dataType_) {
        case MLMultiArrayDataType::float16: static_cast<uint16_t*>(data_)[off] = dsp::doubleToHalf(value); break;
        case MLMultiArrayDataType::float32: static_cast<float*>(data_)[off] = static_cast<float>(value); break;
        case MLMultiArrayDataType::float64: static_cast<double*>(data_)[off] = value; break;
        case MLMultiArrayDataType::int32: static_cast<int32_t*>(data_)[off] = toInt32(value); break;
    }
}

double MLMultiArray::get(int64_t linearIndex) const { return readAt(offset(linearIndex)); }
double MLMultiArray::get(std::span<const int64_t> index) const { return readAt(offset(index)); }
void MLMultiArray::set(int64_t linearIndex, double value) { writeAt(offset(linearIndex), value); }
void MLMultiArray::set(std::span<const int64_t> index, double value) { writeAt(offset(index), value); }

namespace {

// The value is already in the element type: std::fill for unit-stride rows, a strided loop
// otherwise.
template <class T>
void fillRows(void* data, const std::vector<int64_t>& shape, const std::vector<int64_t>& strides, T value) {
    T* base = static_cast<T*>(data);
    forEachRow(shape, strides, [&](int64_t off, int64_t len, int64_t stride) {
        if (stride == 1) {
            std::fill(base + off, base + off + len, value);
        } else {
            for (int64_t i = 0; i < len; ++i) base[off + i * stride] = value;
        }
    });
}

}  // namespace

// Converts value to the element type once, then writes every element the shape reaches; memory
// between strided elements is left untouched.
void MLMultiArray::fill(double value) {
    switch (dataType_) {
        case MLMultiArrayDataType::float16: fillRows<uint16_t>(data_, shape_, strides_, dsp::doubleToHalf(value)); break;
        case MLMultiArrayDataType::float32: fillRows<float>(data_, shape_, strides_, static_cast<float>(value)); break;
        case MLMultiArrayDataType::float64: fillRows<double>(data_, shape_, strides_, value); break;
        case MLMultiArrayDataType::int32: fillRows<int32_t>(data_, shape_, strides_, toInt32(value)); break;
    }
}

// Lowest and highest element offset the array reaches relative to data_: positive strides raise
// the top, negative ones lower the bottom. Example: shape [2, 3], strides [3, -1] gives {-2, 3}.
// An empty array gives the empty range {0, -1}.
std::pair<int64_t, int64_t> MLMultiArray::offsetRange() const {
    if (count_ == 0) return {0, -1};
    int64_t lo = 0, hi = 0;
    for (size_t k = 0; k < shape_.size(); ++k) {
        const int64_t reach = (shape_[k] - 1) * strides_[k];
        if (reach < 0) lo += reach; else hi += reach;
    }
    return {lo, hi};
}

// Byte-interval overlap over the spans from offsetRange; interleaved views that touch no common
// element still count as sharing.
bool MLMultiArray::sharesMemoryWith(const MLMultiArray& other) const {
    if (count_ == 0 || other.count_ == 0) return false;
    const auto [lo, hi] = offsetRange();
    const auto [olo, ohi] = other.offsetRange();
    const auto start = reinterpret_cast<uintptr_t>(data_) + lo * elementSize(dataType_);
    // hi + 1 makes the end exclusive, one element past the last one reached.
    const auto end = reinterpret_cast<uintptr_t>(data_) + (hi + 1) * elementSize(dataType_);
    const auto ostart = reinterpret_cast<uintptr_t>(other.data_) + olo * elementSize(other.dataType_);
    const auto oend = reinterpret_cast<uintptr_t>(other.data_) + (ohi + 1) * elementSize(other.dataType_);
    return start < oend && ostart < end;
}

namespace {

// Reads one element of any data type and converts it to T with static_cast; float16 goes through
// float first.
template <class T>
T loadAs(const void* base, MLMultiArrayDataType type, int64_t off) {
    switch (type) {
        case MLMultiArrayDataType::float16: return static_cast<T>(dsp::halfToFloat(static_cast<const uint16_t*>(base)[off]));
        case MLMultiArrayDataType::float32: return static_cast<T>(static_cast<const float*>(base)[off]);
        case MLMultiArrayDataType::float64: return static_cast<T>(static_cast<const double*>(base)[off]);
        case MLMultiArrayDataType::int32: return static_cast<T>(static_cast<const int32_t*>(base)[off]);
    }
    return T{};
}

}  // namespace

// Copies in logical element order, converting the data type; the shapes must match exactly, equal
// element counts alone are not enough.
void MLMultiArray::copyFrom(const MLMultiArray& source) {
    if (source.shape_ != shape_) {
        throw arrayError("Cannot copy a multi-array of shape " + formatShape(source.shape_) + " into one of shape " +
                         formatShape(shape_) + ".");
    }
    // A copy onto itself or into an empty array changes nothing.
    if (&source == this || count_ == 0) return;
    // Another view of the same memory with the same layout and type already holds these values.
    if (source.data_ == data_ && source.strides_ == strides_ && source.dataType_ == dataType_) return;
    if (sharesMemoryWith(source)) {
        // Overlapping memory: copy through a private snapshot so no element is read after it was overwritten.
        auto snapshot = source.clone();
        copyFrom(*snapshot);
        return;
    }
    // Fast paths first: one memcpy when the types match and both arrays are contiguous; then, per
    // unit-stride row, memcpy or bulk float32/float16 conversion; otherwise an element loop.
    const int64_t es = elementSize(dataType_);
    if (source.dataType_ == dataType_ && isContiguous() && source.isContiguous()) {
        std::memcpy(data_, source.data_, static_cast<size_t>(count_ * es));
        return;
    }
    auto* dst = static_cast<char*>(data_);
    const auto* src = static_cast<const char*>(source.data_);
    const MLMultiArrayDataType srcType = source.dataType_;
    forEachRowPair(shape_, strides_, source.strides_, [&](int64_t d, int64_t s, int64_t len, int64_t ds, int64_t ss) {
        if (srcType == dataType_ && ds == 1 && ss == 1) {
            std::memcpy(dst + d * es, src + s * es, static_cast<size_t>(len * es));
            return;
        }
        if (ds == 1 && ss == 1 && srcType == MLMultiArrayDataType::float32 &&
            dataType_ == MLMultiArrayDataType::float16) {
            dsp::convertFloatToHalf(reinterpret_cast<const float*>(src) + s, reinterpret_cast<uint16_t*>(dst) + d,
                                    static_cast<size_t>(len));
            return;
        }
        if (ds == 1 && ss == 1 && srcType == MLMultiArrayDataType::float16 &&
            dataType_ == MLMultiArrayDataType::float32) {
            dsp::convertHalfToFloat(reinterpret_cast<const uint16_t*>(src) + s, reinterpret_cast<float*>(dst) + d,
                                    static_cast<size_t>(len));
            return;
        }
        for (int64_t i = 0; i < len; ++i) {
            const int64_t so = s + i * ss, dOff = d + i * ds;
            switch (dataType_) {
                case MLMultiArrayDataType::float16:
                    // One rounding: floats and halves narrow from float, the others from double (exact for int32).
                    reinterpret_cast<uint16_t*>(dst)[dOff] =
                        srcType == MLMultiArrayDataType::float32 || srcType == MLMultiArrayDataType::float16
                            ? dsp::floatToHalf(loadAs<float>(src, srcType, so))
                            : dsp::doubleToHalf(loadAs<double>(src, srcType, so));
                    break;
                case MLMultiArrayDataType::float32:
                    reinterpret_cast<float*>(dst)[dOff] = loadAs<float>(src, srcType, so);
                    break;
                case MLMultiArrayDataType::float64:
                    reinterpret_cast<double*>(dst)[dOff] = loadAs<double>(src, srcType, so);
                    break;
                // int32 copies exactly; other sources truncate and saturate through toInt32, so
                // 3.7 becomes 3.
                case MLMultiArrayDataType::int32:
                    reinterpret_cast<int32_t*>(dst)[dOff] = srcType == MLMultiArrayDataType::int32
                                                                ? loadAs<int32_t>(src, srcType, so)
                                                                : toInt32(loadAs<double>(src, srcType, so));
                    break;
            }
        }
    });
}

// Always a fresh contiguous array of the same shape and type, whatever this array's strides are.
std::shared_ptr<MLMultiArray> MLMultiArray::clone() const {
    auto copy = make(shape_, dataType_);
    copy->copyFrom(*this);
    return copy;
}

// Values in logical row-major order whatever the strides, converted to float; unit-stride float32
// and float16 rows are appended in bulk.
std::vector<float> MLMultiArray::toFloatVector() const {
    std::vector<float> out;
    out.reserve(static_cast<size_t>(count_));
    forEachRow(shape_, strides_, [&](int64_t off, int64_t len, int64_t stride) {
        if (count_ == 0) return;
        if (dataType_ == MLMultiArrayDataType::float32 && stride == 1) {
            const float* p = static_cast<const float*>(data_) + off;
            out.insert(out.end(), p, p + len);
            return;
        }
        if (dataType_ == MLMultiArrayDataType::float16 && stride == 1) {
            const size_t at = out.size();
            out.resize(at + static_cast<size_t>(len));
            dsp::convertHalfToFloat(static_cast<const uint16_t*>(data_) + off, out.data() + at, static_cast<size_t>(len));
            return;
        }
        for (int64_t i = 0; i < len; ++i) out.push_back(loadAs<float>(data_, dataType_, off + i * stride));
    });
    return out;
}

// Writes values in logical row-major order; the count must equal the element count, so a [2, 3]
// array takes exactly 6 floats.
void MLMultiArray::assign(std::span<const float> values) {
    if (static_cast<int64_t>(values.size()) != count_) {
        throw arrayError("Cannot assign " + std::to_string(values.size()) + " values to a multi-array of shape " +
                         formatShape(shape_) + ".");
    }
    size_t next = 0;
    forEachRow(shape_, strides_, [&](int64_t off, int64_t len, int64_t stride) {
        if (dataType_ == MLMultiArrayDataType::float32 && stride == 1) {
            std::memcpy(static_cast<float*>(data_) + off, values.data() + next, static_cast<size_t>(len) * 4);
            next += static_cast<size_t>(len);
            return;
        }
        if (dataType_ == MLMultiArrayDataType::float16 && stride == 1) {
            dsp::convertFloatToHalf(values.data() + next, static_cast<uint16_t*>(data_) + off, static_cast<size_t>(len));
            next += static_cast<size_t>(len);
            return;
        }
        // Strided rows are written one element at a time: float16 rounds straight from float,
        // other types go through writeAt.
        for (int64_t i = 0; i < len; ++i) {
            const float v = values[next++];
            if (dataType_ == MLMultiArrayDataType::float16) {
                static_cast<uint16_t*>(data_)[off + i * stride] = dsp::floatToHalf(v);
            } else {
                writeAt(off + i * stride, v);
            }
        }
    });
}

}  // namespace platform
