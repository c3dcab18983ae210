#pragma once
// The second half of a Chatterbox or Chatterbox Nano synthesis: the flow model turns the voice's prompt tokens and
// the speech tokens into mel frames, and the HiFT vocoder renders the generated frames as 24 kHz samples, which are
// trimmed and given a silent, faded start. Both draw their noise from the synthesis's generator, in this order:
// flow noise, phases, vocoder noise.
#include <cstdint>
#include <utility>
#include <span>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxTables.hpp"
#include "Sonavex/foundation/SplitMix64.hpp"

namespace sonavex::ChatterboxFlowStage {

struct Buckets {
    std::int64_t tokens = 500;   // "tokens" slots of the flow model
    std::int64_t melFrames = 1000;  // mel frame slots of both models
};

// Runs the flow model; returns its "mel" output (processingFailed "flow output missing" when absent). The caller
// keeps prompt plus speech tokens within the token bucket.
platform::MLMultiArrayPtr runFlow(const platform::MLModel& flow, const ChatterboxTables::Voice& voice,
                                  std::span<const std::int64_t> speechTokens, Buckets buckets, SplitMix64& rng);

// Runs the vocoder on the `melFrames` generated frames of the flow's mel (after the prompt's 2P frames); returns the
// shaped samples. The mel must hold 80 × the mel bucket values (processingFailed otherwise).
std::vector<float> runVocoder(const platform::MLModel& vocoder, const platform::MLMultiArray& mel,
                              std::int64_t promptTokens, std::int64_t melFrames, Buckets buckets, SplitMix64& rng);

// The flow on the prompt and speech tokens, then the vocoder on the 2 × speech-token generated frames, each timed
// on the monotonic clock.
struct Rendered {
    std::vector<float> samples;
    double flowSeconds = 0;
    double vocoderSeconds = 0;
};
Rendered render(const platform::MLModel& flow, const platform::MLModel& vocoder, const ChatterboxTables::Voice& voice,
                std::span<const std::int64_t> speechTokens, std::int64_t promptTokens, Buckets buckets,
                SplitMix64& rng);

// render, with the samples and the two stage times stored in a synthesis result that has those fields.
template <class Result>
void renderInto(Result& result, const platform::MLModel& flow, const platform::MLModel& vocoder,
                const ChatterboxTables::Voice& voice, std::span<const std::int64_t> speechTokens,
                std::int64_t promptTokens, Buckets buckets, SplitMix64& rng) {
    Rendered rendered = render(flow, vocoder, voice, speechTokens, promptTokens, buckets, rng);
    result.samples = std::move(rendered.samples);
    result.flowSeconds = rendered.flowSeconds;
    result.vocoderSeconds = rendered.vocoderSeconds;
}

}  // namespace sonavex::ChatterboxFlowStage
