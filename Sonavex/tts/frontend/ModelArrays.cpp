/*
 * Bridges model arrays and flat float data. floatBuffer copies a float16 or float32 array of any
 * outer layout into a dense float vector. seedState splits flat key/value caches into per-layer
 * slices and writes each slice into the state tensors kv_k_<i> and kv_v_<i>. Both rely on
 * forEachArrayRun, which walks a logical element range one contiguous innermost row at a time. It
 * can do so only because checkReadableArray first requires an innermost stride of 1 and a
 * float16/float32 type.
 */
#include "Sonavex/tts/frontend/ModelArrays.hpp"
#include "Platform/ml/FeatureArrays.hpp"

#include <cstring>
#include <limits>

#include "Platform/dsp/Half.hpp"

namespace sonavex::ModelArrays {

Error::Error(std::string detail) : platform::Error(detail, "Sonavex.ModelArrays.Error", 0) {}

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

void checkReadableArray(const MLMultiArray& array) {
    const auto& strides = array.strides();
    // forEachArrayRun copies whole innermost rows with one pointer each, which only holds when the
    // innermost stride is 1.
    if (strides.empty() || strides.back() != 1)
        throw Error("innermost stride " + platform::formatShape(strides) + " unsupported");
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32)
        throw Error("unexpected MLMultiArray dataType " +
                                                std::to_string(platform::rawValue(type)));
}

// Memory offset (in elements) of the first element of innermost row `row`, through the outer strides.
int64_t arrayRowOffset(const MLMultiArray& array, int64_t row) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    int64_t offset = 0;
    // Splits the row index from the second-innermost dimension outwards. For shape [2, 3, 4] with
    // strides [24, 8, 1], row 5 gives 2 * 8 + 1 * 24 = 40.
    for (size_t d = shape.size() - 1; d-- > 0;) {
        const int64_t dim = shape[d];
        offset += (row % dim) * strides[d];
        row /= dim;
    }
    return offset;
}

// Calls body(sourcePointer, destinationIndex, length) for every contiguous run of the logical range
// [start, start + count) of a readable array; the pointer addresses elements of the array's own type.
template <class Body>
void forEachArrayRun(const MLMultiArray& array, int64_t start, int64_t count, Body&& body) {
    if (count <= 0) return;
    const int64_t inner = array.shape().back();
    const size_t width = static_cast<size_t>(platform::elementSize(array.dataType()));
    const auto* base = static_cast<const unsigned char*>(array.dataPointer());
    // A start in the middle of a row makes the first run shorter. With inner = 4 and start = 6,
    // the first run begins at row 1, column 2, and has up to 2 elements.
    int64_t row = start / inner;
    int64_t within = start % inner;
    int64_t done = 0;
    while (done < count) {
        const int64_t length = std::min(inner - within, count - done);
        // The second argument is the run's offset within the requested range, used as the
        // destination index.
        body(base + static_cast<ptrdiff_t>((arrayRowOffset(array, row) + within) * static_cast<int64_t>(width)), done,
             length);
        done += length;
        ++row;
        within = 0;
    }
}

}  // namespace

std::vector<float> floatBuffer(const MLMultiArray& array) {
    checkReadableArray(array);
    const int64_t count = array.count();
    std::vector<float> out(static_cast<size_t>(count));
    // checkReadableArray has already limited the type to float16 or float32, so anything not half
    // is copied as raw floats.
    const bool half = array.dataType() == MLMultiArrayDataType::float16;
    forEachArrayRun(array, 0, count, [&](const unsigned char* source, int64_t at, int64_t length) {
        if (half) {
            platform::dsp::convertHalfToFloat(reinterpret_cast<const uint16_t*>(source), out.data() + at,
                                              static_cast<size_t>(length));
        } else {
            std::memcpy(out.data() + at, source, static_cast<size_t>(length) * sizeof(float));
        }
    });
    return out;
}

platform::MLMultiArrayPtr output(const platform::MLFeatureProvider& provider, const std::string& name) {
    return platform::multiArrayFeature(provider, name);
}

platform::MLMultiArrayPtr int32Scalar(std::int64_t value) {
    auto array = platform::MLMultiArray::make({1}, platform::MLMultiArrayDataType::int32);
    // The value is narrowed to 32 bits.
    array->data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

void requireCount(const MLMultiArray& array, std::int64_t minimum, const std::string& what) {
    if (array.count() < minimum)
        throw Error(what + " holds " + std::to_string(array.count()) +
                                                " values, expected at least " + std::to_string(minimum));
}

void seedState(platform::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV, std::int64_t layerCount,
               std::int64_t layerElements) {
    checkReadableArray(kvK);
    checkReadableArray(kvV);
    // Checked before multiplying, so layerCount * layerElements cannot overflow int64_t.
    if (layerCount < 0 || layerElements < 0 ||
        (layerElements > 0 && layerCount > std::numeric_limits<int64_t>::max() / layerElements))
        throw Error("kv cache size overflows");
    const int64_t needed = layerCount * layerElements;
    requireCount(kvK, needed, "kv_k");
    requireCount(kvV, needed, "kv_v");

    std::vector<uint16_t> scratch;
    const auto write = [&](const MLMultiArray& source, int64_t layer, MLMultiArray& tensor, const std::string& name) {
        // Each state tensor must hold exactly one layer's worth of elements.
        if (tensor.count() != layerElements)
            throw Error("state tensor " + name + " holds " +
                                                    std::to_string(tensor.count()) + " values, expected " +
                                                    std::to_string(layerElements));
        const auto type = tensor.dataType();
        // The destination is indexed directly by logical offset, so it must be contiguous.
        if ((type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32) || !tensor.isContiguous())
            throw Error("state tensor " + name + " is not a contiguous float array");
        const bool sourceHalf = source.dataType() == MLMultiArrayDataType::float16;
        forEachArrayRun(source, layer * layerElements, layerElements,
                   [&](const unsigned char* from, int64_t at, int64_t length) {
                       const size_t n = static_cast<size_t>(length);
                       const auto* halves = reinterpret_cast<const uint16_t*>(from);
                       // Half sources are copied bit for bit into a half state; float sources are
                       // rounded to half.
                       if (type == MLMultiArrayDataType::float16) {
                           uint16_t* to = tensor.data<uint16_t>() + at;
                           if (sourceHalf) {
                               std::memcpy(to, halves, n * sizeof(uint16_t));
                           } else {
                               platform::dsp::convertFloatToHalf(reinterpret_cast<const float*>(from), to, n);
                           }
                       } else {
                           // A float32 state receives the half-rounded values.
                           if (!sourceHalf) {
                               // The scratch buffer is reused across runs and layers, growing only
                               // to the longest run.
                               scratch.resize(n);
                               platform::dsp::convertFloatToHalf(reinterpret_cast<const float*>(from), scratch.data(),
                                                                 n);
                               halves = scratch.data();
                           }
                           // Rounding through half first gives a float32 state the same values a
                           // float16 state would hold.
                           platform::dsp::convertHalfToFloat(halves, tensor.data<float>() + at, n);
                       }
                   });
    };
    // Layer i takes elements [i * layerElements, (i + 1) * layerElements) of each cache. With 1024
    // elements per layer, layer 2 takes 2048 to 3071.
    for (int64_t i = 0; i < layerCount; ++i) {
        const std::string k = "kv_k_" + std::to_string(i);
        const std::string v = "kv_v_" + std::to_string(i);
        state.withMultiArray(k, [&](MLMultiArray& tensor) { write(kvK, i, tensor, k); });
        state.withMultiArray(v, [&](MLMultiArray& tensor) { write(kvV, i, tensor, v); });
    }
}

}  // namespace sonavex::ModelArrays
