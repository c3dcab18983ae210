/*
 * Splits text into comparable characters, counts them and measures the edit distance between two
 * texts. Each has a byte-per-character shortcut for text that is all ASCII without CR; other text
 * goes through the platform's grapheme segmentation, with each cluster put in NFD.
 */
#include "Sonavex/vocabulary/CharacterText.hpp"

#include <algorithm>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/NumericUtils.hpp"

namespace sonavex::charactertext {

namespace {
// Plain ASCII without a carriage return: every byte is one character (CR LF is the only multi-byte ASCII cluster).
bool simpleAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}
}  // namespace

std::vector<std::string> comparableCharacters(std::string_view s) {
    std::vector<std::string> out;
    // ASCII path: each byte becomes its own one-byte string, so "ab" gives {"a", "b"}.
    if (simpleAscii(s)) {
        out.reserve(s.size());
        for (char c : s) out.emplace_back(1, c);
        return out;
    }
    for (const auto& g : platform::text::graphemes(s)) out.push_back(platform::text::nfd(g));
    return out;
}

int64_t characterCount(std::string_view s) {
    if (simpleAscii(s)) return static_cast<int64_t>(s.size());
    return static_cast<int64_t>(platform::text::characterCount(s));
}

int64_t editDistance(std::string_view a, std::string_view b) {
    // Both sides must qualify for the byte path. If either holds a non-ASCII byte or a CR, both
    // are split into NFD graphemes, so the compared elements are of the same kind.
    if (simpleAscii(a) && simpleAscii(b)) {
        const std::vector<char> x(a.begin(), a.end()), y(b.begin(), b.end());
        return StringUtils::levenshteinDistance(x, y);
    }
    return StringUtils::levenshteinDistance(comparableCharacters(a), comparableCharacters(b));
}

}  // namespace sonavex::charactertext
