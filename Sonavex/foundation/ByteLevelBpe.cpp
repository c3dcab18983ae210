/*
 * Performs byte-level pair merging. Text is split by a regular expression, each piece's bytes
 * become one-character strings from byteChars(), and mergeByRank repeatedly joins the neighbouring
 * pair whose "left right" key has the lowest rank until no listed pair remains. Ranks come from
 * merge lines in a text (parseMerges) or from a JSON list (parseMergesJson); mergeRule reads one
 * JSON entry and is also used by BpeTokenizer. mergeByRank is static and works on any rank map.
 */
#include "Sonavex/foundation/ByteLevelBpe.hpp"

#include <limits>
#include <optional>
#include <queue>

#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex {

const std::array<std::string, 256>& ByteLevelBpe::byteChars() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            // Printable bytes keep their own code point; each other byte takes the next code point
            // from 0x100 in byte order, so all 256 bytes map to distinct characters.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            t[static_cast<size_t>(b)] = platform::text::fromScalar(printable ? static_cast<char32_t>(b) : next++);
        }
        return t;
    }();
    return table;
}

ByteLevelBpe::Ranks ByteLevelBpe::parseMerges(std::string_view text) {
    Ranks ranks;
    std::int64_t rank = 0;
    size_t start = 0;
    // The loop runs once more after the last newline, so a final unterminated line is kept. Empty
    // lines and lines starting with # take no rank.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The whole line, minus a trailing \r, is the key, so it must already have the "left
        // right" form; a repeated line keeps its first rank.
        if (!line.empty() && line.front() != '#') ranks.try_emplace(std::string(line), rank++);
        start = end + 1;
    }
    return ranks;
}

std::optional<std::pair<std::string, std::string>> ByteLevelBpe::mergeRule(const nlohmann::json& entry,
                                                                            bool skipLeadingBlanks) {
    if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string())
        return std::pair(entry[0].get<std::string>(), entry[1].get<std::string>());
    if (!entry.is_string()) return std::nullopt;
    const std::string& line = entry.get_ref<const std::string&>();
    const size_t start = skipLeadingBlanks ? line.find_first_not_of(' ') : 0;
    if (start == std::string::npos) return std::nullopt;
    const size_t blank = line.find(' ', start);
    // A rule needs a non-empty left part before the first blank and something after that blank: "a
    // bc d" gives (a, bc d).
    if (blank == std::string::npos || blank == start || blank + 1 == line.size()) return std::nullopt;
    return std::pair(line.substr(start, blank - start), line.substr(blank + 1));
}

ByteLevelBpe::Ranks ByteLevelBpe::parseMergesJson(const nlohmann::json& merges) {
    Ranks ranks;
    if (!merges.is_array()) return ranks;
    std::int64_t rank = 0;
    for (const auto& m : merges) {
        // Every entry, usable or not, advances the rank, so ranks equal list positions; a repeated
        // pair keeps its first rank.
        if (auto rule = mergeRule(m, false)) ranks.try_emplace(rule->first + " " + rule->second, rank);
        ++rank;
    }
    return ranks;
}

ByteLevelBpe::ByteLevelBpe(Ranks mergeRanks, std::string_view splitPattern, platform::text::RegexLimits limits)
    : ranks_(std::move(mergeRanks)),
      split_(limits.timeLimit > 0 || limits.stackLimit > 0 ? platform::text::Regex(splitPattern, limits)
                                                           : platform::text::Regex(splitPattern)) {}

std::vector<std::string> ByteLevelBpe::mergeByRank(std::vector<std::string> symbols, const Ranks& ranks) {
    const size_t n = symbols.size();
    if (n < 2) return symbols;
    constexpr size_t none = static_cast<size_t>(-1);
    // previous and next form a linked list over the original indices, so a merge unlinks the right
    // symbol instead of shifting the vector.
    std::vector<size_t> previous(n), next(n);
    for (size_t i = 0; i < n; ++i) {
        previous[i] = i == 0 ? none : i - 1;
        next[i] = i + 1 == n ? none : i + 1;
    }
    // A symbol's version changes whenever it grows, which makes every queued pair that holds it stale.
    std::vector<std::uint32_t> version(n, 0);
    std::vector<bool> alive(n, true);
    struct Candidate {
        std::int64_t rank;
        size_t left;
        size_t right;
        std::uint32_t leftVersion;
        std::uint32_t rightVersion;
    };
    // Nodes keep the index of their first symbol, so the smallest left index is the leftmost pair.
    const auto later = [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    };
    std::priority_queue<Candidate, std::vector<Candidate>, decltype(later)> queue(later);
    std::string key;
    const auto consider = [&](size_t left, size_t right) {
        key.assign(symbols[left]).append(" ").append(symbols[right]);
        if (const auto it = ranks.find(key); it != ranks.end())
            queue.push({it->second, left, right, version[left], version[right]});
    };
    for (size_t i = 0; i + 1 < n; ++i) consider(i, i + 1);
    while (!queue.empty()) {
        const Candidate c = queue.top();
        queue.pop();
        // Stale candidates are skipped when popped, not removed when they go stale. With "a b"=0
        // and "b c"=1 on a, b, c, popping (a, b) kills b, so (b, c) is skipped and the result is
        // ab, c.
        if (!alive[c.left] || !alive[c.right] || next[c.left] != c.right || version[c.left] != c.leftVersion ||
            version[c.right] != c.rightVersion)
            continue;
        symbols[c.left] += symbols[c.right];
        symbols[c.right].clear();
        alive[c.right] = false;
        ++version[c.left];
        next[c.left] = next[c.right];
        if (next[c.left] != none) previous[next[c.left]] = c.left;
        // Only the merged symbol's two new neighbour pairs can be new candidates; every other pair
        // is unchanged.
        if (previous[c.left] != none) consider(previous[c.left], c.left);
        if (next[c.left] != none) consider(c.left, next[c.left]);
    }
    std::vector<std::string> out;
    // Index 0 is never the right side of a merge, so it stays alive and heads the list.
    for (size_t i = 0; i != none; i = next[i]) out.push_back(std::move(symbols[i]));
    return out;
}

std::vector<std::string> ByteLevelBpe::merge(std::vector<std::string> symbols) const {
    return mergeByRank(std::move(symbols), ranks_);
}

void ByteLevelBpe::symbols(std::string_view text, const std::function<bool(std::string&&)>& sink) const {
    std::string valid;
    // Invalid UTF-8 is rebuilt from its decoded scalars before splitting; valid text is used as it
    // is.
    if (!platform::text::isValidUtf8(text)) {
        valid = platform::text::fromScalars(platform::text::scalars(text));
        text = valid;
    }
    const auto& table = byteChars();
    // Pieces are split one at a time, so a sink that stops early leaves the rest of a long text unsearched.
    split_.forEachMatch(text, [&](platform::text::RegexMatch&& match) {
        const std::string_view piece = match.text(text);
        std::vector<std::string> bytes;
        bytes.reserve(piece.size());
        // Each byte of the match, not each character, becomes one starting symbol.
        for (unsigned char b : piece) bytes.push_back(table[b]);
        for (auto& s : merge(std::move(bytes)))
            if (!sink(std::move(s))) return false;
        return true;
    });
}

std::vector<std::string> ByteLevelBpe::symbols(std::string_view text) const {
    std::vector<std::string> out;
    symbols(text, [&](std::string&& s) {
        out.push_back(std::move(s));
        return true;
    });
    return out;
}

}  // namespace sonavex
