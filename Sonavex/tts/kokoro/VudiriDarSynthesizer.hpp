#pragma once
// One phoneme-id sequence and one style row to 24 kHz audio through the seven Kokoro stages. Each stage's model
// comes from the store when its turn comes; every forwarded output is copied into a fresh contiguous tensor of the
// element type the next stage expects, with the output's own shape. The host rounds and clamps the predicted
// durations and hands them to the alignment stage. Stateless; runs on the caller's thread and checks the caller's
// cancellation token between stages (CancellationError).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Sonavex/tts/kokoro/VudiriDarTypes.hpp"

namespace sonavex {

class VudiriDarModelStore;

namespace VudiriDarSynthesizer {

VudiriDarSynthesisResult synthesize(const std::vector<int32_t>& inputIds, const std::vector<float>& styleS,
                                    const std::vector<float>& styleTimbre, float speed, VudiriDarModelStore& store);

// Durations to frame counts: each value rounded half away from zero and clamped to [1, 2000]. Throws
// VudiriDarError::nonFiniteModelOutput for a NaN or infinity and acousticFramesExceedCap for a sum above 2000.
std::vector<int32_t> predictedDurations(std::span<const float> durations);

}  // namespace VudiriDarSynthesizer
}  // namespace sonavex
