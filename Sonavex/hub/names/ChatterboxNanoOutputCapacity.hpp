#pragma once
// Output capacity of the Chatterbox Nano engine: it selects the flow and vocoder bundles. It sits with the
// catalogue's names, which pick files by it; the engine builds on the hub.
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

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::ChatterboxNanoOutputCapacity> : sonavex::CaseHash<sonavex::ChatterboxNanoOutputCapacity> {};
