/*
 * Splits text into grapheme clusters, then repeatedly cuts off a chunk of at most maxLength
 * characters, ending right after the last blank or boundary mark inside the window, or at the
 * limit when none is found. White space is skipped before each chunk, and each chunk is trimmed,
 * with empty ones dropped.
 */
#include "Sonavex/tts/frontend/PhonemeChunker.hpp"

#include <stdexcept>

#include "Platform/text/Unicode.hpp"

namespace sonavex::PhonemeChunker {

namespace {

bool isWhitespaceCharacter(const std::string& character) {
    auto cs = platform::text::scalars(character);
    // Only the first scalar of the character decides.
    return !cs.empty() && platform::text::isWhitespace(cs.front());
}

void appendChunk(std::vector<std::string>& out, const std::vector<std::string>& chars, size_t begin, size_t end) {
    std::string joined;
    for (size_t i = begin; i < end; ++i) joined += chars[i];
    std::string t = platform::text::trimmedWhitespace(joined);
    if (!t.empty()) out.push_back(std::move(t));
}

}  // namespace

const std::set<std::string, std::less<>>& defaultBoundaryPunctuation() {
    static const std::set<std::string, std::less<>> marks = {",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return marks;
}

std::vector<std::string> chunk(std::string_view text, int64_t maxLength,
                               const std::set<std::string, std::less<>>& boundaryPunctuation) {
    // A limit below 1 could never make progress.
    if (maxLength < 1) throw std::invalid_argument("PhonemeChunker.chunk: maxLength must be at least 1");
    const auto chars = platform::text::graphemes(text);
    const size_t count = chars.size();
    std::vector<std::string> out;
    if (count == 0) return out;
    const size_t max = static_cast<size_t>(maxLength);
    // Text that already fits is returned whole, trimmed.
    if (count <= max) {
        std::string t = platform::text::trimmedWhitespace(text);
        if (!t.empty()) out.push_back(std::move(t));
        return out;
    }
    size_t start = 0;
    while (start < count && isWhitespaceCharacter(chars[start])) ++start;
    while (count - start > max) {
        const size_t limit = start + max;
        size_t cut = limit;
        // The character at start never serves as a cut point, so cut always lies past start and
        // each pass makes progress; with maxLength 5, "ab cdefg" cuts after the blank into "ab"
        // then "cdefg".
        for (size_t j = limit - 1; j > start; --j) {
            if (isWhitespaceCharacter(chars[j]) || boundaryPunctuation.count(chars[j])) {
                cut = j + 1;
                break;
            }
        }
        appendChunk(out, chars, start, cut);
        start = cut;
        while (start < count && isWhitespaceCharacter(chars[start])) ++start;
    }
    if (start < count) appendChunk(out, chars, start, count);
    return out;
}

}  // namespace sonavex::PhonemeChunker
