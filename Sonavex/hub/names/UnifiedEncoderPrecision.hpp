#pragma once
// Encoder weight precision of the unified streaming and offline English recognizer family. It sits with the
// catalogue's names, which pick files by it; the engine builds on the hub.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Sonavex/foundation/CaseHash.hpp"

namespace sonavex {

class UnifiedEncoderPrecision {
public:
    enum Case : std::uint8_t { int8, fp16 };

    constexpr UnifiedEncoderPrecision(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::optional<UnifiedEncoderPrecision> fromRawValue(std::string_view raw) noexcept {
        if (raw == "int8") return int8;
        if (raw == "fp16") return fp16;
        return std::nullopt;
    }
    static constexpr std::array<UnifiedEncoderPrecision, 2> allCases() noexcept { return {int8, fp16}; }
    constexpr std::string_view rawValue() const noexcept { return value_ == int8 ? "int8" : "fp16"; }

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::UnifiedEncoderPrecision> : sonavex::CaseHash<sonavex::UnifiedEncoderPrecision> {};
