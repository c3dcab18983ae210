#pragma once
// Byte-pair-encoding tokenizer over a model folder's "tokenizer.json": turns words and phrases into the token ids of
// a speech model's sub-word vocabulary. Built only by load(); immutable afterwards, so safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class BpeTokenizer {
public:
    class Error : public sonavex::Error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

        static Error fileNotFound(const std::filesystem::path& file);
        static Error invalidJSON(std::string detail);
        static Error missingField(std::string field);
        static Error unsupportedTokenizerType(std::string type);

        Kind kind() const { return kind_; }
        // The path, detail, field name or type the description names.
        const std::string& payload() const { return payload_; }

    private:
        Error(Kind kind, std::string payload);
        Kind kind_;
        std::string payload_;
    };

    // Reads `directory`/"tokenizer.json". Throws BpeTokenizer::Error for a missing file or a file of the wrong
    // shape, and the platform's error when the file cannot be read or is not JSON.
    static BpeTokenizer load(const std::filesystem::path& directory);

    // Lower-cases and NFKC-normalises the text, marks blanks as word boundaries (and puts one in front when
    // `prependWordBoundary` is set), splits it into characters and applies the merge rules, lowest rank first.
    // `addSpecialTokens` is accepted for callers' symmetry and has no effect. Never fails: a piece without an id
    // becomes the unknown piece's id, or 0.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens, bool prependWordBoundary) const;

private:
    BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, int> addedTokens);

    int idFor(const std::string& symbol) const;

    std::unordered_map<std::string, int> vocab_;
    std::unordered_map<std::string, int> addedTokens_;
    // The merge rules as "first second" → rank (file position) of the first rule with that pair. A rule's first
    // part never holds a blank, so the key is unambiguous.
    std::unordered_map<std::string, std::int64_t> mergeRanks_;  // ByteLevelBpe::Ranks
};

}  // namespace sonavex
