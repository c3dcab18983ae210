#pragma once
// Greedy transducer decoding for the unified model family. For each encoder frame the joint decision model picks
// the best token given the frame and the prediction network's output; non-blank tokens (at most maxSymbolsPerFrame
// per frame) are emitted and advance the prediction network. The state carries over between calls, so a stream
// decoded window by window continues where the last window stopped; a failed call leaves the state untouched.
// Not synchronised: one decoder belongs to one recognizer.
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"

namespace sonavex {

class UnifiedRnntDecoder {
public:
    struct Emission {
        int64_t token = 0;
        int64_t frame = 0;  // global encoder frame
        float prob = 0;     // the joint's "token_prob", 0 when absent
        bool operator==(const Emission&) const = default;
    };

    UnifiedRnntDecoder(std::shared_ptr<platform::MLModel> decoderModel,
                       std::shared_ptr<platform::MLModel> jointDecisionModel, UnifiedConfig config);

    // Zero states and the blank as last token.
    void reset();

    // Decodes local frames [frameBegin, frameEnd) of an encoder output [1, D, F]; frames are reported plus
    // `globalFrameOffset`. Throws ASRError::processingFailed for an encoder output that is not rank 3 or a range
    // outside its frames, for missing decoder or joint outputs, or the runtime's error.
    std::vector<Emission> decode(const platform::MLMultiArray& encoded, int64_t frameBegin, int64_t frameEnd,
                                 int64_t globalFrameOffset);

    int64_t lastToken() const { return lastToken_; }
    const std::shared_ptr<platform::MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<platform::MLMultiArray>& cState() const { return cState_; }

private:
    struct DecoderStep {
        std::shared_ptr<platform::MLMultiArray> output;
        std::shared_ptr<platform::MLMultiArray> h;
        std::shared_ptr<platform::MLMultiArray> c;
    };

    DecoderStep runDecoder(int64_t token, const std::shared_ptr<platform::MLMultiArray>& h,
                           const std::shared_ptr<platform::MLMultiArray>& c) const;
    std::shared_ptr<platform::MLMultiArray> zeroState() const;
    static std::shared_ptr<platform::MLMultiArray> extractEncoderStep(const platform::MLMultiArray& encoded,
                                                                      int64_t timeIndex);

    std::shared_ptr<platform::MLModel> decoderModel_;
    std::shared_ptr<platform::MLModel> jointDecisionModel_;
    UnifiedConfig config_;
    std::shared_ptr<platform::MLMultiArray> hState_;
    std::shared_ptr<platform::MLMultiArray> cState_;
    int64_t lastToken_ = 0;
};

}  // namespace sonavex
