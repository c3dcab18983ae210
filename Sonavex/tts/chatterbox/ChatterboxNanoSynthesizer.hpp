#pragma once
// One Chatterbox Nano synthesis: punctuation normaliser and byte-level BPE, the T3 Nano prefill, the seeding of the
// stateful decode model, generation with top-k / top-p / repetition-penalty sampling within the capacity's budget,
// three trailing silence tokens, then the flow and vocoder stages on the same generator.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Sonavex/tts/chatterbox/ChatterboxNanoModels.hpp"
#include "Sonavex/foundation/SplitMix64.hpp"

namespace sonavex {

class ChatterboxNanoSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        std::int64_t speechTokenCount = 0;  // tokens handed to the flow, silence included
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t decodeSteps = 0;  // tokens sampled, the stop token included
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    struct Settings {
        float temperature;
        std::int64_t topK;
        float topP;
        float repetitionPenalty;
    };

    explicit ChatterboxNanoSynthesizer(ChatterboxNanoModels models) : models_(std::move(models)) {}

    Result synthesize(std::string_view text, const Settings& settings, std::uint64_t seed) const;

    // Temperature, top-k, top-p, repetition penalty, then one draw; `logits` is rewritten.
    static std::int64_t sample(std::vector<float>& logits, std::span<const std::int64_t> generated, float temperature,
                               std::int64_t topK, float topP, float repetitionPenalty, SplitMix64& rng);

private:
    ChatterboxNanoModels models_;
};

}  // namespace sonavex
