#pragma once
// Pieces the encoder/decoder grapheme-to-phoneme models share (English, multilingual, and the other front ends'
// models): 32-bit id rows, the greedy pick over one position of a logits array, and the CPU-only model load.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex::g2p {

// A [1, n] int32 array holding `ids`.
std::shared_ptr<platform::MLMultiArray> idRow(std::span<const int64_t> ids);

// The index v of the highest score at [0, position, v] of a rank-3 logits array, scanning v upwards and keeping the
// first strictly greater score: ties go to the lowest index, NaN never wins, an empty last dimension gives 0. Reads
// through the strides in any element type. Throws std::out_of_range when the array is not rank 3 or has no such
// position.
int64_t greedyIndex(const platform::MLMultiArray& logits, int64_t position);

// Loads a compiled bundle on the CPU only.
std::shared_ptr<platform::MLModel> loadCpuOnly(const std::filesystem::path& bundle);

// True when the process environment defines "CI" (any value): the G2P models then answer absent instead of failing
// to load.
bool isContinuousIntegration();

}  // namespace sonavex::g2p
