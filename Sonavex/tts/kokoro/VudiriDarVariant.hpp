#pragma once
// The Kokoro engine's language variant. Header-only: the synthesis front end names it in its errors without linking
// the engine.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace sonavex {

class VudiriDarVariant {
public:
    enum Case : std::uint8_t { english, mandarin, japanese };

    constexpr VudiriDarVariant(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<VudiriDarVariant, 3> allCases() noexcept { return {english, mandarin, japanese}; }
    // Exact and case-sensitive: "English" and "" give nothing.
    static constexpr std::optional<VudiriDarVariant> fromRawValue(std::string_view raw) noexcept {
        for (VudiriDarVariant v : allCases()) {
            if (v.rawValue() == raw) return v;
        }
        return std::nullopt;
    }
    constexpr std::string_view rawValue() const noexcept {
        switch (value_) {
            case english: return "english";
            case mandarin: return "mandarin";
            case japanese: return "japanese";
        }
        return "";
    }

private:
    Case value_;
};

}  // namespace sonavex

// Hashing feeds the raw value to the string hasher.
template <>
struct std::hash<sonavex::VudiriDarVariant> {
    std::size_t operator()(sonavex::VudiriDarVariant v) const noexcept {
        return std::hash<std::string_view>{}(v.rawValue());
    }
};
