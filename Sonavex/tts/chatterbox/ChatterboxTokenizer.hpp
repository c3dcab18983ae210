#pragma once
// The grapheme tokenizer of the multilingual Chatterbox engine: a tokenizer JSON in the usual layout ("model.vocab",
// "model.merges", "added_tokens"), lower-cased NFKD text, a bracketed language tag, "[SPACE]" for every space, and
// byte-pair merges over single Unicode scalars. Immutable after construction; safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavex {

class ChatterboxTokenizer {
public:
    struct AddedToken {
        std::string content;
        std::int64_t id = 0;
    };

    // Reads and parses the file; read and JSON errors pass through, layout faults are malformedAsset.
    explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL);
    // The same from the file's text.
    static ChatterboxTokenizer fromJson(std::string_view text);

    // Every vocabulary id, added-token id and the [UNK] id must lie in 0 ..< embeddingRows (malformedAsset).
    void validate(std::int64_t embeddingRows) const;
    // The ids of the text after its language tag; the caller frames them with its start and stop ids.
    // With `stopAfter`, encoding stops once more than that many ids are found.
    std::vector<std::int64_t> encode(std::string_view text, std::string_view languageId,
                                     std::optional<size_t> stopAfter = std::nullopt) const;
    // The punctuation normaliser the engine runs before encode.
    static std::string puncNorm(std::string_view text);

    const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
    // Longest content first; equal lengths keep their file order.
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }
    std::int64_t unkId() const { return unkId_; }

private:
    ChatterboxTokenizer() = default;
    void parse(std::string_view text);
    void bpe(const std::string& word, std::vector<std::int64_t>& out) const;

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::vector<AddedToken> addedTokens_;
    // Each added token's characters, for matching character by character.
    std::vector<std::vector<std::string>> addedCharacters_;
    std::unordered_map<std::string, std::int64_t> mergeRank_;
    std::int64_t unkId_ = 1;
};

}  // namespace sonavex
