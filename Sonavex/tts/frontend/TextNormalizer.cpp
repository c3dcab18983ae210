/*
 * Provides the shared, never-changing normaliser instance and the two-letter codes of the Nemo
 * language set. The normaliser keeps only its logger and an availability flag.
 */
#include "Sonavex/tts/frontend/TextNormalizer.hpp"

namespace sonavex {

TextNormalizer::TextNormalizer() : logger_("ITN") {}

const TextNormalizer& TextNormalizer::shared() {
    // A function-local static is built once, on the first call, with thread-safe initialisation.
    // Every caller then gets the same const object.
    static const TextNormalizer instance;
    return instance;
}

namespace NemoTextNormalizer {

std::optional<Language> Language::fromRawValue(std::string_view raw) noexcept {
    // Compares the argument with rawValue() of each case in turn and returns the first that
    // matches. A case added to the enum must also get a code in rawValue(), or it can never be
    // parsed.
    for (Case c : {english, mandarin, japanese, french, spanish, german, hindi}) {
        if (Language(c).rawValue() == raw) return Language(c);
    }
    return std::nullopt;
}

std::string_view Language::rawValue() const noexcept {
    switch (value_) {
        case english: return "en";
        case mandarin: return "zh";
        case japanese: return "ja";
        case french: return "fr";
        case spanish: return "es";
        case german: return "de";
        case hindi: return "hi";
    }
    return "";
}

}  // namespace NemoTextNormalizer

}  // namespace sonavex
