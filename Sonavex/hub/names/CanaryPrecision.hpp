#pragma once
// Weight precision of the Canary encoder-decoder recognizer's models. It sits with the catalogue's names, which
// pick files by it; the engine builds on the hub.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Sonavex/foundation/CaseHash.hpp"

namespace sonavex {

class CanaryPrecision {
public:
    enum Case : std::uint8_t { int4, fp16, int8 };

    constexpr CanaryPrecision(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::optional<CanaryPrecision> fromRawValue(std::string_view raw) noexcept {
        for (CanaryPrecision p : allCases()) {
            if (p.rawValue() == raw) return p;
        }
        return std::nullopt;
    }
    static constexpr std::array<CanaryPrecision, 3> allCases() noexcept { return {int4, fp16, int8}; }
    constexpr std::string_view rawValue() const noexcept {
        switch (value_) {
            case int4: return "int4";
            case fp16: return "fp16";
            case int8: return "int8";
        }
        return "";
    }

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::CanaryPrecision> : sonavex::CaseHash<sonavex::CanaryPrecision> {};
