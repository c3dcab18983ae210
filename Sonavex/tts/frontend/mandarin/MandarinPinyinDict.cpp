#include "Sonavex/tts/frontend/mandarin/MandarinPinyinDict.hpp"

#include <functional>
#include <set>

#include <algorithm>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex {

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
    int64_t longest = 1;
    std::set<int64_t, std::greater<>> counts;
    for (const auto& [word, readings] : phrases_) {
        const auto count = static_cast<int64_t>(platform::text::characterCount(word));
        longest = std::max(longest, count);
        if (count >= 2) counts.insert(count);
    }
    maxPhraseCharCount_ = longest;
    phraseCharCounts_.assign(counts.begin(), counts.end());
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    Singles singles = parseSingles(platform::fs::readFile(singlesURL));
    Phrases phrases = parsePhrases(platform::fs::readFile(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace sonavex
