/*
 * Wraps the shared model-array readers so that a ModelArrays::Error from any of them leaves as
 * ChatterboxError::processingFailed, carrying the reader's description. Other exceptions pass
 * through unchanged.
 */
#pragma once
// The shared model-array readers (Sonavex/tts/frontend/ModelArrays.hpp) with the Chatterbox engines' error: every
// failure is ChatterboxError::processingFailed with the reader's detail.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/frontend/ModelArrays.hpp"

namespace sonavex::ChatterboxMLSupport {

// Returns whatever f returns, including void. Only ModelArrays::Error is translated, so callers
// see a processingFailed in its place.
template <class F>
auto speakingChatterboxError(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const ModelArrays::Error& e) {
        throw ChatterboxError::processingFailed(e.description());
    }
}

inline std::vector<float> floatBuffer(const platform::MLMultiArray& array) {
    return speakingChatterboxError([&] { return ModelArrays::floatBuffer(array); });
}

inline void requireCount(const platform::MLMultiArray& array, std::int64_t minimum, const std::string& what) {
    speakingChatterboxError([&] { ModelArrays::requireCount(array, minimum, what); });
}

inline void seedState(platform::MLState& state, const platform::MLMultiArray& kvK, const platform::MLMultiArray& kvV,
                      std::int64_t layerCount, std::int64_t layerElements) {
    speakingChatterboxError([&] { ModelArrays::seedState(state, kvK, kvV, layerCount, layerElements); });
}

}  // namespace sonavex::ChatterboxMLSupport
