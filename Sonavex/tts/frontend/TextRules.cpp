/*
 * Small text helpers for the synthesis front ends: a checked decimal integer parse,
 * numeric-character tests on grapheme clusters, trimming, literal replacement, and a splitter that
 * cuts long input into byte-bounded pieces at the most natural break it can find. The functions
 * keep no state. splitLongText returns views into its argument, so the source text must outlive
 * the pieces.
 */
#include "Sonavex/tts/frontend/TextRules.hpp"

#include <algorithm>
#include <limits>

#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"

namespace sonavex::ttstext {

std::optional<int64_t> parseInteger(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // An empty text or a lone sign has no digits and fails.
    if (i == text.size()) return std::nullopt;
    // Accumulate toward the negative side so that INT64_MIN parses.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Checks before multiplying that value * 10 - digit stays at or above INT64_MIN. For digit
        // 8, (min + 8) / 10 is -922337203685477580, which still passes and lands exactly on min.
        // For digit 9 the bound is -922337203685477579, so the same value fails.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The magnitude of INT64_MIN has no positive int64 value, so "9223372036854775808" without
        // a minus fails here.
        if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

bool isNumberCharacter(std::string_view character) {
    if (character.empty()) return false;
    // Only the first code point decides, so a digit followed by a combining mark still counts as a
    // number.
    auto cs = platform::text::scalars(character);
    return platform::text::hasNumericType(cs.front());
}

bool containsNumberCharacter(std::string_view text) {
    // Tests each grapheme cluster in turn and stops at the first number.
    for (const auto& g : platform::text::graphemes(text)) {
        if (isNumberCharacter(g)) return true;
    }
    return false;
}

std::string trimmed(std::string_view text) { return platform::text::trimmedSpacesAndTabs(text); }


std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    // An empty pattern would match at every position, so the text comes back unchanged.
    if (from.empty()) return std::string(text);
    size_t start = 0;
    while (true) {
        size_t hit = text.find(from, start);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(start, hit - start));
        out.append(to);
        // The search resumes after the replaced match, so inserted text is never rescanned.
        // Replacing "a" with "aa" in "aa" gives "aaaa".
        start = hit + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::vector<std::string_view> splitLongText(std::string_view text, size_t maxBytes) {
    static constexpr std::string_view sentenceEnds[] = {"\u3002", "\uFF01", "\uFF1F", "\uFF0E", "!", "?", "\n"};
    static constexpr std::string_view clauseMarks[] = {"\u3001", "\uFF0C", ",", "\uFF1B", ";", "\uFF1A", ":"};
    static constexpr std::string_view blanks[] = {" ", "\u3000", "\t"};
    std::vector<std::string_view> pieces;
    // A limit below 4 is raised to 4, the length of the longest UTF-8 encoded scalar.
    maxBytes = std::max<size_t>(maxBytes, 4);
    while (text.size() > maxBytes) {
        const std::string_view window = text.substr(0, maxBytes);
        // The end of the last mark of a kind in the window (0 when there is none).
        const auto lastAfter = [&](const auto& marks) {
            size_t best = 0;
            for (const std::string_view m : marks)
                if (const size_t at = window.rfind(m); at != std::string_view::npos) best = std::max(best, at + m.size());
            return best;
        };
        // Break kinds are tried in priority order, and within a kind the latest end wins. In the
        // window "a,b!c,d" the cut falls at 4, right after "!", even though a comma comes later.
        // Every mark is non-empty, so a found cut is always positive.
        size_t cut = lastAfter(sentenceEnds);
        if (cut == 0) cut = lastAfter(clauseMarks);
        if (cut == 0) cut = lastAfter(blanks);
        if (cut == 0) {
            // The last character boundary in reach, found on a little more text than the window so that a
            // combining mark right after the window keeps its base; one character longer than the window is
            // taken whole.
            size_t reach = std::min(text.size(), maxBytes + 64);
            while (reach < text.size() && (static_cast<unsigned char>(text[reach]) & 0xC0) == 0x80) ++reach;
            // Before this, reach was moved forward past UTF-8 continuation bytes, so the substring
            // ends on a scalar start.
            const auto boundaries = platform::text::graphemeBoundaries(text.substr(0, reach));
            // When reach stops short of the text's end, the final cluster in the substring may
            // continue beyond it. Its end boundary is therefore not trusted, and `last` is the one
            // before it.
            const size_t last = reach == text.size() ? reach : boundaries.size() >= 2 ? boundaries[boundaries.size() - 2] : 0;
            for (const size_t b : boundaries)
                if (b > 0 && b <= maxBytes && b <= last) cut = b;
            // Both choices are positive (reach is at least maxBytes), so each pass of the loop
            // shortens the text.
            if (cut == 0) cut = boundaries.size() >= 2 && boundaries[1] <= last && boundaries[1] > 0 ? boundaries[1] : reach;
        }
        pieces.push_back(text.substr(0, cut));
        // The remaining text is a view into the caller's text. Its length drops by cut each time,
        // which ends the loop once it fits in maxBytes.
        text.remove_prefix(cut);
    }
    if (!text.empty()) pieces.push_back(text);
    return pieces;
}

}  // namespace sonavex::ttstext
