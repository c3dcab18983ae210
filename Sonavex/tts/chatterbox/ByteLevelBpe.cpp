/*
 * Implements the byte-level BPE. byteChars builds the byte-to-symbol table once, and parseMerges
 * turns a merges file into ranks. symbols splits text with the pattern, maps each piece's bytes
 * through the table and hands them to merge, which keeps joining the best-ranked adjacent pair.
 * The ranks and the compiled pattern are set at construction and only read afterwards.
 */
#include "Sonavex/tts/chatterbox/ByteLevelBpe.hpp"

#include <limits>
#include <optional>

#include "Platform/text/Unicode.hpp"

namespace sonavex {

const std::array<std::string, 256>& ByteLevelBpe::byteChars() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        // Non-printable bytes take code points from U+0100 upward in byte order. Byte 0 gets
        // U+0100, and the space, the 33rd such byte, gets U+0120.
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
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
    // Using <= lets a text without a final line feed still yield its last line. After a trailing
    // line feed, start equals the size, so one empty line is read and skipped before the loop
    // ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The counter advances only for kept lines, so comments and blank lines leave no gaps in
        // the ranks. Because this is an assignment, a repeated line overwrites its earlier rank.
        if (!line.empty() && line.front() != '#') ranks[std::string(line)] = rank++;
        start = end + 1;
    }
    return ranks;
}

ByteLevelBpe::ByteLevelBpe(Ranks mergeRanks, std::string_view splitPattern)
    : ranks_(std::move(mergeRanks)), split_(splitPattern) {}

std::vector<std::string> ByteLevelBpe::merge(std::vector<std::string> symbols) const {
    std::string key;
    // An empty or single-symbol piece is returned unchanged.
    while (symbols.size() >= 2) {
        std::optional<size_t> best;
        std::int64_t bestRank = std::numeric_limits<std::int64_t>::max();
        for (size_t k = 0; k + 1 < symbols.size(); ++k) {
            // The key takes the merges-file form of the two symbols joined by one space, and the
            // one buffer is reused for every pair.
            key.assign(symbols[k]).append(" ").append(symbols[k + 1]);
            const auto it = ranks_.find(key);
            // Strict < keeps the leftmost pair among equal ranks.
            if (it != ranks_.end() && it->second < bestRank) {
                bestRank = it->second;
                best = k;
            }
        }
        // Stops once no adjacent pair has a rank.
        if (!best) break;
        symbols[*best] += symbols[*best + 1];
        // Each pass makes one merge and then rescans everything. For example, "a","b","c" with "a
        // b" at rank 0 and "b c" at rank 1 becomes "ab","c", and then stops unless "ab c" is
        // ranked.
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(*best) + 1);
    }
    return symbols;
}

std::vector<std::string> ByteLevelBpe::symbols(std::string_view text) const {
    const auto& table = byteChars();
    std::vector<std::string> out;
    for (const auto& match : split_.matches(text)) {
        const std::string_view piece = match.text(text);
        std::vector<std::string> bytes;
        bytes.reserve(piece.size());
        // Each byte, including each byte of a multi-byte UTF-8 character, starts as its own
        // symbol, and merges never cross from one piece into the next.
        for (unsigned char b : piece) bytes.push_back(table[b]);
        for (auto& s : merge(std::move(bytes))) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace sonavex
