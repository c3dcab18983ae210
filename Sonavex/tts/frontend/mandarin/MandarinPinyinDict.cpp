/*
 * Parses the two binary reading tables and builds a code point trie over the phrase keys, so
 * callers can find every phrase at the start of a text in one walk. Both parsers bound every read
 * by the data size and check each text for valid UTF-8, throwing LoadError at the first bad
 * record. The constructor derives the longest phrase length and the trie from the phrase map, and
 * nothing changes after that.
 */
#include "Sonavex/tts/frontend/mandarin/MandarinPinyinDict.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex {

// Every failure is reported as truncation with error code 0; detail names the record being read.
MandarinPinyinDict::LoadError::LoadError(std::string detail)
    : Error("Mandarin G2P dict " + detail + " is truncated", "Sonavex.MandarinPinyinDict.LoadError", 0),
      detail_(std::move(detail)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string what) {
    return LoadError(std::move(what));
}

namespace {

// n readings of "1-byte length, then UTF-8" starting at `cursor`; every record is checked before it is read, with
// 64-bit offsets so that no length can wrap.
std::vector<std::string> readReadings(std::string_view data, uint64_t& cursor, unsigned n, const std::string& what) {
    std::vector<std::string> out;
    out.reserve(n);
    const uint64_t length = data.size();
    for (unsigned k = 0; k < n; ++k) {
        // A reading needs its length byte, then l bytes after it; a zero length gives an empty
        // reading, and n of 0 gives no readings.
        if (cursor >= length) throw MandarinPinyinDict::LoadError::truncated(what);
        const uint64_t l = static_cast<uint8_t>(data[cursor]);
        const uint64_t end = cursor + 1 + l;
        if (end > length) throw MandarinPinyinDict::LoadError::truncated(what + " payload");
        const std::string_view text = data.substr(cursor + 1, l);
        if (!platform::text::isValidUtf8(text)) throw MandarinPinyinDict::LoadError::truncated(what + " utf8");
        out.emplace_back(text);
        cursor = end;
    }
    return out;
}

}  // namespace

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view data) {
    Singles map;
    const uint64_t length = data.size();
    uint64_t p = 0;
    while (p < length) {
        // A singles record is a 4-byte little-endian code point, a 1-byte reading count, then the
        // readings: header bytes 0x41, 0, 0, 0, 2 give code point 0x41 with two readings, and a
        // repeated code point keeps the later ones.
        if (length < p + 5) throw LoadError::truncated("singles");
        const auto byte = [&](uint64_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
        const uint32_t codePoint = byte(p) | byte(p + 1) << 8 | byte(p + 2) << 16 | byte(p + 3) << 24;
        const unsigned n = byte(p + 4);
        uint64_t cursor = p + 5;
        map[codePoint] = readReadings(data, cursor, n, "singles pinyin");
        p = cursor;
    }
    return map;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view data) {
    Phrases map;
    const uint64_t length = data.size();
    uint64_t p = 0;
    while (p < length) {
        // A phrases record is a 2-byte little-endian key length k, k key bytes, a 1-byte reading
        // count at q, then the readings; 3 bytes is the least a record can hold.
        if (length < p + 3) throw LoadError::truncated("phrases");
        const uint64_t k = static_cast<uint8_t>(data[p]) | uint64_t(static_cast<uint8_t>(data[p + 1])) << 8;
        const uint64_t q = p + 2 + k;
        if (q + 1 > length) throw LoadError::truncated("phrases payload");
        const std::string_view word = data.substr(p + 2, k);
        if (!platform::text::isValidUtf8(word)) throw LoadError::truncated("phrases utf8");
        const unsigned n = static_cast<uint8_t>(data[q]);
        uint64_t cursor = q + 1;
        map[std::string(word)] = readReadings(data, cursor, n, "phrases pinyin");
        p = cursor;
    }
    return map;
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    // Starts at 1 so a dictionary without phrases still reports one character as the longest
    // lookup.
    int64_t longest = 1;
    for (const auto& [word, readings] : phrases_)
        longest = std::max(longest, static_cast<int64_t>(platform::text::characterCount(word)));
    maxPhraseCharCount_ = longest;
    buildTrie();
}

void MandarinPinyinDict::buildTrie() {
    // The keys come sorted by bytes, which for UTF-8 is code point order: each key shares its trie path with the
    // previous key for as long as their code points agree.
    phraseEnds_.assign(1, false);
    std::vector<char32_t> previous;
    std::vector<uint32_t> path{0};  // path[k]: the node after the first k code points of `previous`
    for (const auto& [word, readings] : phrases_) {
        const std::vector<char32_t> scalars = platform::text::scalars(word);
        size_t shared = 0;
        while (shared < scalars.size() && shared < previous.size() && scalars[shared] == previous[shared]) ++shared;
        // Drops the path nodes beyond the shared prefix, then adds one node and edge per remaining
        // code point: with keys ab, abc, ac in that order, ac shares one code point with abc and
        // adds a single edge below the node for a.
        path.resize(shared + 1);
        for (size_t k = shared; k < scalars.size(); ++k) {
            const auto child = static_cast<uint32_t>(phraseEnds_.size());
            phraseEnds_.push_back(false);
            edges_.push_back({path.back(), static_cast<uint32_t>(scalars[k]), child});
            path.push_back(child);
        }
        // Single-character keys get trie nodes but no end mark, so phrasePrefixLengths reports
        // only phrases of two or more characters.
        if (platform::text::characterCount(word) >= 2) phraseEnds_[path.back()] = true;
        previous = scalars;
    }
    // The lookup's lower_bound relies on this same parent-then-scalar order.
    std::sort(edges_.begin(), edges_.end(), [](const Edge& a, const Edge& b) {
        return a.parent != b.parent ? a.parent < b.parent : a.scalar < b.scalar;
    });
}

std::vector<size_t> MandarinPinyinDict::phrasePrefixLengths(std::string_view text) const {
    std::vector<size_t> lengths;
    if (edges_.empty()) return lengths;
    uint32_t node = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // The ICU macro indexes with int32_t, so the length is clamped to INT32_MAX.
    const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        // Advances i past one code point, decoding malformed bytes as U+FFFD, so matching goes by
        // code point while i stays a byte offset.
        U8_NEXT_OR_FFFD(bytes, i, n, c);
        const Edge probe{node, static_cast<uint32_t>(c), 0};
        const auto it = std::lower_bound(edges_.begin(), edges_.end(), probe, [](const Edge& a, const Edge& b) {
            return a.parent != b.parent ? a.parent < b.parent : a.scalar < b.scalar;
        });
        // The walk stops at the first code point without an edge, since no longer phrase can
        // follow.
        if (it == edges_.end() || it->parent != node || it->scalar != probe.scalar) break;
        node = it->child;
        // i is now the byte length consumed: with phrases ab and abc, the text abcd returns 2 then
        // 3.
        if (phraseEnds_[node]) lengths.push_back(static_cast<size_t>(i));
    }
    return lengths;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    Singles singles = parseSingles(platform::fs::readFile(singlesURL));
    Phrases phrases = parsePhrases(platform::fs::readFile(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace sonavex
