/*
 * Maps each stage to and from its raw name and bundle name, gives the timing record indexed
 * access, and builds the result from its parts. fromRawValue walks allCases and compares each
 * stage's rawValue, so the two switches must cover the same seven stages. bundleName takes its
 * names from ModelNames::VudiriDar rather than deriving them from rawValue.
 */
#include "Sonavex/tts/kokoro/VudiriDarTypes.hpp"

#include <utility>

#include "Sonavex/hub/names/KokoroNames.hpp"

namespace sonavex {

// The match is exact and linear over the seven stages, so "Albert" or "albert " gives nullopt.
std::optional<VudiriDarStage> VudiriDarStage::fromRawValue(std::string_view raw) noexcept {
    for (VudiriDarStage s : allCases())
        if (s.rawValue() == raw) return s;
    return std::nullopt;
}

std::string_view VudiriDarStage::rawValue() const noexcept {
    switch (value_) {
        case albert: return "albert";
        case postAlbert: return "postAlbert";
        case alignment: return "alignment";
        case prosody: return "prosody";
        case noise: return "noise";
        case vocoder: return "vocoder";
        case tail: return "tail";
    }
    // Reached only when value_ holds none of the listed cases.
    return "";
}

std::string_view VudiriDarStage::bundleName() const noexcept {
    switch (value_) {
        case albert: return ModelNames::VudiriDar::albert;
        case postAlbert: return ModelNames::VudiriDar::postAlbert;
        case alignment: return ModelNames::VudiriDar::alignment;
        case prosody: return ModelNames::VudiriDar::prosody;
        case noise: return ModelNames::VudiriDar::noise;
        case vocoder: return ModelNames::VudiriDar::vocoder;
        case tail: return ModelNames::VudiriDar::tail;
    }
    return "";
}

// Delegates to stageField, so timings[VudiriDarStage::noise] += 3.5 adds to the noise field, and a
// stage the switch does not name falls through to tail.
double& VudiriDarStageTimings::operator[](VudiriDarStage stage) { return stageField(*this, stage); }

// The parameters come in a different order from the members: timings is fifth here but declared
// last. The initializer list follows the member declaration order, and the vectors and strings are
// moved into place.
VudiriDarSynthesisResult::VudiriDarSynthesisResult(std::vector<float> samples_, int sampleRate_, int encoderTokens_,
                                                   int64_t acousticFrames_, VudiriDarStageTimings timings_,
                                                   std::vector<int32_t> inputIds_,
                                                   std::vector<int32_t> predictedDurations_,
                                                   std::optional<std::string> normalizedText_, std::string phonemes_)
    : samples(std::move(samples_)),
      sampleRate(sampleRate_),
      encoderTokens(encoderTokens_),
      acousticFrames(acousticFrames_),
      inputIds(std::move(inputIds_)),
      predictedDurations(std::move(predictedDurations_)),
      normalizedText(std::move(normalizedText_)),
      phonemes(std::move(phonemes_)),
      timings(timings_) {}

}  // namespace sonavex
