#pragma once
// The byte-level BPE tokenizer of NeuTTS, read from "tokenizer.json": vocabulary, merge list, added tokens and the
// pre-tokenizer's split pattern (or the default one). Special tokens are never produced by encode(); the prompt
// looks them up by name. Immutable; safe to share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/ByteLevelBpe.hpp"

namespace sonavex {

class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public Error {
    public:
        enum class Kind { malformedTokenizerJson };
        // "Malformed tokenizer.json: " + detail.
        static TokenizerError malformedTokenizerJson(std::string detail);
        Kind kind() const { return Kind::malformedTokenizerJson; }
        const std::string& detail() const { return detail_; }

    private:
        explicit TokenizerError(std::string detail);
        std::string detail_;
    };

    static constexpr std::string_view defaultPattern =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
        "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);
    static NeuTtsBpeTokenizer fromJson(std::string_view text);

    // Ids of the pieces the split pattern matches; pieces missing from the vocabulary are dropped. With
    // `stopAfter`, encoding stops once more than that many ids are found. The split pattern comes from the file, so
    // its searches run with a time limit: a pattern that backtracks or scans without bound on the text is reported as
    // malformedTokenizerJson. A text with a blank run too long for any search to be given stack for (tens of
    // millions of characters) is refused as the text's fault (platform::text::RegexTextLimitError).
    std::vector<std::int64_t> encode(std::string_view text, std::optional<size_t> stopAfter = std::nullopt) const;
    // A special token's id: the added tokens first, then the vocabulary.
    std::optional<std::int64_t> special(const std::string& token) const;

    const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
    const std::unordered_map<std::string, std::int64_t>& addedTokens() const { return addedTokens_; }
    const std::string& splitPattern() const { return pattern_; }

private:
    struct Parsed;
    explicit NeuTtsBpeTokenizer(Parsed parsed);
    static Parsed parse(std::string_view text);

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::unordered_map<std::string, std::int64_t> addedTokens_;
    std::string pattern_;
    ByteLevelBpe bpe_;
};

}  // namespace sonavex
