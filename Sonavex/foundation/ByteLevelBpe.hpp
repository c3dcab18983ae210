#pragma once
// The toolkit's BPE merge rules and merge loop, and the byte-level BPE core of the Chatterbox, Chatterbox Nano and
// NeuTTS tokenizers: text is pre-split by a pattern, each piece's UTF-8 bytes become the printable characters of the
// published 256-entry byte table, and adjacent symbols are merged, lowest rank first (the leftmost of equal ranks),
// one pair at a time. Immutable; safe to share.
//
// Rule lists: the first rule for a pair decides its rank and a repeated rule never applies. A pair is learned once,
// at its first place, and the rules after it may build on its result; a later copy would push it behind them.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/text/Regex.hpp"

namespace sonavex {

class ByteLevelBpe {
public:
    using Ranks = std::unordered_map<std::string, std::int64_t>;

    // The pre-split pattern of the GPT-2 family of tokenizers.
    static constexpr std::string_view gpt2Pattern =
        "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

    // Byte b -> its one-character symbol (UTF-8): bytes 33-126, 161-172 and 174-255 stand for themselves; the other
    // 68, in increasing order, take U+0100, U+0101, ... (so the space is U+0120).
    static const std::array<std::string, 256>& byteChars();

    // Ranks of a merges file: lines split at line feeds (one trailing carriage return per line dropped), empty lines
    // and lines starting with "#" skipped, the rest ranked 0, 1, ... in order; a repeated line keeps its first rank.
    static Ranks parseMerges(std::string_view text);
    // One entry of a tokenizer.json "merges" list as (left, right): a "left right" string is split at its first
    // blank (after any leading blanks when `skipLeadingBlanks`: ("a", "b c") for "  a b c"), a ["left", "right"]
    // pair taken as it stands. Nothing for a string that does not give two non-empty parts, or for an entry of
    // another shape.
    static std::optional<std::pair<std::string, std::string>> mergeRule(const nlohmann::json& entry,
                                                                        bool skipLeadingBlanks);
    // Ranks of a byte-level tokenizer.json "merges" list, each entry read by mergeRule and ranked by position; a
    // string is read as written, so one with a leading blank gives no rule (its first piece would be empty); entries
    // that give no rule are skipped; a repeated rule keeps its first rank. Nothing for a non-array.
    static Ranks parseMergesJson(const nlohmann::json& merges);

    // Throws the regular-expression error when the pattern does not compile. A pattern read from a file is given
    // limits; a search that runs over them throws platform::text::RegexLimitError.
    ByteLevelBpe(Ranks mergeRanks, std::string_view splitPattern, platform::text::RegexLimits limits = {});

    // The merged symbols of every piece of the text, in order. Ill-formed UTF-8 is read as U+FFFD per maximal
    // subpart first, as everywhere else in the toolkit's text, so no stray byte reaches the byte table.
    std::vector<std::string> symbols(std::string_view text) const;
    // The same symbols handed to `sink` one by one, stopping as soon as it returns false (callers that refuse a
    // text past a token budget need not encode the rest of it).
    void symbols(std::string_view text, const std::function<bool(std::string&&)>& sink) const;
    // One piece's symbols merged.
    std::vector<std::string> merge(std::vector<std::string> symbols) const;

    // Merges adjacent symbols by rank ("left right" keys), lowest rank first, the leftmost of equal ranks, until no
    // adjacent pair has a rank. A queue of candidate pairs over a linked list of symbols: O(n log n) in the number
    // of symbols, where rescanning every pair after each merge was quadratic on a long word.
    static std::vector<std::string> mergeByRank(std::vector<std::string> symbols, const Ranks& ranks);

    const Ranks& mergeRanks() const { return ranks_; }

private:
    Ranks ranks_;
    platform::text::Regex split_;
};

}  // namespace sonavex
