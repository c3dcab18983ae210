#pragma once
// The byte-level BPE core shared by the Chatterbox Nano and NeuTTS tokenizers: text is pre-split by a pattern, each
// piece's UTF-8 bytes become the printable characters of the published 256-entry byte table, and adjacent symbols
// are merged, lowest rank first (the leftmost of equal ranks), one pair per pass. Immutable; safe to share.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // and lines starting with "#" skipped, the rest ranked 0, 1, ... in order; a repeated line keeps its later rank.
    static Ranks parseMerges(std::string_view text);

    // Throws the regular-expression error when the pattern does not compile.
    ByteLevelBpe(Ranks mergeRanks, std::string_view splitPattern);

    // The merged symbols of every piece of the text, in order.
    std::vector<std::string> symbols(std::string_view text) const;
    // One piece's symbols merged.
    std::vector<std::string> merge(std::vector<std::string> symbols) const;

    const Ranks& mergeRanks() const { return ranks_; }

private:
    Ranks ranks_;
    platform::text::Regex split_;
};

}  // namespace sonavex
