#pragma once
// English text → phoneme string for the StyleTTS2 and Warble engines: numbers are spoken, words resolved by
// punctuation, letter-name overrides, the lexicon, short initialisms and last the shared G2P model. Immutable;
// G2P calls are serialised by the shared model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class StyleTTS2Phonemizer {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

    StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes);

    // Throws StyleTTS2Error::phonemizationFailed when no word resolves; blank text gives "".
    std::string phonemize(std::string_view text) const;
    // phonemize, then the symbol table's ids with the pad first.
    std::vector<int32_t> encode(std::string_view text) const;

    // Lexicon diphthong letters (A, O, I, Y, W) → two IPA symbols each; other characters unchanged.
    static std::string expandMisakiShorthand(std::string_view phonemes);
    static std::vector<std::string> splitWords(std::string_view text);

private:
    const std::vector<std::string>* lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

    AppLogger logger_;
    Lexicon wordToPhonemes_;
    Lexicon caseSensitiveWordToPhonemes_;
};

}  // namespace sonavex
