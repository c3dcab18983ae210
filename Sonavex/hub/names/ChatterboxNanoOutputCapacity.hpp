#pragma once
// Output capacity of the Chatterbox Nano engine: it selects the flow and vocoder bundles and bounds the speech one
// synthesis may generate. It sits with the catalogue's names, which pick files by it; the engine builds on the hub.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"

namespace sonavex {

class ChatterboxNanoOutputCapacity : public RawValueCases<ChatterboxNanoOutputCapacity> {
public:
    enum Case : std::uint8_t { standard, extended };

    constexpr ChatterboxNanoOutputCapacity(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<std::pair<Case, std::string_view>, 2> rawValues{{
        {standard, "standard"},
        {extended, "extended"},
    }};

    // Token slots of the flow bundle (voice prompt plus generated tokens).
    constexpr std::int64_t flowTokenBucket() const noexcept { return value_ == extended ? 1000 : 500; }
    // Mel frame slots of the flow and vocoder bundles (two per token).
    constexpr std::int64_t melFrameBucket() const noexcept { return value_ == extended ? 2000 : 1000; }
    constexpr std::string_view flowBundle() const noexcept {
        return value_ == extended ? "FlowMean-N1000-fp16.mlmodelc" : "FlowMean-N500-fp16.mlmodelc";
    }
    constexpr std::string_view vocoderBundle() const noexcept {
        return value_ == extended ? "HiFT-T2000-fp16.mlmodelc" : "HiFT-T1000-fp16.mlmodelc";
    }
    // Speech tokens one synthesis may generate with a voice of `promptTokens` prompt tokens: the flow bucket less
    // the prompt and the three trailing silence tokens, never negative.
    constexpr std::int64_t generationBudget(std::int64_t promptTokens) const noexcept {
        const std::int64_t left = flowTokenBucket() - promptTokens - 3;
        return left > 0 ? left : 0;
    }

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::ChatterboxNanoOutputCapacity> : sonavex::CaseHash<sonavex::ChatterboxNanoOutputCapacity> {};
