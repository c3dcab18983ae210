#pragma once
// Multi-arrays of the model runtime: typed n-dimensional buffers with a shape, per-dimension strides counted in
// elements, a data type and a raw data pointer. Arrays are shared objects (`std::shared_ptr<MLMultiArray>`): a
// model input, an output backing and a pooled buffer may all be the same array, and identity matters (a prediction
// with an output backing returns that very object). Deep copies are explicit (`clone()`).
//
// Layout rules:
// - `strides()[k]` is the distance in elements between consecutive indices of dimension k. Padded rows (strides
//   larger than the contiguous ones), transposed and negative strides are all allowed for arrays over caller memory.
// - "Linear index" always means the logical row-major position of an element (last index fastest), mapped to memory
//   through the strides, never a raw memory offset. Use `dataPointer()` with `strides()` for raw access.
// - float16 elements are IEEE half bit patterns, converted by Platform/dsp/Half.hpp (round to nearest even).
// - A rank-0 array (empty shape) holds exactly one element; a shape with a 0 dimension holds none.
//
// Element access is not synchronised: a caller must not write an array while another thread reads or writes it.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Raw values are the runtime's type codes; error texts print them.
enum class MLMultiArrayDataType : int32_t {
    float16 = 65552,
    float32 = 65568,
    float64 = 65600,
    int32 = 131104,
};

constexpr int32_t rawValue(MLMultiArrayDataType type) { return static_cast<int32_t>(type); }
// The four known codes; nothing for any other value.
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(int64_t raw);
// Bytes per element: 2, 4, 8, 4.
int64_t elementSize(MLMultiArrayDataType type);
// "float16", "float32", "float64", "int32" (the spelling of bundle manifests).
std::string_view dataTypeName(MLMultiArrayDataType type);
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name);

// "[1, 1024, 188]": the list form that error texts use for shapes and strides.
std::string formatShape(std::span<const int64_t> values);
// Row-major contiguous strides of a shape ([2, 3, 4] gives [12, 4, 1]; rank 0 gives none).
std::vector<int64_t> contiguousStrides(std::span<const int64_t> shape);
// Product of the dimensions (1 for an empty shape). Throws MLModelError for a negative dimension or an overflow.
int64_t elementCount(std::span<const int64_t> shape);

// Half bit patterns <-> float, through the project's half conversion (Platform/dsp/Half.hpp).
uint16_t floatToHalfBits(float value);
float halfBitsToFloat(uint16_t bits);

class MLMultiArray {
public:
    // Called with the data pointer when the array is destroyed.
    using Deallocator = std::function<void(void* data)>;

    // A new zero-filled contiguous array that owns its memory (64-byte aligned). Throws MLModelError for a
    // negative dimension or a size that does not fit in memory.
    MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType);
    // An array over caller memory with explicit strides (one per dimension, in elements). The memory must stay valid
    // for the array's life; `deallocator`, when given, runs once when the array is destroyed. Throws MLModelError when
    // the stride count differs from the rank or a dimension is negative.
    MLMultiArray(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                 Deallocator deallocator = nullptr);
    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    static std::shared_ptr<MLMultiArray> make(std::vector<int64_t> shape, MLMultiArrayDataType dataType);
    static std::shared_ptr<MLMultiArray> make(void* data, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                              std::vector<int64_t> strides, Deallocator deallocator = nullptr);

    const std::vector<int64_t>& shape() const { return shape_; }
    const std::vector<int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    size_t rank() const { return shape_.size(); }
    // Number of logical elements: the product of the shape (1 for rank 0).
    int64_t count() const { return count_; }
    void* dataPointer() const { return data_; }
    // True when the strides are the row-major contiguous strides of the shape (dimensions of size 1 included).
    bool isContiguous() const;

    // Typed raw pointer; throws MLModelError unless T matches the data type (float, double, int32_t, and
    // uint16_t or _Float16 for float16).
    template <class T>
    T* data() const;

    // Memory offset in elements of an element: by multi-index (checked against rank and bounds) or by linear index
    // in logical row-major order (checked against count). Both throw MLModelError when out of range.
    int64_t offset(std::span<const int64_t> index) const;
    int64_t offset(std::initializer_list<int64_t> index) const { return offset(std::span(index.begin(), index.size())); }
    int64_t offset(int64_t linearIndex) const;

    // Element get and set, converting through double (exact for every supported type). float16 and float32 set round
    // to nearest even; int32 set truncates toward zero and saturates at the int32 range.
    double get(int64_t linearIndex) const;
    double get(std::span<const int64_t> index) const;
    double get(std::initializer_list<int64_t> index) const { return get(std::span(index.begin(), index.size())); }
    void set(int64_t linearIndex, double value);
    void set(std::span<const int64_t> index, double value);
    void set(std::initializer_list<int64_t> index, double value) { set(std::span(index.begin(), index.size()), value); }

    // Sets every logical element (padding between rows is left as it is).
    void fill(double value);
    // Copies `source` element by element in logical order, through both arrays' strides, converting the data type
    // when the types differ. Shapes must be equal (else MLModelError). Overlapping memory is handled.
    void copyFrom(const MLMultiArray& source);
    // A new contiguous array of the same shape and type with the same elements.
    std::shared_ptr<MLMultiArray> clone() const;

    // Every element in logical order, converted to float.
    std::vector<float> toFloatVector() const;
    // Writes `values` in logical order, converted to the data type; the count must equal `count()`.
    void assign(std::span<const float> values);

    // Lowest and highest element offset the array reaches through its strides ({0, -1} for an empty array).
    std::pair<int64_t, int64_t> offsetRange() const;
    // True when the memory the two arrays reach overlaps (by address range).
    bool sharesMemoryWith(const MLMultiArray& other) const;

private:
    void checkType(MLMultiArrayDataType expected, const char* cppType) const;
    double readAt(int64_t offset) const;
    void writeAt(int64_t offset, double value);

    std::vector<int64_t> shape_;
    std::vector<int64_t> strides_;
    MLMultiArrayDataType dataType_;
    int64_t count_ = 0;
    void* data_ = nullptr;
    Deallocator deallocator_;
};

template <>
float* MLMultiArray::data<float>() const;
template <>
double* MLMultiArray::data<double>() const;
template <>
int32_t* MLMultiArray::data<int32_t>() const;
template <>
uint16_t* MLMultiArray::data<uint16_t>() const;
template <>
_Float16* MLMultiArray::data<_Float16>() const;

using MLMultiArrayPtr = std::shared_ptr<MLMultiArray>;

}  // namespace platform
