#pragma once
// English text to the phoneme string the Kokoro vocabulary encodes, word by word: a user lexicon, two pronunciation
// dictionaries, letter names for initialisms, possessives and hyphenated compounds, and for words no rule resolves a
// caller-supplied fallback (the English G2P model in the engine). Punctuation the vocabulary can encode is glued to
// the preceding word. An immutable value; words are resolved one after another, in text order.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavex {

class VudiriDarEnglishPhonemizer {
public:
    using WordMap = std::map<std::string, std::vector<std::string>>;
    // A word key (lower-case letters, digits, apostrophes) to phoneme pieces; none or an empty list: no answer.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

    WordMap wordToPhonemes;
    WordMap caseSensitiveWordToPhonemes;
    std::map<std::string, std::string> customLexicon;
    std::set<std::string> allowedPunctuation;  // characters

    // Throws VudiriDarError::inputProcessingFailed for blank text ("(empty input)") or when nothing is produced, and
    // the fallback's error.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    static std::string normalizeApostrophes(std::string_view text);
    static std::vector<std::string> splitWords(std::string_view text);
    static std::string normalizeKey(std::string_view word);
    // For the apostrophe at character index `at` of `characters`.
    static bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, size_t at);

    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback,
                                           const Fallback& fallback) const;
    std::optional<std::string> lookupMisakiWord(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

private:
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                         const Fallback& fallback) const;
    // Every rule of resolveWord before the possessive one (lexicons, letter names, compounds).
    std::optional<std::string> resolveWithoutPossessive(const std::string& word, const std::string& lowered,
                                                        bool allowFallback, const Fallback& fallback) const;
    std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered,
                                                 const Fallback& fallback) const;
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word,
                                                              const std::string& lowered) const;
    std::optional<std::string> customEntry(const std::string& word) const;
};

}  // namespace sonavex
