/*
 * Builds a word-to-pronunciation lexicon for Mandarin from a UTF-8 text file or a map, where each
 * token is either tone-digit pinyin or '@' followed by bopomofo. The string-map constructor checks
 * every token and turns it into a Token; any fault throws an input-processing error naming the
 * word. After any construction, the longest key's character count is stored, and longestMatch uses
 * it to cap how many characters it tries. merged gives the other lexicon's entries priority over
 * this one's.
 */
#include "Sonavex/tts/frontend/mandarin/MandarinCustomLexicon.hpp"

#include <algorithm>
#include <set>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"

namespace sonavex {

namespace {

// Every rejection in this file goes through here, so all of them surface as the same error kind.
[[noreturn]] void fail(const std::string& message) { throw VudiriDarError::inputProcessingFailed(message); }

// Built once on first use as a function-local static. Symbols are split into graphemes, so a
// multi-character symbol only allows its graphemes one by one, not as a sequence.
const std::set<std::string>& allowedBopomofoCharacters() {
    static const std::set<std::string> set = [] {
        std::set<std::string> s;
        auto addCharacters = [&s](const std::string& text) {
            for (auto& c : platform::text::graphemes(text)) s.insert(c);
        };
        for (const auto& [initial, symbol] : MandarinBopomofoMap::initialMap()) addCharacters(symbol);
        for (const auto& [final, symbol] : MandarinBopomofoMap::finalMap()) addCharacters(symbol);
        for (const char* digit : {"1", "2", "3", "4", "5"}) s.insert(digit);
        for (const auto& p : MandarinBopomofoMap::allowedPunctuation()) s.insert(p);
        return s;
    }();
    return set;
}

// Stops at the first grapheme outside the allowed set and reports that grapheme with the word.
void validateBopomofo(const std::string& text, const std::string& word) {
    for (const auto& c : platform::text::graphemes(text)) {
        if (!allowedBopomofoCharacters().count(c)) {
            fail("MandarinCustomLexicon: '" + word + "' bopomofo token contains " + "char '" + c +
                 "' that is not in the v1.1-zh vocab");
        }
    }
}

// A leading '@' selects bopomofo and only the rest is validated. Any other token must parse in
// digit form and must also pass MandarinBopomofoMap::encode, which rejects a syllable that parses
// but cannot be encoded.
MandarinCustomLexicon::Token parseToken(const std::string& token, const std::string& word) {
    using Token = MandarinCustomLexicon::Token;
    if (token.empty()) fail("MandarinCustomLexicon: '" + word + "' has an empty token");
    if (token[0] == '@') {
        std::string rest = token.substr(1);
        if (rest.empty()) fail("MandarinCustomLexicon: '" + word + "' has a bare '@' token");
        validateBopomofo(rest, word);
        return Token::makeBopomofo(std::move(rest));
    }
    auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) {
        fail("MandarinCustomLexicon: '" + word + "' has invalid pinyin token " + "'" + token +
             "' (expected base+tone-digit, e.g. 'zi4')");
    }
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        fail("MandarinCustomLexicon: '" + word + "' token '" + token + "' parsed but " +
             "MandarinBopomofoMap can't encode it");
    }
    return Token::makeSyllable(std::move(*syllable));
}

// A grapheme separates fields only when all of its scalars are whitespace; an empty string never
// does.
bool isLexiconWhitespace(const std::string& character) {
    const auto scalars = platform::text::scalars(character);
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), platform::text::isWhitespace);
}

}  // namespace

// The input is a map, so words arrive sorted and unique; the first bad word or token stops the
// whole construction.
MandarinCustomLexicon::MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries) {
    for (const auto& [word, tokens] : entries) {
        if (word.empty()) fail("MandarinCustomLexicon: empty word");
        if (tokens.empty()) fail("MandarinCustomLexicon: '" + word + "' has no tokens");
        std::vector<Token> converted;
        converted.reserve(tokens.size());
        for (const auto& token : tokens) converted.push_back(parseToken(token, word));
        entries_[word] = std::move(converted);
    }
    computeMaxKeyCharCount();
}

// Takes already converted tokens without checking them again.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) : entries_(std::move(entries)) {
    computeMaxKeyCharCount();
}

// Counts characters rather than bytes, because longestMatch measures its window in elements of its
// character list.
void MandarinCustomLexicon::computeMaxKeyCharCount() {
    maxKeyCharCount_ = 0;
    for (const auto& [word, tokens] : entries_) {
        maxKeyCharCount_ = std::max(maxKeyCharCount_, static_cast<int64_t>(platform::text::characterCount(word)));
    }
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& path) {
    const std::string bytes = platform::fs::readFile(path);
    if (!platform::text::isValidUtf8(bytes)) {
        fail("MandarinCustomLexicon: file is not valid UTF-8 at " + path.string());
    }
    return parse(bytes);
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> entries;
    size_t begin = 0;
    int64_t number = 0;
    // The condition is <= so that a last line without a newline is still read; setting begin past
    // the end stops the loop. For "a b\n", this reads "a b" and then an empty line, which is
    // skipped.
    while (begin <= text.size()) {
        ++number;
        const size_t lf = text.find('\n', begin);
        std::string_view line = text.substr(begin, lf == std::string_view::npos ? std::string_view::npos : lf - begin);
        begin = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
        // A '\r' is removed only when it comes right before a '\n', so CRLF files give the same
        // lines as LF files.
        if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
        const std::string trimmed = platform::text::trimmedSpacesAndTabs(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;

        std::vector<std::string> fields;
        std::string field;
        // Runs of whitespace count as a single separator, and the first field is the word.
        for (const auto& c : platform::text::graphemes(trimmed)) {
            if (isLexiconWhitespace(c)) {
                if (!field.empty()) fields.push_back(std::move(field));
                field.clear();
            } else {
                field += c;
            }
        }
        if (!field.empty()) fields.push_back(std::move(field));

        // The line number counts every line from 1, including blank lines and comments, so it
        // matches the file.
        if (fields.size() < 2) {
            fail("MandarinCustomLexicon: line " + std::to_string(number) + " has no tokens: '" + trimmed + "'");
        }
        // This check is needed here because the map constructor cannot see a duplicate: a second
        // assignment would silently replace the first.
        if (entries.count(fields[0])) {
            fail("MandarinCustomLexicon: duplicate word '" + fields[0] + "' on line " + std::to_string(number));
        }
        entries[fields[0]] = std::vector<std::string>(fields.begin() + 1, fields.end());
    }
    return MandarinCustomLexicon(entries);
}

// Where both lexicons have the same word, the other's tokens replace this one's; the result is not
// validated again.
MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries combined = entries_;
    for (const auto& [word, tokens] : other.entries_) combined[word] = tokens;
    return MandarinCustomLexicon(std::move(combined));
}

// Tries lengths from the longest allowed down to 1, so the first hit is the longest match. For
// example, with chars {"北","京","市"}, start 0 and a longest key of 2 characters, it looks up "北京"
// and then "北". An empty lexicon or a start outside the list gives no match.
std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                                int64_t start) const {
    const auto count = static_cast<int64_t>(chars.size());
    if (entries_.empty() || start < 0 || start >= count) return std::nullopt;
    const int64_t limit = std::min(count - start, maxKeyCharCount_);
    for (int64_t length = limit; length >= 1; --length) {
        std::string key;
        for (int64_t i = start; i < start + length; ++i) key += chars[static_cast<size_t>(i)];
        if (auto found = entries_.find(key); found != entries_.end()) return Match{length, found->second};
    }
    return std::nullopt;
}

}  // namespace sonavex
