/*
 * String steps that the tokenizers share, each a function of its inputs over UTF-8 text: in-place
 * literal replacement, first-letter capitalisation with white-space collapse, extraction of the
 * last cluster, and matching of pre-split added tokens at a position in a character list.
 * Characters are grapheme clusters from the platform Unicode layer throughout.
 */
#include "Sonavex/tts/frontend/TokenizerText.hpp"

#include <algorithm>

#include "Platform/text/Unicode.hpp"

namespace sonavex::TokenizerText {

namespace text = platform::text;

namespace {
bool isAscii(const std::string& s) {
    // Checks bytes: any byte of 0x80 or above belongs to a multi-byte UTF-8 sequence.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // An empty pattern would match everywhere, so it leaves s as it is.
    if (from.empty()) return;
    std::string out;
    size_t at = 0;
    while (true) {
        const size_t hit = s.find(from, at);
        if (hit == std::string::npos) break;
        out.append(s, at, hit - at);
        out.append(to);
        at = hit + from.size();
    }
    // No match was found, so s keeps its contents and is not rebuilt.
    if (at == 0) return;
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

std::string capitalizeAndCollapse(std::string_view input) {
    std::vector<std::string> characters = text::graphemes(input);
    if (!characters.empty()) {
        const std::string& first = characters.front();
        const std::string upper = text::uppercased(first);
        // Only a character that is already in lower case and has a distinct upper-case form
        // changes. Digits, punctuation and capitals each fail one of the two tests.
        if (text::lowercased(first) == first && upper != first) characters.front() = upper;
    }
    std::string s;
    std::string piece;
    const auto flush = [&] {
        if (piece.empty()) return;
        if (!s.empty()) s += ' ';
        s += piece;
        piece.clear();
    };
    for (const auto& c : characters) {
        const auto scalars = text::scalars(c);
        // A cluster whose first scalar is white space closes the current piece. Runs of blanks
        // therefore collapse, and leading and trailing ones vanish: "  hello \n world " becomes
        // "Hello world".
        if (!scalars.empty() && text::isWhitespace(scalars.front())) {
            flush();
        } else {
            piece += c;
        }
    }
    flush();
    return s;
}

std::string lastCharacter(std::string_view s) {
    if (s.empty()) return {};
    // A cluster is short: look at the tail only.
    const size_t from = s.size() > 64 ? s.size() - 64 : 0;
    size_t start = from;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // start was moved back off UTF-8 continuation bytes, so the tail handed to the cluster
    // splitter begins on a scalar.
    const auto clusters = text::graphemes(s.substr(start));
    return clusters.empty() ? std::string() : clusters.back();
}

std::optional<size_t> matchAddedToken(const std::vector<std::vector<std::string>>& tokens,
                                      const std::vector<std::string>& characters, size_t at) {
    for (size_t t = 0; t < tokens.size(); ++t) {
        const auto& token = tokens[t];
        // Skips empty tokens, which would match anywhere, and tokens that would run past the end.
        // `at` must not exceed characters.size(), or the subtraction wraps.
        if (token.empty() || characters.size() - at < token.size()) continue;
        bool equal = true;
        for (size_t k = 0; k < token.size() && equal; ++k) {
            const std::string& a = characters[at + k];
            // Only characters outside ASCII can be canonically equivalent without being equal.
            equal = a == token[k] || (!(isAscii(a) && isAscii(token[k])) && text::canonicallyEquivalent(a, token[k]));
        }
        // The first matching token in list order wins, not the longest, so the order of `tokens`
        // settles overlaps.
        if (equal) return t;
    }
    return std::nullopt;
}

}  // namespace sonavex::TokenizerText
