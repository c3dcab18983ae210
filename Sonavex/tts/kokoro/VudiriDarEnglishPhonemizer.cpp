/*
 * Turns English text into the phoneme string the Kokoro model reads. phonemize trims the text,
 * maps curly apostrophes to ASCII, splits it into word and punctuation tokens, and resolves each
 * word through resolveWord; allowed punctuation is glued onto the preceding piece and the pieces
 * are joined by spaces. resolveWord tries the custom lexicon, letter-name spelling, the
 * case-sensitive and general dictionaries, compound and possessive rules, and only then the
 * caller's fallback on the normalized key. Words that resolve to nothing are dropped, and the call
 * throws when the input is empty or no phonemes come out.
 */
#include "Sonavex/tts/kokoro/VudiriDarEnglishPhonemizer.hpp"

#include <algorithm>
#include <exception>

#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/frontend/EnglishTextNormalizer.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"

namespace sonavex {

namespace text = platform::text;

namespace {

// Built on first use and shared by every call in this file.
const AppLogger& vudiriDarEnglishPhonemizerLogger() {
    static const AppLogger instance("VudiriDarEnglishPhonemizer");
    return instance;
}

// Returns 0 for empty text; the predicates below test only this first scalar, so a letter followed
// by combining marks still counts as a letter.
char32_t firstScalar(std::string_view character) {
    const auto s = text::scalars(character);
    return s.empty() ? 0 : s.front();
}
bool isLetter(std::string_view c) { return !c.empty() && text::isLetter(firstScalar(c)); }
bool isNumber(std::string_view c) { return !c.empty() && text::isNumber(firstScalar(c)); }
bool isWhitespace(std::string_view c) { return !c.empty() && text::isWhitespace(firstScalar(c)); }

// Each is replaced by the ASCII apostrophe before splitting, so dictionary keys only need the
// ASCII form.
const std::vector<std::string>& smartApostrophes() {
    static const std::vector<std::string> v = {"\u2019", "\u2018", "\u02BC"};
    return v;
}
// Lower-case with the leading apostrophe, matched against the letter run that follows a
// word-initial apostrophe.
const std::set<std::string>& knownLeadingApostropheWords() {
    static const std::set<std::string> v = {"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    return v;
}
// After these the possessive suffix is "s"; after the sibilants below it is "ᵻz"; after anything
// else it is "z".
const std::set<std::string>& voicelessNonSibilants() {
    static const std::set<std::string> v = {"p", "t", "k", "f", "\u03B8"};
    return v;
}
const std::set<std::string>& sibilants() {
    static const std::set<std::string> v = {"s", "z", "\u0283", "\u0292", "\u02A7", "\u02A4"};
    return v;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator = "") {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// The last character of a non-empty text, segmented from a short tail so that a long text costs no more.
std::string lastCharacter(std::string_view s) {
    // The start steps back over UTF-8 continuation bytes (10xxxxxx) so the tail begins on a scalar
    // boundary.
    size_t start = s.size() > 64 ? s.size() - 64 : 0;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto boundaries = text::graphemeBoundaries(s.substr(start));
    // The boundaries hold every character start plus the end, so the second-to-last entry is where
    // the last character begins.
    return std::string(s.substr(start + boundaries[boundaries.size() - 2]));
}

// Appends `count` possessive suffixes, each chosen by the last character so far.
void appendPossessives(std::string& phonemes, size_t count) {
    std::string last = lastCharacter(phonemes);
    for (size_t i = 0; i < count; ++i) {
        // Example: "kæt" ends in the ASCII "t", so it takes "s"; the next ending then sees "s", a
        // sibilant, and takes "ᵻz", giving "kætsᵻz" for two endings.
        const bool afterLetter = last.size() == 1 && static_cast<unsigned char>(last[0]) < 0x80;
        std::string_view suffix = "z";
        if (voicelessNonSibilants().count(last)) suffix = "s";
        else if (sibilants().count(last)) suffix = "\u1D7Bz";
        phonemes += suffix;
        // A suffix letter stands alone after an ASCII letter or after U+1D7B; only after another character (one
        // that could join it) is the last character segmented again.
        if (afterLetter || suffix.size() > 1) last = std::string(1, phonemes.back());
        else last = lastCharacter(phonemes);
    }
}

std::string possessiveSuffixed(std::string phonemes) {
    appendPossessives(phonemes, 1);
    return phonemes;
}

// Inside a chain of possessive endings, a word longer than this (in bytes) is longer than any dictionary or
// lexicon entry, so it is not looked up: only its own possessive ending is stripped.
constexpr size_t longestChainLookup = 64;

// Compares bytes on already lower-cased text, so "'S" matches once lowered.
bool endsWithPossessive(const std::string& lowered) {
    return lowered.size() >= 2 && lowered.compare(lowered.size() - 2, 2, "'s") == 0;
}

// The word without its last two characters, case unchanged.
std::string withoutLastTwo(const std::string& word) {
    // Fewer than two characters leave an empty string.
    auto characters = text::graphemes(word);
    characters.resize(characters.size() >= 2 ? characters.size() - 2 : 0);
    return joined(characters);
}

}  // namespace

std::string VudiriDarEnglishPhonemizer::normalizeApostrophes(std::string_view input) {
    std::string out(input);
    for (const auto& apostrophe : smartApostrophes()) {
        // The replacement is one byte, so the search resumes one past it.
        for (size_t at = out.find(apostrophe); at != std::string::npos; at = out.find(apostrophe, at + 1))
            out.replace(at, apostrophe.size(), "'");
    }
    return out;
}

bool VudiriDarEnglishPhonemizer::startsKnownLeadingApostropheWord(const std::vector<std::string>& characters,
                                                                    size_t at) {
    // Only a letter run directly after the apostrophe is collected; "'Tis" lowers to "'tis" and
    // matches, while "'90" does not.
    if (at + 1 >= characters.size() || !isLetter(characters[at + 1])) return false;
    std::string run;
    for (size_t i = at + 1; i < characters.size() && isLetter(characters[i]); ++i) run += characters[i];
    return knownLeadingApostropheWords().count("'" + text::lowercased(run)) > 0;
}

std::vector<std::string> VudiriDarEnglishPhonemizer::splitWords(std::string_view input) {
    const std::vector<std::string> characters = text::graphemes(input);
    std::vector<std::string> tokens;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) tokens.push_back(std::move(current));
        current.clear();
    };
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        // Whitespace ends a word and is never emitted.
        if (isWhitespace(c)) {
            flush();
        } else if (c == "'") {
            if (!current.empty()) {
                // An apostrophe inside a word stays only before a letter or number ("don't"); a
                // trailing one ends the word and becomes its own token.
                if (i + 1 < characters.size() && (isLetter(characters[i + 1]) || isNumber(characters[i + 1]))) {
                    current += c;
                } else {
                    flush();
                    tokens.push_back(c);
                }
            } else if (startsKnownLeadingApostropheWord(characters, i)) {
                current += c;
            } else {
                tokens.push_back(c);
            }
        } else if (isLetter(c) || isNumber(c) || c == "-") {
            current += c;
        } else {
            // Any other character ends the current word and is emitted alone.
            flush();
            tokens.push_back(c);
        }
    }
    flush();
    return tokens;
}

std::string VudiriDarEnglishPhonemizer::normalizeKey(std::string_view word) {
    std::string out;
    // Lower-cases, then keeps only letters, decimal digits and apostrophes: "Don't!" becomes
    // "don't".
    for (char32_t s : text::scalars(text::lowercased(word)))
        if (text::isLetter(s) || text::isDecimalDigit(s) || s == U'\'') out += text::fromScalar(s);
    return out;
}

std::optional<std::string> VudiriDarEnglishPhonemizer::customEntry(const std::string& word) const {
    // The exact word wins over its normalized key.
    if (auto found = customLexicon.find(word); found != customLexicon.end()) return found->second;
    if (auto found = customLexicon.find(normalizeKey(word)); found != customLexicon.end()) return found->second;
    return std::nullopt;
}

std::optional<std::string> VudiriDarEnglishPhonemizer::lookupMisakiWord(const std::string& word) const {
    const std::string key = normalizeKey(word);
    const std::string lowered = text::lowercased(word);
    // Probes run in order from most to least specific: exact case, normalized key, lower case,
    // normalized key again in the general map.
    const std::pair<const WordMap*, const std::string*> attempts[] = {
        {&caseSensitiveWordToPhonemes, &word},
        {&caseSensitiveWordToPhonemes, &key},
        {&wordToPhonemes, &lowered},
        {&wordToPhonemes, &key},
    };
    for (const auto& [map, probe] : attempts) {
        auto found = map->find(*probe);
        if (found == map->end()) continue;
        // The first map hit decides; an entry with no phonemes ends the search with nothing rather
        // than trying the next probe.
        if (found->second.empty()) return std::nullopt;
        return joined(found->second);
    }
    return std::nullopt;
}

std::optional<std::string> VudiriDarEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    const auto characters = text::graphemes(word);
    if (characters.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& c : characters) {
        auto found = caseSensitiveWordToPhonemes.find(c);
        // Each character must have its own non-empty case-sensitive entry, or the whole spelling
        // fails.
        if (found == caseSensitiveWordToPhonemes.end() || found->second.empty()) return std::nullopt;
        names.push_back(joined(found->second));
    }
    return joined(names, " ");
}

std::optional<std::string> VudiriDarEnglishPhonemizer::resolveWholeCompoundPossessive(const std::string& word,
                                                                                     const std::string& lowered) const {
    // Only hyphenated words ending in "'s": the base is looked up whole, with no splitting at
    // hyphens, and takes one possessive ending.
    if (word.find('-') == std::string::npos || !endsWithPossessive(lowered)) return std::nullopt;
    const std::string base = withoutLastTwo(word);
    // A base ending in an apostrophe, as from "x''s", is not treated as possessive.
    if (base.empty() || base.back() == '\'') return std::nullopt;
    std::optional<std::string> phonemes = customEntry(base);
    if (!phonemes) phonemes = lookupMisakiWord(base);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return possessiveSuffixed(*phonemes);
}

std::optional<std::string> VudiriDarEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 bool allowFallback,
                                                                                 const Fallback& fallback) const {
    // Empty pieces are dropped, so "a--b" yields two pieces, and a word made only of hyphens
    // yields none.
    const std::vector<std::string> pieces = text::splitDroppingEmpty(word, '-');
    if (pieces.size() < 2) return std::nullopt;
    std::vector<std::string> resolved;
    for (const auto& piece : pieces) {
        // Each piece goes through the full resolver, possessive rule and fallback included when
        // allowed; any piece that fails fails the compound.
        auto phonemes = resolveWord(piece, allowFallback, fallback);
        if (!phonemes || phonemes->empty()) return std::nullopt;
        resolved.push_back(*phonemes);
    }
    return joined(resolved, " ");
}

std::optional<std::string> VudiriDarEnglishPhonemizer::resolvePossessive(const std::string& word,
                                                                         const std::string& lowered,
                                                                         const Fallback& fallback) const {
    // A chain of endings ("a's's's...") is stripped one ending at a time in a loop: each stripped word is resolved
    // without its own possessive rule and without the fallback, as resolveWord(base, false) would, and the first
    // answer takes one possessive suffix per stripped ending. (Recursing once per ending, copying the word each
    // time, overflowed the stack on a long chain and took time quadratic in its length.) The character positions
    // of the word are found once; every stripped word is a prefix of it at a character boundary.
    if (text::characterCount(lowered) <= 2 || !endsWithPossessive(lowered)) return std::nullopt;
    const std::vector<size_t> boundaries = text::graphemeBoundaries(word);
    size_t characters = boundaries.size() - 1;
    size_t stripped = 0;
    while (true) {
        // Example: "a's's" has character starts 0 to 5; the first pass takes the base "a's" (3
        // bytes), and if that does not resolve, the second takes "a" and any answer gets two
        // suffixes.
        const size_t baseLength = characters >= 2 ? boundaries[characters - 2] : 0;
        // A base that would be empty or end in an apostrophe stops the chain.
        if (baseLength == 0 || word[baseLength - 1] == '\'') return std::nullopt;
        characters -= 2;
        ++stripped;
        const std::string_view base(word.data(), baseLength);
        std::optional<std::string> baseLowered;
        // Above this length the base is not looked up, but the loop can still strip its ending.
        if (baseLength <= longestChainLookup) {
            const std::string baseWord(base);
            baseLowered = text::lowercased(baseWord);
            if (auto phonemes = resolveWithoutPossessive(baseWord, *baseLowered, false, fallback)) {
                if (phonemes->empty()) return std::nullopt;
                appendPossessives(*phonemes, stripped);
                return phonemes;
            }
        }
        // The base's own possessive rule: more than two characters and a final "'s" (in either case).
        const bool more = baseLowered ? text::characterCount(*baseLowered) > 2 && endsWithPossessive(*baseLowered)
                                      : characters > 2 && base.size() >= 2 && base[base.size() - 2] == '\'' &&
                                            (base.back() == 's' || base.back() == 'S');
        if (!more) return std::nullopt;
    }
}

std::optional<std::string> VudiriDarEnglishPhonemizer::resolveWithoutPossessive(const std::string& word,
                                                                               const std::string& lowered,
                                                                               bool allowFallback,
                                                                               const Fallback& fallback) const {
    // The order below is the priority: custom lexicon, forced letter names, dictionaries, short
    // all-caps spelling, whole hyphenated possessive, then hyphen splitting.
    if (auto found = customLexicon.find(word); found != customLexicon.end()) return found->second;
    if (auto found = customLexicon.find(normalizeKey(word)); found != customLexicon.end()) return found->second;
    if (EnglishInitialisms::letterNameOverrides().count(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        // An unspellable override is only logged; resolution carries on with the dictionary.
        vudiriDarEnglishPhonemizerLogger().warning("Letter-name override '" + word + "' unspellable (missing per-letter lexicon entries); ");
    }
    if (auto found = lookupMisakiWord(word)) return found;
    const size_t length = text::characterCount(word);
    // The all-caps test is on bytes, so any non-ASCII byte keeps a word from being spelled here.
    if (length >= 2 && length <= 5 && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        if (auto spelled = spellAsLetterNames(word)) return spelled;
    if (auto found = resolveWholeCompoundPossessive(word, lowered)) return found;
    if (word.find('-') != std::string::npos)
        if (auto found = resolveHyphenatedCompound(word, allowFallback, fallback)) return found;
    return std::nullopt;
}

std::optional<std::string> VudiriDarEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   const Fallback& fallback) const {
    const std::string key = normalizeKey(word);
    const std::string lowered = text::lowercased(word);
    if (auto found = resolveWithoutPossessive(word, lowered, allowFallback, fallback)) return found;
    // The possessive rule runs only after every non-possessive source has failed for the whole
    // word.
    if (auto found = resolvePossessive(word, lowered, fallback)) return found;
    // The fallback receives the normalized key, not the original word, and is skipped when the key
    // is empty.
    if (allowFallback && !key.empty() && fallback) {
        std::optional<std::vector<std::string>> pieces;
        try {
            pieces = fallback(key);
        } catch (const std::exception& e) {
            vudiriDarEnglishPhonemizerLogger().error("G2P failed on word '" + key + "': " + e.what());
            // A fallback exception is logged and rethrown, ending the whole phonemize call.
            throw;
        }
        if (pieces && !pieces->empty()) return joined(*pieces);
        // An empty or missing fallback answer drops the word from the output.
        vudiriDarEnglishPhonemizerLogger().info("G2P returned nil for word '" + key + "' — skipping");
    }
    return std::nullopt;
}

std::string VudiriDarEnglishPhonemizer::phonemize(std::string_view input, const Fallback& fallback) const {
    const std::string trimmed = text::trimmedWhitespace(input);
    if (trimmed.empty()) throw VudiriDarError::inputProcessingFailed("(empty input)");
    std::vector<std::string> output;
    for (const std::string& token : splitWords(normalizeApostrophes(trimmed))) {
        // Single-character tokens that are neither letters nor numbers are punctuation: dropped
        // unless allowed, otherwise appended to the previous piece with no space.
        if (text::characterCount(token) == 1 && !isLetter(token) && !isNumber(token)) {
            if (!allowedPunctuation.count(token)) continue;
            if (output.empty()) {
                output.push_back(token);
            } else {
                output.back() += token;
            }
            continue;
        }
        // Words that resolve to nothing are skipped silently.
        if (auto phonemes = resolveWord(token, true, fallback)) output.push_back(std::move(*phonemes));
    }
    std::string result = joined(output, " ");
    // Input made only of dropped tokens or unresolved words ends here rather than returning an
    // empty string.
    if (result.empty())
        throw VudiriDarError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return result;
}

}  // namespace sonavex
