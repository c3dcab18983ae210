/*
 * Turns English text into a space-separated phoneme string. The text is trimmed, normalised and
 * split into word and symbol tokens. Each token then goes through fixed stages: punctuation passes
 * through, letter-name overrides and short all-uppercase words are spelled letter by letter,
 * lexicon entries are looked up, and the shared G2P model is the fallback. The raw token is used
 * when G2P gives nothing. Lexicon and G2P phonemes have their single-letter diphthong shorthand
 * expanded. Phonemisation fails only when no token resolves at all.
 */
#include "Sonavex/tts/styletts2/StyleTTS2Phonemizer.hpp"

#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/EnglishTextNormalizer.hpp"
#include "Sonavex/tts/frontend/G2PModel.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2TextCleaner.hpp"

namespace sonavex {

namespace {

namespace text = platform::text;

constexpr int kUppercaseLetter = 1;  // ICU general category Lu
constexpr int kDecimalDigit = 9;     // ICU general category Nd

char32_t firstScalar(const std::string& character) {
    const auto scalars = text::scalars(character);
    // An empty string yields 0, which is not a letter, number or whitespace, so callers treat it
    // as a symbol.
    return scalars.empty() ? 0 : scalars.front();
}

// A token counts as punctuation only if every one of its grapheme clusters appears in the
// cleaner's punctuation set.
bool isPunctuationToken(const std::string& token) {
    const auto& set = StyleTTS2TextCleaner::punctuation();
    const auto allowed = text::graphemes(set);
    for (const auto& character : text::graphemes(token)) {
        bool found = false;
        for (const auto& p : allowed) found = found || p == character;
        if (!found) return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& tokens, std::string_view separator = {}) {
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i) out += separator;
        out += tokens[i];
    }
    return out;
}

// Lexicon keys keep only lowercase letters, decimal digits and apostrophes, so "Don't!" becomes
// "don't". A key with none of these comes out empty.
std::string normalizeKey(const std::string& word) {
    std::vector<char32_t> kept;
    for (char32_t c : text::scalars(text::lowercased(word))) {
        if (text::isLetter(c) || text::generalCategory(c) == kDecimalDigit || c == U'\'') kept.push_back(c);
    }
    return text::fromScalars(kept);
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes)
    : logger_("StyleTTS2Phonemizer"), wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)) {}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string out;
    out.reserve(phonemes.size());
    // Shorthand letters are plain ASCII, and no byte of a multi-byte UTF-8 sequence is below 0x80,
    // so existing IPA bytes pass through untouched.
    for (char c : phonemes) {
        switch (c) {
        case 'A': out += "e\xC9\xAA"; break;       // eɪ
        case 'O': out += "o\xCA\x8A"; break;       // oʊ
        case 'I': out += "a\xC9\xAA"; break;       // aɪ
        case 'Y': out += "\xC9\x94\xC9\xAA"; break; // ɔɪ
        case 'W': out += "a\xCA\x8A"; break;       // aʊ
        default: out += c;
        }
    }
    return out;
}

std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view input) {
    std::vector<std::string> tokens;
    std::string current;
    for (const auto& character : text::graphemes(input)) {
        // Each grapheme cluster is classified by its first scalar, so combining marks stay with
        // their base letter.
        const char32_t c = firstScalar(character);
        if (text::isWhitespace(c)) {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else if (text::isLetter(c) || text::isNumber(c) || c == U'\'' || c == U'-') {
            current += character;
        } else {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
            // Every other character becomes a token of its own, so "hi, there" splits into "hi",
            // ",", "there".
            tokens.push_back(character);
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

const std::vector<std::string>* StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    // An exact case-sensitive match wins first. The normalised key is then tried in the
    // case-sensitive lexicon and last in the general one. The returned pointer refers into the
    // lexicon and lives as long as the phonemizer.
    if (auto exact = caseSensitiveWordToPhonemes_.find(word); exact != caseSensitiveWordToPhonemes_.end()) {
        return &exact->second;
    }
    const std::string key = normalizeKey(word);
    if (key.empty()) return nullptr;
    if (auto hit = caseSensitiveWordToPhonemes_.find(key); hit != caseSensitiveWordToPhonemes_.end()) return &hit->second;
    if (auto hit = wordToPhonemes_.find(key); hit != wordToPhonemes_.end()) return &hit->second;
    return nullptr;
}

std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
    const auto characters = text::graphemes(word);
    if (characters.empty()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(characters.size());
    for (const auto& character : characters) {
        const auto found = caseSensitiveWordToPhonemes_.find(character);
        // Every grapheme needs a non-empty per-letter entry. One missing letter abandons the whole
        // spelling.
        if (found == caseSensitiveWordToPhonemes_.end() || found->second.empty()) return std::nullopt;
        names.push_back(expandMisakiShorthand(joined(found->second)));
    }
    return joined(names, " ");
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view input) const {
    const std::string trimmed = text::trimmedWhitespace(input);
    if (trimmed.empty()) return {};
    const auto tokens = splitWords(EnglishTextNormalizer::normalize(trimmed));
    std::vector<std::string> output;
    output.reserve(tokens.size());
    bool resolved = false;
    int lexiconHits = 0, g2pHits = 0;
    for (const auto& token : tokens) {
        if (token.empty()) continue;
        // Punctuation passes through verbatim and counts as resolved, so a punctuation-only input
        // does not throw.
        if (isPunctuationToken(token)) {
            output.push_back(token);
            resolved = true;
            continue;
        }
        if (EnglishInitialisms::letterNameOverrides().count(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                output.push_back(*spelled);
                ++lexiconHits;
                resolved = true;
                continue;
            }
            // An override that cannot be spelled falls through to the lexicon, initialism and G2P
            // stages.
            logger_.debug("Letter-name override '" + token + "' unspellable (missing per-letter lexicon ");
        }
        if (const auto* entry = lookupLexicon(token); entry && !entry->empty()) {
            output.push_back(expandMisakiShorthand(joined(*entry)));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        const auto characters = text::graphemes(token);
        // Only tokens of two to five grapheme clusters, all uppercase letters, are spelled as
        // initialisms. "NASA" qualifies; "A" and "Nasa" do not.
        bool initialism = characters.size() >= 2 && characters.size() <= 5;
        for (const auto& character : characters) {
            initialism = initialism && text::generalCategory(firstScalar(character)) == kUppercaseLetter;
        }
        if (initialism) {
            if (auto spelled = spellAsLetterNames(token)) {
                output.push_back(*spelled);
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        try {
            const auto phonemes = G2PModel::shared().phonemize(token);
            if (phonemes && !phonemes->empty()) {
                output.push_back(expandMisakiShorthand(joined(*phonemes)));
                ++g2pHits;
                resolved = true;
            } else {
                // Raw graphemes are kept without setting resolved, so an input made only of such
                // tokens still ends in phonemizationFailed.
                output.push_back(token);
                logger_.debug("G2P returned nil for '" + token + "'; passing graphemes");
            }
        } catch (const std::exception& e) {
            output.push_back(token);
            logger_.debug("G2P failed for '" + token + "': " + describe(e) + "; passing graphemes");
        }
    }
    // The hit summary is logged only when the general lexicon has entries.
    if (!wordToPhonemes_.empty()) {
        logger_.info("Phonemized " + std::to_string(tokens.size()) + " tokens \xE2\x80\x94 lexicon hits: " +
                     std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    }
    if (!resolved) {
        const auto characters = text::graphemes(input);
        std::string head;
        // Only the first 40 grapheme clusters of the original input go into the error message.
        for (size_t i = 0; i < characters.size() && i < 40; ++i) head += characters[i];
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + head + "')");
    }
    // Punctuation tokens are space-separated like words, so "hi," yields the phonemes for "hi",
    // then a space, then ",".
    return joined(output, " ");
}

std::vector<int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace sonavex
