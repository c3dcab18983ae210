#pragma once
// One synthesis of the multilingual Chatterbox engine, from text to 24 kHz samples: language check, punctuation
// normaliser and tokenizer, the guided prefill of the speech-token transformer, the seeding of the stateful decode
// model, the decode loop with classifier-free guidance, the alignment analyzer and the seeded sampler; then the flow
// model and the vocoder, drawing their noise from the same generator.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Sonavex/tts/chatterbox/ChatterboxConstants.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxModels.hpp"
#include "Sonavex/foundation/SplitMix64.hpp"

namespace sonavex {

// The caller's tuning values; the defaults are the engine's constants.
struct ChatterboxSamplingOptions {
    float cfgWeight = ChatterboxConstants::cfgWeight;
    float temperature = ChatterboxConstants::temperature;
    float repetitionPenalty = ChatterboxConstants::repetitionPenalty;
    float minP = ChatterboxConstants::minP;
    float topP = ChatterboxConstants::topP;
};

// Follows which text position is being spoken from the transformer's attention rows, suppresses the stop token
// while the text is unfinished and forces it on a long tail, attention repetition or a repeated token.
struct ChatterboxAlignmentAnalyzer {
    std::int64_t textStart = 0;
    std::int64_t textEnd = 0;
    std::int64_t eosIndex = ChatterboxConstants::stopSpeechToken;
    std::vector<std::vector<float>> alignment;
    std::int64_t currFramePos = 0;
    std::int64_t textPosition = 0;
    bool complete = false;
    std::optional<std::int64_t> completedAt;
    std::vector<std::int64_t> generatedTokens;  // the last eight, oldest first

    ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd, std::int64_t eosIndex)
        : textStart(textStart), textEnd(textEnd), eosIndex(eosIndex) {}

    // `logits` must hold more than eosIndex values; `alignRows` at least one row.
    void step(std::vector<float>& logits, std::span<const std::vector<float>> alignRows,
              std::optional<std::int64_t> nextToken);

private:
    // Running sums over the rows appended after completion (those rows never change): the last three columns, and
    // the positive maxima of each row's leading S - 5 values.
    float tailSums_[3] = {0, 0, 0};
    float repetitionMass_ = 0;
};

class ChatterboxSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        std::int64_t speechTokenCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t decodeSteps = 0;
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    explicit ChatterboxSynthesizer(ChatterboxModels models) : models_(std::move(models)) {}

    Result synthesize(std::string_view text, std::string_view language, std::uint64_t seed,
                      const ChatterboxSamplingOptions& options = {}) const;

    // Repetition penalty, temperature, softmax, min-p, top-p, then one uniform draw. `logits` is rewritten.
    static std::int64_t sample(std::vector<float>& logits, std::span<const std::int64_t> generated, float temperature,
                               float repetitionPenalty, float minP, float topP, SplitMix64& rng);
    // `count` standard normal values, each rounded to float, in order.
    static void fillGaussian(float* out, std::size_t count, SplitMix64& rng);
    // The vocoder's initial harmonic phases: 0, then eight uniform phases in [-pi, pi).
    static std::vector<float> phaseVector(SplitMix64& rng);
    // Keeps at most melFrames x 480 samples, silences the first 480 and fades in the next 480.
    static void shapeAudio(std::vector<float>& samples, std::int64_t melFrames);

private:
    ChatterboxModels models_;
};

}  // namespace sonavex
