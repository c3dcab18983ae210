#pragma once
// The seven Kokoro stages with their bundle names, the per-stage prediction times and the detailed result of one
// synthesis.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/tts/kokoro/core/VudiriDarConstants.hpp"

namespace sonavex {

class VudiriDarStage {
public:
    // Declaration order is the order the synthesizer runs the stages in.
    enum Case : std::uint8_t { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

    constexpr VudiriDarStage(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<VudiriDarStage, 7> allCases() noexcept {
        return {albert, postAlbert, alignment, prosody, noise, vocoder, tail};
    }
    static std::optional<VudiriDarStage> fromRawValue(std::string_view raw) noexcept;
    // "albert" ... "tail": names the stage in errors.
    std::string_view rawValue() const noexcept;
    // The compiled bundle, e.g. "KokoroAlbert.mlmodelc".
    std::string_view bundleName() const noexcept;

private:
    Case value_;
};

// The field of a per-stage record (one field per stage, named as the stages are) that belongs to `stage`.
template <class PerStage>
auto& stageField(PerStage& values, VudiriDarStage stage) {
    switch (stage) {
        case VudiriDarStage::albert: return values.albert;
        case VudiriDarStage::postAlbert: return values.postAlbert;
        case VudiriDarStage::alignment: return values.alignment;
        case VudiriDarStage::prosody: return values.prosody;
        case VudiriDarStage::noise: return values.noise;
        case VudiriDarStage::vocoder: return values.vocoder;
        case VudiriDarStage::tail: break;
    }
    return values.tail;
}

// Wall-clock milliseconds of each stage's prediction call (inputs and outputs handled outside it).
struct VudiriDarStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    // The seven fields added in declaration order.
    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
    double& operator[](VudiriDarStage stage);
    bool operator==(const VudiriDarStageTimings&) const = default;
};

struct VudiriDarSynthesisResult {
    std::vector<float> samples;  // mono audio as the tail stage produced it
    int sampleRate = VudiriDarConstants::sampleRate;
    int encoderTokens = 0;        // input ids, boundary ids included
    int64_t acousticFrames = 0;   // sum of the frame durations
    std::vector<int32_t> inputIds;
    std::vector<int32_t> predictedDurations;
    std::optional<std::string> normalizedText;
    std::string phonemes;
    VudiriDarStageTimings timings;

    VudiriDarSynthesisResult() = default;
    // Arguments in the record's construction order (timings fifth).
    VudiriDarSynthesisResult(std::vector<float> samples, int sampleRate, int encoderTokens, int64_t acousticFrames,
                             VudiriDarStageTimings timings, std::vector<int32_t> inputIds,
                             std::vector<int32_t> predictedDurations, std::optional<std::string> normalizedText,
                             std::string phonemes);

    double durationSeconds() const {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

}  // namespace sonavex

template <>
struct std::hash<sonavex::VudiriDarStage> : sonavex::CaseHash<sonavex::VudiriDarStage> {};
