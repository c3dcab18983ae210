/*
 * Helpers for the grapheme-to-phoneme encoder/decoder code. idRow narrows int64 ids into a [1, n]
 * int32 model input. greedyIndex checks the shape of a rank-3 logits array, works out where one
 * position's row of scores starts and how far apart its entries are, then picks a typed scan by
 * element type. loadCpuOnly pins a bundle's compute units to the CPU, and isContinuousIntegration
 * only asks whether the "CI" variable is set.
 */
#include "Sonavex/tts/frontend/G2PDecoding.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/system/Env.hpp"

namespace sonavex::g2p {

std::shared_ptr<platform::MLMultiArray> idRow(std::span<const int64_t> ids) {
    auto array = platform::MLMultiArray::make({1, static_cast<int64_t>(ids.size())}, platform::MLMultiArrayDataType::int32);
    auto* data = array->data<int32_t>();
    // Each id is narrowed to 32 bits; G2PModel checks vocabulary ids and decoded ids with
    // fitsInt32 before they reach here.
    for (size_t i = 0; i < ids.size(); ++i) data[i] = static_cast<int32_t>(ids[i]);
    return array;
}

namespace {
template <class T, class Read>
int64_t scan(const platform::MLMultiArray& logits, int64_t base, int64_t stride, int64_t count, Read read) {
    // Element [0, position, v] lies at base + v * stride; the batch dimension adds nothing because
    // its index is 0.
    const T* data = static_cast<const T*>(logits.dataPointer());
    float best = -std::numeric_limits<float>::infinity();
    int64_t bestIndex = 0;
    for (int64_t v = 0; v < count; ++v) {
        float score = read(data[base + v * stride]);
        // A strict comparison keeps the first maximum, so ties go to the lower index; a NaN
        // compares false, so it never replaces the best.
        if (score > best) {
            best = score;
            bestIndex = v;
        }
    }
    return bestIndex;
}
}  // namespace

int64_t greedyIndex(const platform::MLMultiArray& logits, int64_t position) {
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] < 1 || position < 0 || position >= shape[1]) {
        throw std::out_of_range("logits of shape " + platform::formatShape(shape) + " have no position " +
                                std::to_string(position));
    }
    const int64_t count = shape[2];
    if (count == 0) return 0;
    const auto& strides = logits.strides();
    // For shape [1, 5, 100] with strides [500, 100, 1], position 3 starts at element 300 and v
    // steps by 1.
    const int64_t base = position * strides[1];
    const int64_t stride = strides[2];
    using DT = platform::MLMultiArrayDataType;
    switch (logits.dataType()) {
        case DT::float16:
            return scan<uint16_t>(logits, base, stride, count, [](uint16_t h) { return platform::halfBitsToFloat(h); });
        case DT::float32: return scan<float>(logits, base, stride, count, [](float f) { return f; });
        case DT::float64: return scan<double>(logits, base, stride, count, [](double d) { return static_cast<float>(d); });
        case DT::int32: return scan<int32_t>(logits, base, stride, count, [](int32_t i) { return static_cast<float>(i); });
    }
    // Any data type not handled by the switch gives index 0.
    return 0;
}

std::shared_ptr<platform::MLModel> loadCpuOnly(const std::filesystem::path& bundle) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
    return platform::MLModel::load(bundle, configuration);
}

bool isContinuousIntegration() { return platform::env::isSet("CI"); }

}  // namespace sonavex::g2p
