#pragma once
// The raw values of the toolkit's enumeration classes (a name in files and settings, or a number) come from one
// table each class declares, in case order; this base gives the class rawValue(), fromRawValue() and allCases():
//
//   class Precision : public RawValueCases<Precision> {
//   public:
//       enum Case : std::uint8_t { int8, fp16 };
//       static constexpr std::array<std::pair<Case, std::string_view>, 2> rawValues{{{int8, "int8"}, {fp16, "fp16"}}};
//       constexpr Precision(Case value) noexcept : value_(value) {}
//       constexpr operator Case() const noexcept { return value_; }
//   private:
//       Case value_;
//   };
//
// Matching is exact (case-sensitive for names); whole numbers compare by value, so no raw number outside the
// table's type ever wraps onto a case.
#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace sonavex {

template <class Self>
class RawValueCases {
public:
    template <class Raw>
    static constexpr std::optional<Self> fromRawValue(const Raw& raw) noexcept {
        for (const auto& [value, rawValue] : Self::rawValues)
            if (sameRaw(rawValue, raw)) return Self(value);
        return std::nullopt;
    }

    static constexpr auto allCases() noexcept { return casesOf(std::make_index_sequence<Self::rawValues.size()>()); }

    constexpr auto rawValue() const noexcept {
        const auto value = static_cast<typename Self::Case>(static_cast<const Self&>(*this));
        for (const auto& entry : Self::rawValues)
            if (entry.first == value) return entry.second;
        return decltype(Self::rawValues[0].second){};
    }

private:
    template <std::size_t... I>
    static constexpr std::array<Self, sizeof...(I)> casesOf(std::index_sequence<I...>) noexcept {
        return {Self(Self::rawValues[I].first)...};
    }

    template <class A, class B>
    static constexpr bool sameRaw(const A& a, const B& b) noexcept {
        if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
            return std::cmp_equal(a, b);
        } else {
            return a == b;
        }
    }
};

}  // namespace sonavex
