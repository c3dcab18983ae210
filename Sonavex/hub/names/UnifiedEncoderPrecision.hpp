#pragma once
// Encoder weight precision of the unified streaming and offline English recognizer family. It sits with the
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

class UnifiedEncoderPrecision : public RawValueCases<UnifiedEncoderPrecision> {
public:
    enum Case : std::uint8_t { int8, fp16 };

    constexpr UnifiedEncoderPrecision(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<std::pair<Case, std::string_view>, 2> rawValues{{
        {int8, "int8"},
        {fp16, "fp16"},
    }};

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::UnifiedEncoderPrecision> : sonavex::CaseHash<sonavex::UnifiedEncoderPrecision> {};
