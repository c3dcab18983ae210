#pragma once
// Weight precision of the Canary encoder-decoder recognizer's models. It sits with the catalogue's names, which
// pick files by it; the engine builds on the hub.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"

namespace sonavex {

class CanaryPrecision : public RawValueCases<CanaryPrecision> {
public:
    enum Case : std::uint8_t { int4, fp16, int8 };

    constexpr CanaryPrecision(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<std::pair<Case, std::string_view>, 3> rawValues{{
        {int4, "int4"},
        {fp16, "fp16"},
        {int8, "int8"},
    }};

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::CanaryPrecision> : sonavex::CaseHash<sonavex::CanaryPrecision> {};
