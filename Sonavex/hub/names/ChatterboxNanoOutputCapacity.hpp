#pragma once
// Output capacity of the Chatterbox Nano engine: it selects the flow and vocoder bundles. It sits with the
// catalogue's names, which pick files by it; the engine builds on the hub.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Sonavex/foundation/CaseHash.hpp"

namespace sonavex {

class ChatterboxNanoOutputCapacity {
public:
    enum Case : std::uint8_t { standard, extended };

    constexpr ChatterboxNanoOutputCapacity(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::optional<ChatterboxNanoOutputCapacity> fromRawValue(std::string_view raw) noexcept {
        if (raw == "standard") return standard;
        if (raw == "extended") return extended;
        return std::nullopt;
    }
    static constexpr std::array<ChatterboxNanoOutputCapacity, 2> allCases() noexcept { return {standard, extended}; }
    constexpr std::string_view rawValue() const noexcept { return value_ == standard ? "standard" : "extended"; }

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::ChatterboxNanoOutputCapacity> : sonavex::CaseHash<sonavex::ChatterboxNanoOutputCapacity> {};
