#pragma once
// The public faces of text normalisation (written to spoken form for synthesis, spoken to written form for
// recognition output). This build performs no rewriting: every operation returns its input unchanged and every
// availability flag is false, so callers can rely on them being present and harmless.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class TextNormalizer {
public:
    TextNormalizer();
    static const TextNormalizer& shared();

    bool isNativeAvailable() const { return isNativeAvailable_; }
    bool isTnAvailable() const { return false; }

    std::string normalize(std::string_view text) const { return std::string(text); }
    std::string normalizeSentence(std::string_view text) const { return std::string(text); }
    std::string normalizeSentence(std::string_view text, uint32_t /*maxSpanTokens*/) const { return std::string(text); }
    std::string tnNormalize(std::string_view text) const { return std::string(text); }
    std::string tnNormalizeSentence(std::string_view text) const { return std::string(text); }
    // A copy of the recognition result with every field unchanged.
    ASRResult normalize(const ASRResult& result) const { return result; }

    void addRule(std::string_view /*spoken*/, std::string_view /*written*/) const {}
    bool removeRule(std::string_view /*spoken*/) const { return false; }
    void clearRules() const {}
    int64_t ruleCount() const { return 0; }
    std::optional<std::string> version() const { return std::nullopt; }

private:
    AppLogger logger_;
    bool isNativeAvailable_ = false;
};

namespace NemoTextNormalizer {

class Language {
public:
    enum Case : std::uint8_t { english, mandarin, japanese, french, spanish, german, hindi };
    constexpr Language(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }
    // Exact and case-sensitive against "en", "zh", "ja", "fr", "es", "de", "hi".
    static std::optional<Language> fromRawValue(std::string_view raw) noexcept;
    std::string_view rawValue() const noexcept;

private:
    Case value_;
};

inline std::string normalize(std::string_view text, Language /*language*/) { return std::string(text); }
inline bool isAvailable() { return false; }

}  // namespace NemoTextNormalizer

}  // namespace sonavex
