/*
 * Builds model inputs from samples, scalars and frame vectors and reads named outputs back as flat
 * float vectors. Readers check rank and shape before touching data, then index through the array's
 * strides with fast paths for contiguous float32 and float16 rows.
 */
#include "Sonavex/asr/offline/OfflineArrays.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/dsp/Half.hpp"

namespace sonavex::offline {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> scaledWaveform(const std::vector<float>& audio, float scale) {
    // Writes straight through data<float>(), relying on the new array being contiguous float32.
    auto array = MLMultiArray::make({1, static_cast<int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    float* out = array->data<float>();
    for (size_t i = 0; i < audio.size(); ++i) out[i] = audio[i] * scale;
    return array;
}

std::shared_ptr<MLMultiArray> int32Scalar(int32_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->data<int32_t>()[0] = value;
    return array;
}

std::shared_ptr<MLMultiArray> outputArray(const platform::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || value->type() != platform::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

int64_t dimension(const MLMultiArray& array, size_t k) { return k < array.rank() ? array.shape()[k] : 0; }

std::optional<std::vector<float>> readRows(const MLMultiArray& array, int64_t frames, int64_t width) {
    // The shape is checked before strides are read, so every row and column read below is inside
    // the array.
    if (frames < 0 || width < 0 || array.rank() != 3 || array.shape()[0] < 1 || array.shape()[1] < frames ||
        array.shape()[2] < width) {
        return std::nullopt;
    }
    std::vector<float> out(static_cast<size_t>(frames * width));
    const int64_t rowStride = array.strides()[1];
    const int64_t columnStride = array.strides()[2];
    for (int64_t r = 0; r < frames; ++r) {
        float* dst = out.data() + r * width;
        // Contiguous columns are copied in bulk (float32) or converted in bulk (float16); any
        // other layout or type goes element by element through get.
        if (columnStride == 1 && array.dataType() == MLMultiArrayDataType::float32) {
            // Row r starts r × rowStride elements from the data start, which is index 0 of
            // dimension 0.
            std::memcpy(dst, array.data<float>() + r * rowStride, static_cast<size_t>(width) * sizeof(float));
        } else if (columnStride == 1 && array.dataType() == MLMultiArrayDataType::float16) {
            platform::dsp::convertHalfToFloat(array.data<uint16_t>() + r * rowStride, dst, static_cast<size_t>(width));
        } else {
            for (int64_t c = 0; c < width; ++c) dst[c] = static_cast<float>(array.get({0, r, c}));
        }
    }
    return out;
}

std::optional<std::vector<float>> readColumn(const MLMultiArray& array, int64_t count) {
    if (count < 0 || array.rank() < 2 || array.shape()[0] < 1 || array.shape()[1] < count) return std::nullopt;
    // Trailing dimensions must be non-empty so the zero index used for them is valid.
    for (size_t k = 2; k < array.rank(); ++k) {
        if (array.shape()[k] < 1) return std::nullopt;
    }
    std::vector<float> out(static_cast<size_t>(count));
    // Full-rank index with every position but dimension 1 left at 0.
    std::vector<int64_t> index(array.rank(), 0);
    for (int64_t j = 0; j < count; ++j) {
        index[1] = j;
        out[static_cast<size_t>(j)] = static_cast<float>(array.get(std::span<const int64_t>(index)));
    }
    return out;
}

std::shared_ptr<MLMultiArray> paddedFrames(const std::vector<float>& flat, int64_t frames, int64_t rows,
                                           int64_t width) {
    auto array = MLMultiArray::make({1, rows, width}, MLMultiArrayDataType::float32);
    // Extra input frames are dropped: frames 5, rows 3, width 2 copies 6 floats. `flat` must hold
    // at least that many.
    const int64_t n = std::min(frames, rows) * width;
    // A zero or negative count (frames or rows not positive) copies nothing, so an empty `flat` is
    // never read.
    if (n > 0) std::memcpy(array->data<float>(), flat.data(), static_cast<size_t>(n) * sizeof(float));
    return array;
}

std::shared_ptr<platform::MLFeatureProvider> provider(std::map<std::string, platform::MLFeatureValue> features) {
    return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(features));
}

}  // namespace sonavex::offline
