/*
 * Greedy RNN-T decoding over encoder frames, carrying the decoder's h and c state and its last
 * token from one call to the next. decode walks the frames [frameBegin, frameEnd). At each frame
 * it asks the joint for a token up to maxSymbolsPerFrame times and stops at blank; each non-blank
 * token is emitted and fed to the decoder model to advance the state. The members are written only
 * at the end of a decode that succeeds, so an exception mid-call leaves the state as the previous
 * call left it.
 */
#include "Sonavex/asr/streaming/unified/UnifiedRnntDecoder.hpp"

#include <cmath>
#include <limits>

#include "Sonavex/asr/ASRError.hpp"

namespace sonavex {

using platform::MLFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Returns null when the output lacks the name or holds no array, so each caller raises its own
// error.
std::shared_ptr<MLMultiArray> arrayOutput(const MLFeatureProvider& output, const std::string& name) {
    auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) return nullptr;
    return value->multiArrayValue();
}

}  // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<platform::MLModel> decoderModel,
                                       std::shared_ptr<platform::MLModel> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)), jointDecisionModel_(std::move(jointDecisionModel)), config_(config) {
    reset();
}

// A new [decoderLayers, 1, decoderHidden] float32 array for the h or the c state.
std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::zeroState() const {
    return MLMultiArray::make({config_.decoderLayers, 1, config_.decoderHidden}, MLMultiArrayDataType::float32);
}

void UnifiedRnntDecoder::reset() {
    // Both arrays are made before either member is replaced, so a throwing make leaves the old
    // state whole.
    auto h = zeroState();
    auto c = zeroState();
    hState_ = std::move(h);
    cState_ = std::move(c);
    // Starting from blank makes a stream's first decoder step run on the blank token.
    lastToken_ = config_.blankIdx;
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int64_t token, const std::shared_ptr<MLMultiArray>& h,
                                                               const std::shared_ptr<MLMultiArray>& c) const {
    // The decoder takes one target token per call with a length of 1; the token goes into an int32
    // array as a double.
    auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    targets->set(int64_t{0}, static_cast<double>(token));
    auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    targetLength->set(int64_t{0}, 1.0);
    const UnifiedDecoderFeatureProvider input(h, c, std::move(targets), std::move(targetLength));
    const auto output = decoderModel_->prediction(input);
    // All three outputs are required. The new h and c are returned rather than stored, so decode
    // decides whether to keep them.
    DecoderStep step{arrayOutput(*output, "decoder"), arrayOutput(*output, "h_out"), arrayOutput(*output, "c_out")};
    if (!step.output || !step.h || !step.c) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

// Copies column t of the [1, D, frames] output element by element into a [1, D, 1] array for the
// joint; a D of 1024 means 1024 reads at {0, i, t}.
std::shared_ptr<MLMultiArray> UnifiedRnntDecoder::extractEncoderStep(const MLMultiArray& encoded, int64_t t) {
    const int64_t D = encoded.shape()[1];
    auto step = MLMultiArray::make({1, D, 1}, MLMultiArrayDataType::float32);
    float* out = step->data<float>();
    for (int64_t i = 0; i < D; ++i) out[i] = static_cast<float>(encoded.get({0, i, t}));
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded, int64_t frameBegin,
                                                                     int64_t frameEnd, int64_t globalFrameOffset) {
    const auto& shape = encoded.shape();
    if (shape.size() != 3 || shape[0] < 1)
        throw ASRError::processingFailed("Unified encoder output must be [1, D, frames]");
    // An empty range (frameBegin == frameEnd) passes: the decoder still runs once, no emissions
    // come back, and the state is kept.
    if (frameBegin < 0 || frameEnd > shape[2] || frameBegin > frameEnd)
        throw ASRError::processingFailed("Unified decode range outside the encoder frames");

    int64_t last = lastToken_;
    auto hPrev = hState_;
    auto cPrev = cState_;
    // Only h, c and the token survive between calls, so the decoder is rerun on the last token
    // here; next always holds the decoder's output for last fed on hPrev and cPrev.
    DecoderStep next = runDecoder(last, hPrev, cPrev);

    std::vector<Emission> emissions;
    for (int64_t t = frameBegin; t < frameEnd; ++t) {
        const auto step = extractEncoderStep(encoded, t);
        // The cap bounds the tokens one frame can emit, and at 0 nothing is ever emitted. With a
        // cap of 3 and a joint answering 5, 7, blank, the frame emits 5 and 7, and the blank moves
        // on to the next frame.
        for (int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const UnifiedJointDecisionFeatureProvider input(step, next.output);
            const auto output = jointDecisionModel_->prediction(input);
            const auto tokenArray = arrayOutput(*output, "token_id");
            if (!tokenArray || tokenArray->count() < 1)
                throw ASRError::processingFailed("Unified joint decision missing token_id");
            const double raw = tokenArray->get(int64_t{0});
            // The range check keeps the cast to int32_t defined; a fraction such as 12.7 passes
            // and truncates to 12.
            if (!std::isfinite(raw) || raw < std::numeric_limits<int32_t>::min() ||
                raw > std::numeric_limits<int32_t>::max())
                throw ASRError::processingFailed("Unified joint decision token is not an integer");
            const int64_t k = static_cast<int32_t>(raw);
            if (k == config_.blankIdx) break;
            const auto probArray = arrayOutput(*output, "token_prob");
            // A missing token_prob gives probability 0 rather than an error.
            const float p = probArray && probArray->count() > 0 ? static_cast<float>(probArray->get(int64_t{0})) : 0.0f;
            // globalFrameOffset turns the window-local frame into a stream frame: t 4 with an
            // offset of 100 gives 104.
            emissions.push_back({k, t + globalFrameOffset, p});
            // hPrev and cPrev become the state before k is fed, which is the state that the next
            // call replays from when it reruns the decoder on last.
            hPrev = next.h;
            cPrev = next.c;
            next = runDecoder(k, hPrev, cPrev);
            last = k;
        }
    }
    // The state is committed only here, after every frame has decoded without throwing.
    lastToken_ = last;
    hState_ = std::move(hPrev);
    cState_ = std::move(cPrev);
    return emissions;
}

}  // namespace sonavex
