#pragma once
// The Kokoro engine's language variant. Header-only: the synthesis front end names it in its errors without linking
// the engine.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/tts/kokoro/core/VudiriDarConstants.hpp"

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

    // The variant's model repository.
    constexpr Repo repo() const noexcept {
        switch (value_) {
            case english: return Repo::vudiriDar;
            case mandarin: return Repo::vudiriDarZh;
            case japanese: return Repo::vudiriDarJa;
        }
        return Repo::vudiriDar;
    }
    // Whether voice packs lie in a "voices" sub-folder of the repository.
    constexpr bool useVoicesSubdir() const noexcept { return value_ != english; }
    constexpr std::string_view defaultVoice() const noexcept {
        switch (value_) {
            case english: return VudiriDarConstants::defaultVoice;
            case mandarin: return VudiriDarConstants::defaultVoiceMandarin;
            case japanese: return VudiriDarConstants::defaultVoiceJapanese;
        }
        return VudiriDarConstants::defaultVoice;
    }
    const std::vector<std::string>& knownVoices() const {
        switch (value_) {
            case mandarin: return VudiriDarConstants::mandarinVoices();
            case japanese: return VudiriDarConstants::japaneseVoices();
            case english: break;
        }
        return VudiriDarConstants::englishVoices();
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
