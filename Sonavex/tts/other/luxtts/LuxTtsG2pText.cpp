// The text pass: normalise, cut into raw tokens, gather compounds, read punctuation, phonemize clause by clause.
#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsEnglishNormalizer.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"

namespace sonavex::luxtts {

namespace {

bool isAsciiLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool isDecimal(char32_t c) { return platform::text::numericType(c) == platform::text::NumericType::decimal; }
bool isLetterLike(char32_t c) { return platform::text::isLetter(c) || platform::text::isMark(c); }

char32_t firstScalar(const std::string& s) {
    const auto cs = platform::text::scalars(s);
    return cs.empty() ? U'\0' : cs.front();
}

// A grouped token holds either an item or punctuation text. start and end are scalar indices into
// the normalized text, used to test whether marks touch their neighbours.
struct Entry {
    std::optional<LuxTtsG2p::Item> item;
    std::string punct;
    size_t start = 0, end = 0;
};

// Spoken forms used when "." or "!" sits glued between two tokens.
constexpr std::string_view kDot = "dˈɑːt";
constexpr std::string_view kBang = "ˈɛkskləmˌeɪʃən";

}  // namespace

// Positions are scalar indices. Whitespace separates tokens, ASCII letter runs keep inner
// apostrophes, and decimal digits group. Any other scalar, a non-ASCII letter included, is its own
// token. "Don't stop-2" gives "Don't" [0,5), "stop" [6,10), "-" [10,11) and "2" [11,12).
std::vector<LuxTtsG2p::RawToken> LuxTtsG2p::rawTokens(std::string_view text) {
    const auto cs = platform::text::scalars(text);
    std::vector<RawToken> out;
    const auto make = [&](size_t a, size_t b) {
        out.push_back({platform::text::fromScalars(std::vector<char32_t>(cs.begin() + static_cast<std::ptrdiff_t>(a),
                                                                         cs.begin() + static_cast<std::ptrdiff_t>(b))),
                       a, b});
    };
    size_t i = 0;
    while (i < cs.size()) {
        const char32_t c = cs[i];
        if (platform::text::isWhitespace(c) || platform::text::isNewline(c)) {
            ++i;
        } else if (isAsciiLetter(c)) {
            size_t j = i + 1;
            while (j < cs.size() && (isAsciiLetter(cs[j]) || cs[j] == U'\'')) ++j;
            make(i, j);
            i = j;
        } else if (isDecimal(c)) {
            size_t j = i + 1;
            while (j < cs.size() && isDecimal(cs[j])) ++j;
            make(i, j);
            i = j;
        } else {
            make(i, i + 1);
            ++i;
        }
    }
    return out;
}

std::string LuxTtsG2p::phonemize(std::string_view text) const {
    // Ill-formed UTF-8 reads as U+FFFD, so every later pass sees well-formed text.
    const std::string clean = platform::text::isValidUtf8(text) ? std::string(text)
                                                                 : platform::text::fromScalars(platform::text::scalars(text));
    // Normalization runs on the repaired text; grouping and the clause pass follow.
    return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(clean));
}

std::string LuxTtsG2p::phonemizeNormalized(std::string_view normalized) const {
    const auto tokens = rawTokens(normalized);

    // Grouping: hyphenated compounds, items, punctuation.
    std::vector<Entry> entries;
    // Letter-like tokens joined by "-" with no gap on either side form one Hyph item: "well-to-do"
    // gives {"well","to","do"}. "3-4" and "well - done" stay apart, because digits are not
    // letter-like and gaps break adjacency.
    for (size_t a = 0; a < tokens.size();) {
        const RawToken& t = tokens[a];
        const char32_t first = firstScalar(t.text);
        if (isLetterLike(first) && a + 2 < tokens.size() && tokens[a + 1].text == "-" &&
            tokens[a + 1].start == t.end && isLetterLike(firstScalar(tokens[a + 2].text)) &&
            tokens[a + 2].start == tokens[a + 1].end) {
            std::vector<std::string> parts{t.text, tokens[a + 2].text};
            size_t last = a + 2;
            while (last + 2 < tokens.size() && tokens[last + 1].text == "-" && tokens[last + 1].start == tokens[last].end &&
                   isLetterLike(firstScalar(tokens[last + 2].text)) && tokens[last + 2].start == tokens[last + 1].end) {
                parts.push_back(tokens[last + 2].text);
                last += 2;
            }
            entries.push_back({Item{Hyph{std::move(parts)}}, {}, t.start, tokens[last].end});
            a = last + 1;
            continue;
        }
        // Tokens starting with a letter, mark or decimal digit become Word items; all others
        // become punctuation entries.
        if (isLetterLike(first) || isDecimal(first)) entries.push_back({Item{Word{t.text}}, {}, t.start, t.end});
        else entries.push_back({std::nullopt, t.text, t.start, t.end});
        ++a;
    }

    std::vector<Item> clause;
    std::vector<bool> breakBefore;
    bool pendingBreak = false;
    std::vector<std::string> pieces;
    bool spoken = false;
    // Sends the clause and its break flags to phonemizeClause and joins the non-empty results with
    // single spaces. spoken is set once anything is produced, and the clause state is cleared even
    // when empty.
    const auto flush = [&] {
        if (!clause.empty()) {
            std::string joined;
            for (auto& s : phonemizeClause(clause, true, breakBefore)) {
                if (s.empty()) continue;
                if (!joined.empty()) joined += ' ';
                joined += s;
            }
            if (!joined.empty()) {
                pieces.push_back(std::move(joined));
                spoken = true;
            }
        }
        clause.clear();
        breakBefore.clear();
    };

    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.item) {
            clause.push_back(*e.item);
            // breakBefore stays parallel to clause, one flag per item, and the pending break is
            // consumed by this item.
            breakBefore.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string p = e.punct;
        // Em and en dashes act as semicolons.
        if (p == "\u2014" || p == "\u2013") p = ";";
        // Glued means touching both neighbours with no space, as in "example.com" or "1,000"; the
        // first and last entries are never glued.
        const bool glued = i > 0 && e.start == entries[i - 1].end && i + 1 < entries.size() &&
                           e.end == entries[i + 1].start;
        const bool clausePunct = p.size() == 1 && std::string_view(",.!?;:").find(p[0]) != std::string_view::npos;
        if (clausePunct || p == "\u2026") {
            if (glued && p == ".") {
                clause.push_back(Literal{std::string(kDot)});
                breakBefore.push_back(false);
            } else if (glued && p == "!") {
                clause.push_back(Literal{std::string(kBang)});
                breakBefore.push_back(false);
            } else if (glued && p == ",") {
            } else if (glued && p == "?") {
                flush();
                pendingBreak = false;
            } else {
                flush();
                // A mark follows speech only: text of marks alone says nothing.
                if (p != "\u2026" && spoken) {
                    pieces.push_back(p);
                    // Only ",", ";" and ":" add a following blank; other marks are followed
                    // directly by the next piece.
                    if (p == "," || p == ";" || p == ":") pieces.push_back(" ");
                }
                pendingBreak = false;
            }
        } else if (p == "\"" || p == "'" || p == "(" || p == ")" || p == "[" || p == "]" || p == "\u00AB" ||
                   p == "\u00BB") {
            if (!clause.empty()) pendingBreak = true;
        }
    }
    // Speaks the last clause when no mark closes it.
    flush();

    std::string out;
    for (const auto& piece : pieces)
        for (char ch : piece)
            if (ch != ' ' || out.empty() || out.back() != ' ') out += ch;  // no double blanks
    // Trims the blanks left at either end; output made only of blanks becomes empty.
    const size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

}  // namespace sonavex::luxtts
