#pragma once
// The prediction-network state the TDT decoder carries from one call to the next.
//
// A copy of this value shares its two state arrays with the value it copies (as the decoder's callers expect: the
// hypothesis snapshot and the caller's state are the same arrays). `clone()` makes an independent deep copy.
#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex {

struct TdtDecoderState {
    // Width of the prediction network (an LSTM): a fixed constant of this state and of the decoder's shapes.
    static constexpr int64_t predictionNetworkWidth = 640;

    // [decoderLayers, 1, 640] float32 each.
    std::shared_ptr<platform::MLMultiArray> hiddenState;
    std::shared_ptr<platform::MLMultiArray> cellState;
    // Last token fed to the prediction network; absent at the start of an utterance.
    std::optional<int64_t> lastToken;
    // Cached prediction-network output ("decoder") for `lastToken`; null when absent.
    std::shared_ptr<platform::MLMultiArray> predictorOutput;
    // Frames past the end of the previous call's usable frames where decoding stopped.
    std::optional<int64_t> timeJump;

    // Allocates both arrays aligned and zero-filled. Allocation failures are rethrown.
    explicit TdtDecoderState(int64_t decoderLayers);
    // The same for callers that cannot handle a failure: a failure ends the process with
    // "Failed to allocate decoder state: " followed by the error.
    static TdtDecoderState make(int64_t decoderLayers);

    // A deep copy: new arrays with every element copied, the same last token and time jump, and no
    // cached output, so the copy's first step runs the prediction network again.
    TdtDecoderState clone() const;

    // Zeroes both arrays in place (no new allocation) and clears last token, cached output and time jump.
    void reset();
    // Takes "h_out" as the hidden state and "c_out" as the cell state from a prediction-network output; a missing
    // output leaves that field unchanged.
    void update(const platform::MLFeatureProvider& output);
};

}  // namespace sonavex
