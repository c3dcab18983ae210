/*
 * Allocates, deep-copies, resets and refreshes the prediction-network state that the decoder
 * carries between calls. The constructor builds two aligned [decoderLayers, 1, 640] float32 arrays
 * and zero-fills them, and `make` wraps it so that a failure ends the process. `clone` gives the
 * copy its own arrays. `update` swaps in the model's output arrays instead of copying into the
 * current ones.
 */
#include "Sonavex/asr/TdtDecoderState.hpp"

#include <cstdio>
#include <cstdlib>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

namespace {
std::shared_ptr<platform::MLMultiArray> stateArray(int64_t decoderLayers) {
    return ANEMemoryUtils::createAlignedArray({decoderLayers, 1, TdtDecoderState::predictionNetworkWidth},
                                              platform::MLMultiArrayDataType::float32, true);
}

// Returns null when the output has no feature of that name; `update` reads null as "keep the
// current array".
std::shared_ptr<platform::MLMultiArray> arrayOutput(const platform::MLFeatureProvider& output, const char* name) {
    auto value = output.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}
}  // namespace

TdtDecoderState::TdtDecoderState(int64_t decoderLayers) {
    hiddenState = stateArray(decoderLayers);
    cellState = stateArray(decoderLayers);
    // A zero hidden and cell state is the starting point that `reset` also restores.
    hiddenState->fill(0);
    cellState->fill(0);
}

TdtDecoderState TdtDecoderState::make(int64_t decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (...) {
        // `catch (...)` turns any exception type into text through `describe` before aborting.
        std::string text = "Failed to allocate decoder state: " + describe(std::current_exception());
        std::fprintf(stderr, "Fatal error: %s\n", text.c_str());
        std::abort();
    }
}

TdtDecoderState TdtDecoderState::clone() const {
    // The plain copy carries `lastToken` and `timeJump` but also the shared array pointers. Both
    // arrays are therefore replaced next, or the copy would alias the original's state.
    TdtDecoderState copy = *this;
    copy.hiddenState = platform::MLMultiArray::make(hiddenState->shape(), platform::MLMultiArrayDataType::float32);
    copy.hiddenState->copyFrom(*hiddenState);
    copy.cellState = platform::MLMultiArray::make(cellState->shape(), platform::MLMultiArrayDataType::float32);
    copy.cellState->copyFrom(*cellState);
    copy.predictorOutput = nullptr;
    return copy;
}

void TdtDecoderState::reset() {
    hiddenState->fill(0);
    cellState->fill(0);
    lastToken.reset();
    predictorOutput = nullptr;
    timeJump.reset();
}

void TdtDecoderState::update(const platform::MLFeatureProvider& output) {
    // The pointer is replaced, not written through, so copies taken earlier keep the previous
    // arrays.
    if (auto h = arrayOutput(output, "h_out")) hiddenState = std::move(h);
    if (auto c = arrayOutput(output, "c_out")) cellState = std::move(c);
}

}  // namespace sonavex
