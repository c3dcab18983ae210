#pragma once
// The Mandarin pronunciation dictionary: phrase readings ("pinyin_phrases.bin") and single-character readings
// ("pinyin_single.bin"), both in tone-mark pinyin. An immutable value, usable from any thread once built.
//
// Phrase keys are matched byte for byte (see docs/ARCHITECTURE.md); `singles` is keyed by code point.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class MandarinPinyinDict {
public:
    class LoadError : public Error {
    public:
        enum class Kind { truncated };
        static LoadError truncated(std::string what);
        Kind kind() const { return Kind::truncated; }
        // What was being read ("singles pinyin payload", "phrases utf8", ...).
        const std::string& detail() const { return detail_; }

    private:
        explicit LoadError(std::string detail);
        std::string detail_;
    };

    using Phrases = std::map<std::string, std::vector<std::string>>;
    using Singles = std::map<uint32_t, std::vector<std::string>>;

    MandarinPinyinDict() = default;
    MandarinPinyinDict(Phrases phrases, Singles singles);

    static Singles parseSingles(std::string_view data);
    static Phrases parsePhrases(std::string_view data);
    // Reads and parses the singles file, then the phrases file; the first failure ends the load (file errors pass
    // through unchanged).
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);

    const Phrases& phrases() const { return phrases_; }
    const Singles& singles() const { return singles_; }
    int64_t maxPhraseCharCount() const { return maxPhraseCharCount_; }
    // The byte lengths, shortest first, of the phrases of two or more characters that `text` starts with. A walk
    // down a trie of the phrases' code points: its cost is bounded by the longest phrase prefix found, where trying
    // every phrase length at every position cost the sum of all the lengths.
    std::vector<size_t> phrasePrefixLengths(std::string_view text) const;

private:
    // One trie edge: from `parent`, the code point `scalar` leads to `child`; sorted by parent, then scalar.
    struct Edge {
        uint32_t parent = 0;
        uint32_t scalar = 0;
        uint32_t child = 0;
    };
    void buildTrie();

    Phrases phrases_;
    Singles singles_;
    int64_t maxPhraseCharCount_ = 1;
    std::vector<Edge> edges_;
    std::vector<bool> phraseEnds_;  // per trie node (0 is the root): a phrase of two or more characters ends here
};

}  // namespace sonavex
