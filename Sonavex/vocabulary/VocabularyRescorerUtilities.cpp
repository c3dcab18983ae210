// Text operations of the rescorer: word-boundary marks, similarity normalisation and measure, normalised forms,
// capitalisation and the placement of transcript words in the transcript text as UTF-8 byte ranges.
#include <algorithm>
#include <set>

#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"
#include "Sonavex/vocabulary/CharacterText.hpp"
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"

namespace sonavex {

namespace {

namespace text = platform::text;
// Marker that, like a leading space, isWordBoundary treats as the start of a new word.
const std::string kBoundaryMark = "\xE2\x96\x81";

// A text cut into characters: views into the text and the byte offset of every boundary (count + 1 entries).
struct Segmented {
    // Views into the segmented text; they stay valid only while that text lives.
    std::vector<std::string_view> chars;
    // offsets[k] is the byte where character k starts; the last entry equals the text size.
    std::vector<size_t> offsets;
    // False when the text is not valid UTF-8 or the graphemes did not cover every byte; callers
    // then ignore chars and offsets.
    bool valid = true;
};

// Cuts text into user-perceived characters (grapheme clusters), recording every boundary's byte
// offset.
Segmented segment(std::string_view s) {
    Segmented seg;
    seg.offsets.push_back(0);
    if (!text::isValidUtf8(s)) {
        seg.valid = false;
        return seg;
    }
    // ASCII fast path with one byte per character. Carriage return is excluded because "\r\n"
    // forms one grapheme cluster under Unicode rules.
    const bool ascii = std::all_of(s.begin(), s.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
    if (ascii) {
        for (size_t i = 0; i < s.size(); ++i) {
            seg.chars.push_back(s.substr(i, 1));
            seg.offsets.push_back(i + 1);
        }
        return seg;
    }
    size_t at = 0;
    for (const auto& g : text::graphemes(s)) {
        seg.chars.push_back(s.substr(at, g.size()));
        at += g.size();
        seg.offsets.push_back(at);
    }
    if (at != s.size()) seg.valid = false;  // cannot happen for valid UTF-8; refuse rather than misplace
    return seg;
}

// The first scalar of a character, or 0 for an empty one.
char32_t firstScalar(std::string_view ch) {
    const auto cs = text::scalars(ch);
    return cs.empty() ? 0 : cs.front();
}

// The letter and number tests look only at a character's first scalar, so a letter carrying
// combining marks still counts as a letter.
bool isLetterCharacter(std::string_view ch) { return !ch.empty() && text::isAlphabetic(firstScalar(ch)); }
bool isNumberCharacter(std::string_view ch) { return !ch.empty() && text::hasNumericType(firstScalar(ch)); }

// Turns the listed scalars into UTF-8 strings so they can be compared with whole segmented
// characters.
std::unordered_set<std::string> makeSet(std::initializer_list<char32_t> scalars) {
    std::unordered_set<std::string> set;
    for (char32_t c : scalars) set.insert(text::fromScalar(c));
    return set;
}

// A character is uppercase when uppercasing leaves it unchanged and lowercasing changes it.
// Caseless characters such as digits are therefore neither uppercase nor lowercase.
bool isUppercaseCharacter(const std::string& ch) {
    return text::uppercased(ch) == ch && text::lowercased(ch) != ch;
}
bool isLowercaseCharacter(const std::string& ch) {
    return text::lowercased(ch) == ch && text::uppercased(ch) != ch;
}

// Returns the first grapheme and sets length to its byte count; length is 0 for empty or invalid
// UTF-8.
std::string firstCharacter(std::string_view s, size_t& length) {
    const auto seg = segment(s);
    if (!seg.valid || seg.chars.empty()) {
        length = 0;
        return {};
    }
    length = seg.chars.front().size();
    return std::string(seg.chars.front());
}

// Lexical range over character indices of a segmented text.
std::optional<VocabularyRescorer::Range> lexicalRange(const Segmented& seg, size_t lo, size_t hi) {
    // An empty or inverted range of characters has no lexical range.
    if (lo >= hi) return std::nullopt;
    const auto& leading = VocabularyRescorer::leadingQuotationWrappers();
    const auto& trailing = VocabularyRescorer::trailingQuotationWrappers();
    const auto& sentence = VocabularyRescorer::trailingSentencePunctuation();
    // Strips leading quotation wrappers, then trailing wrappers and sentence punctuation in any
    // order. For example, `"word."` is trimmed to word. A range consumed entirely by this
    // stripping gives no value.
    while (leading.count(std::string(seg.chars[lo]))) {
        ++lo;
        if (lo == hi) return std::nullopt;
    }
    while (true) {
        const std::string last(seg.chars[hi - 1]);
        if (!trailing.count(last) && !sentence.count(last)) break;
        --hi;
        if (lo == hi) return std::nullopt;
    }
    // After trimming, both end characters must be a letter, a number, technical punctuation or a
    // symbol; otherwise there is no range.
    if (!VocabularyRescorer::isSafeLexicalBoundary(seg.chars[lo]) ||
        !VocabularyRescorer::isSafeLexicalBoundary(seg.chars[hi - 1])) {
        return std::nullopt;
    }
    // Converts the trimmed character indices back to byte offsets.
    return VocabularyRescorer::Range{static_cast<int64_t>(seg.offsets[lo]), static_cast<int64_t>(seg.offsets[hi])};
}

}  // namespace

bool isWordBoundary(std::string_view piece) {
    return piece.starts_with(kBoundaryMark) || piece.starts_with(' ');
}

// Removes the whole first grapheme of a boundary piece, so a space followed by combining marks
// goes with it. When segmentation fails, it falls back to the byte length of a space or of the
// marker.
std::string stripWordBoundaryPrefix(std::string_view piece) {
    if (!isWordBoundary(piece)) return std::string(piece);
    size_t length = 0;
    firstCharacter(piece, length);
    if (length == 0) length = piece.starts_with(' ') ? 1 : kBoundaryMark.size();
    return std::string(piece.substr(length));
}

// Lowercases the input and keeps letters, marks, numbers, apostrophes and hyphens. Each run of
// tabs, newlines and spaces becomes one space, and every other character is dropped without a gap.
// For example, "Hello,  World!" gives "hello world", but "Hello,World" gives "helloworld".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view input) {
    std::string out;
    bool lastWasBlank = true;
    for (char32_t c : text::scalars(text::lowercased(input))) {
        if (text::isLetter(c) || text::isMark(c) || text::isNumber(c) || c == U'\'' || c == U'-') {
            out += text::fromScalar(c);
            lastWasBlank = false;
        } else if (c == U'\t' || c == U'\n' || c == U' ') {
            // Blanks before the first kept character are dropped, so the result never starts with
            // a space.
            if (!lastWasBlank && !out.empty()) {
                out += ' ';
                lastWasBlank = true;
            }
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Computes 1 - editDistance / longer length in characters, case-insensitively. For example,
// "color" and "colour" have distance 1 over 6, giving about 0.833. Two empty strings give 1.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const std::string x = text::lowercased(a), y = text::lowercased(b);
    const int64_t m = std::max(charactertext::characterCount(x), charactertext::characterCount(y));
    if (m == 0) return 1.0f;
    const int64_t d = charactertext::editDistance(x, y);
    return 1.0f - static_cast<float>(d) / static_cast<float>(m);
}

// Normalizes the canonical term first (with no alias), then each alias. An entry that normalizes
// to empty or to text already seen is dropped, so an alias that reads like the canonical term
// contributes no matchedAlias.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const std::string& canonicalTerm, const std::vector<std::string>& aliases) {
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    entries.emplace_back(canonicalTerm, std::nullopt);
    for (const auto& alias : aliases) entries.emplace_back(alias, alias);
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    for (const auto& [entryText, alias] : entries) {
        std::string n = normalizeForSimilarity(entryText);
        if (n.empty() || !seen.insert(n).second) continue;
        // The word count is the number of runs of non-space characters in the normalized text.
        int64_t words = 0;
        bool inWord = false;
        for (char c : n) {
            if (c == ' ') {
                inWord = false;
            } else if (!inWord) {
                inWord = true;
                ++words;
            }
        }
        forms.push_back({std::move(n), words, alias});
    }
    return forms;
}

// Gathers aliases from every term with the same lowercased text, including this term itself, plus
// this term's own aliases. The repeats this creates are removed by normalizedForms.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<std::string> aliases;
    for (const auto& other : vocabulary.terms) {
        if (other.textLowercased() == term.textLowercased() && other.aliases()) {
            aliases.insert(aliases.end(), other.aliases()->begin(), other.aliases()->end());
        }
    }
    if (term.aliases()) aliases.insert(aliases.end(), term.aliases()->begin(), term.aliases()->end());
    return normalizedForms(term.text(), aliases);
}

// Normalized text of every term and alias, with empty results left out.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    for (const auto& term : vocabulary.terms) {
        if (auto n = normalizeForSimilarity(term.text()); !n.empty()) set.insert(std::move(n));
        if (!term.aliases()) continue;
        for (const auto& alias : *term.aliases()) {
            if (auto n = normalizeForSimilarity(alias); !n.empty()) set.insert(std::move(n));
        }
    }
    return set;
}

// Capitalizes the replacement's first character only when the original starts uppercase and the
// replacement starts lowercase. For example, original "Hello" and replacement "world" give
// "World"; any other case pair returns the replacement unchanged.
std::string VocabularyRescorer::preserveCapitalization(const std::string& original,
                                                       const std::string& replacement) const {
    size_t originalLength = 0, replacementLength = 0;
    const std::string first = firstCharacter(original, originalLength);
    const std::string replacementFirst = firstCharacter(replacement, replacementLength);
    if (first.empty() || replacementFirst.empty()) return replacement;
    if (!isUppercaseCharacter(first) || !isLowercaseCharacter(replacementFirst)) return replacement;
    return text::uppercased(replacementFirst) + replacement.substr(replacementLength);
}

const std::unordered_set<std::string>& VocabularyRescorer::leadingQuotationWrappers() {
    static const auto set = makeSet({0x22, 0x201C, 0xAB, 0x2039, 0x300C, 0x300E});
    return set;
}
const std::unordered_set<std::string>& VocabularyRescorer::trailingQuotationWrappers() {
    static const auto set = makeSet({0x22, 0x201D, 0xBB, 0x203A, 0x300D, 0x300F});
    return set;
}
const std::unordered_set<std::string>& VocabularyRescorer::trailingSentencePunctuation() {
    static const auto set = makeSet({0x2E, 0x2C, 0x3B, 0x2026, 0x3002, 0x3001, 0xFF1B});
    return set;
}
// Punctuation accepted at a lexical range edge in addition to letters, numbers and symbols.
const std::unordered_set<std::string>& VocabularyRescorer::technicalPunctuation() {
    static const auto set =
        makeSet({0x23, 0x2E, 0x40, 0x25, 0x26, 0x2A, 0x2F, 0x5C, 0x5F, 0x2D, 0x60, 0x27, 0x2019, 0x5E});
    return set;
}

// A character is an accepted boundary when its first scalar is a letter or number, when it is
// technical punctuation, or when every scalar other than marks is a math or currency symbol. A
// character made only of marks is rejected.
bool VocabularyRescorer::isSafeLexicalBoundary(std::string_view ch) {
    if (isLetterCharacter(ch) || isNumberCharacter(ch)) return true;
    if (technicalPunctuation().count(std::string(ch))) return true;
    bool sawSymbol = false;
    for (char32_t c : text::scalars(ch)) {
        if (text::isMark(c)) continue;
        if (!text::isMathSymbol(c) && !text::isCurrencySymbol(c)) return false;
        sawSymbol = true;
    }
    return sawSymbol;
}

std::optional<std::string_view> VocabularyRescorer::substring(std::string_view textView, Range r) {
    // The range must be non-negative, ordered and within the text.
    if (r.lowerBound < 0 || r.upperBound < r.lowerBound || static_cast<uint64_t>(r.upperBound) > textView.size()) {
        return std::nullopt;
    }
    const Segmented seg = segment(textView);
    if (!seg.valid) return std::nullopt;
    // Binary search works because offsets rise strictly. A range edge that falls inside a
    // multi-byte character or a grapheme is rejected.
    const auto onBoundary = [&](int64_t offset) {
        return std::binary_search(seg.offsets.begin(), seg.offsets.end(), static_cast<size_t>(offset));
    };
    if (!onBoundary(r.lowerBound) || !onBoundary(r.upperBound)) return std::nullopt;
    return textView.substr(static_cast<size_t>(r.lowerBound), static_cast<size_t>(r.upperBound - r.lowerBound));
}

// Checks that both ends of the byte range lie on grapheme boundaries, then trims wrappers and
// trailing punctuation through lexicalRange.
std::optional<VocabularyRescorer::Range> VocabularyRescorer::lexicalUTF8Range(Range range, std::string_view textView) {
    const Segmented seg = segment(textView);
    if (!seg.valid || range.lowerBound < 0 || range.upperBound < range.lowerBound) return std::nullopt;
    const auto lo = std::lower_bound(seg.offsets.begin(), seg.offsets.end(), static_cast<size_t>(range.lowerBound));
    const auto hi = std::lower_bound(seg.offsets.begin(), seg.offsets.end(), static_cast<size_t>(range.upperBound));
    if (lo == seg.offsets.end() || hi == seg.offsets.end() || *lo != static_cast<size_t>(range.lowerBound) ||
        *hi != static_cast<size_t>(range.upperBound)) {
        return std::nullopt;
    }
    return lexicalRange(seg, static_cast<size_t>(lo - seg.offsets.begin()), static_cast<size_t>(hi - seg.offsets.begin()));
}

// Places the base words in baseText in order. Between placed words, and before the first and after
// the last, no letter or number may be skipped. Ranges are given only when exactly one such
// placement exists; otherwise every entry stays empty. An entry can also be empty when lexical
// trimming rejects that word.
std::vector<std::optional<VocabularyRescorer::Range>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    const std::string& baseText, const std::vector<std::string>& baseWords) {
    const size_t n = baseWords.size();
    std::vector<std::optional<Range>> result(n);
    // No words give an empty vector rather than a vector of empty entries.
    if (n == 0) return {};
    for (const auto& w : baseWords) {
        // Any empty word leaves every entry unplaced.
        if (w.empty()) return result;
    }
    const Segmented seg = segment(baseText);
    if (!seg.valid) return result;
    const size_t count = seg.chars.size();
    // Character index of every byte offset that is a character boundary.
    std::vector<int64_t> charAt(baseText.size() + 1, -1);
    // Bytes inside a character keep -1, which find and the backward pass use to reject occurrences
    // that split a character.
    for (size_t k = 0; k <= count; ++k) charAt[seg.offsets[k]] = static_cast<int64_t>(k);
    // letterOrNumberBefore[k]: letters and numbers among the first k characters.
    std::vector<size_t> letterOrNumberBefore(count + 1, 0);
    for (size_t k = 0; k < count; ++k) {
        const bool ln = isLetterCharacter(seg.chars[k]) || isNumberCharacter(seg.chars[k]);
        letterOrNumberBefore[k + 1] = letterOrNumberBefore[k] + (ln ? 1 : 0);
    }
    auto holdsLetterOrNumber = [&](size_t fromChar, size_t toChar) {
        return letterOrNumberBefore[toChar] > letterOrNumberBefore[fromChar];
    };
    // The first occurrence of word w starting at a character boundary at or after byte `from`, as character indices.
    auto find = [&](size_t w, size_t fromByte) -> std::optional<std::pair<size_t, size_t>> {
        const std::string& word = baseWords[w];
        // Walks the occurrences forward, skipping any that starts or ends inside a grapheme.
        for (size_t at = baseText.find(word, fromByte); at != std::string::npos; at = baseText.find(word, at + 1)) {
            const int64_t a = charAt[at], b = charAt[at + word.size()];
            if (a >= 0 && b >= 0) return std::make_pair(static_cast<size_t>(a), static_cast<size_t>(b));
        }
        return std::nullopt;
    };

    // latestStart[i]: the last character where word i can start with words i+1… still fitting after it, letters
    // aside. An occurrence beyond it can never complete a placement, so the search stops there (same results).
    std::vector<size_t> latestStart(n + 1, count);
    // Backward pass: word i's latest start is its last boundary-aligned occurrence ending by word
    // i+1's latest start, or by the text end. For example, with text "a b a" and words "a", "b",
    // word 1 may start no later than character 2 and word 0 no later than character 0.
    for (size_t i = n; i-- > 0;) {
        const std::string& word = baseWords[i];
        const size_t endByte = seg.offsets[latestStart[i + 1]];
        // A word longer than the bytes left before its successor cannot fit.
        if (word.size() > endByte) return result;
        std::optional<size_t> start;
        for (size_t at = baseText.rfind(word, endByte - word.size()); at != std::string::npos;
             at = at == 0 ? std::string::npos : baseText.rfind(word, at - 1)) {
            if (charAt[at] >= 0 && charAt[at + word.size()] >= 0) {
                start = static_cast<size_t>(charAt[at]);
                break;
            }
        }
        if (!start) return result;  // the words do not occur in order at all
        latestStart[i] = *start;
    }

    // Depth-first search for placements of all words in order, stopping at two. A (word, cursor) state that led to
    // no placement is remembered, so transcripts of many punctuation-only words cannot make the search explode;
    // the placements found are the same.
    struct Frame {
        size_t word;
        size_t cursor;  // character index
        size_t from;    // character index where the next occurrence is looked for
        size_t placementsAtEntry;
        bool childActive = false;
        size_t lastStart = 0;
    };
    std::vector<std::vector<std::pair<size_t, size_t>>> placements;
    std::vector<std::pair<size_t, size_t>> placed;
    std::set<std::pair<size_t, size_t>> failed;
    // The search begins with word 0 at character 0, so letters before the first word also block a
    // placement.
    std::vector<Frame> stack{Frame{0, 0, 0, 0}};
    // The search stops at two placements because only uniqueness matters.
    while (!stack.empty() && placements.size() < 2) {
        Frame& frame = stack.back();
        if (frame.word == n) {
            // A complete placement counts only when nothing after the last word holds a letter or
            // number.
            if (!holdsLetterOrNumber(frame.cursor, count)) placements.push_back(placed);
            stack.pop_back();
            continue;
        }
        bool finished = false;
        // On return from a child, its placed word is removed and the search resumes one character
        // after that occurrence's start.
        if (frame.childActive) {
            frame.childActive = false;
            placed.pop_back();
            if (frame.lastStart >= count) {
                finished = true;
            } else {
                frame.from = frame.lastStart + 1;
                if (frame.from >= count) finished = true;
            }
        }
        if (!finished) {
            const auto occurrence = find(frame.word, seg.offsets[frame.from]);
            // Stops when there is no occurrence, the occurrence lies beyond the latest start, or a
            // letter or number would be skipped. Because the cursor is fixed, any later occurrence
            // would skip it too.
            if (!occurrence || occurrence->first > latestStart[frame.word] ||
                holdsLetterOrNumber(frame.cursor, occurrence->first)) {
                // Every later occurrence would have the same letter or number before it.
                finished = true;
            } else {
                frame.childActive = true;
                frame.lastStart = occurrence->first;
                // A (next word, cursor) state already proven fruitless is not explored again.
                if (!failed.count({frame.word + 1, occurrence->second})) {
                    placed.push_back(*occurrence);
                    stack.push_back(Frame{frame.word + 1, occurrence->second, occurrence->second, placements.size()});
                } else {
                    // Known dead end: advance as if the child had returned.
                    placed.push_back(*occurrence);
                }
                continue;
            }
        }
        // A frame that added no placement marks its (word, cursor) state as a dead end.
        if (placements.size() == frame.placementsAtEntry) failed.insert({frame.word, frame.cursor});
        stack.pop_back();
    }
    // Zero or two placements leave every entry empty.
    if (placements.size() != 1) return result;
    for (size_t i = 0; i < n; ++i) {
        result[i] = lexicalRange(seg, placements[0][i].first, placements[0][i].second);
    }
    return result;
}

}  // namespace sonavex
