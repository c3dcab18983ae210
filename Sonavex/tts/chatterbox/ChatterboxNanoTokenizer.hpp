#pragma once
// The byte-level BPE tokenizer of Chatterbox Nano: "vocab.json", "merges.txt" and "added_tokens.json", the GPT-2
// pre-split pattern, added tokens split out first (longest first, at every character). Immutable; safe to share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonavex/foundation/ByteLevelBpe.hpp"

namespace sonavex {

class ChatterboxNanoTokenizer {
public:
    struct AddedToken {
        std::string content;
        std::int64_t id = 0;
    };

    ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                            const std::filesystem::path& addedTokensURL);
    // The same from the files' contents (the names are used in error texts).
    static ChatterboxNanoTokenizer fromContents(std::string_view vocabJson, std::string_view merges,
                                                std::string_view addedTokensJson,
                                                std::string_view vocabName = "vocab.json",
                                                std::string_view addedTokensName = "added_tokens.json");

    // Ids of the text; symbols missing from the vocabulary are skipped. Never fails. With `stopAfter`, encoding
    // stops once more than that many ids are found (a text past the caller's budget is refused without encoding
    // the rest).
    std::vector<std::int64_t> encode(std::string_view text, std::optional<size_t> stopAfter = std::nullopt) const;
    // Every vocabulary id, then every added-token id, must lie in 0 ..< embeddingRows (malformedAsset).
    void validate(std::int64_t embeddingRows) const;
    static std::string puncNorm(std::string_view text);

    const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }
    const ByteLevelBpe& bpe() const { return bpe_; }

private:
    static ChatterboxNanoTokenizer load(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                                        const std::filesystem::path& addedTokensURL);
    ChatterboxNanoTokenizer(std::unordered_map<std::string, std::int64_t> vocab, ByteLevelBpe::Ranks ranks,
                            std::vector<AddedToken> added);

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::vector<AddedToken> addedTokens_;
    std::vector<std::vector<std::string>> addedCharacters_;
    ByteLevelBpe bpe_;
};

}  // namespace sonavex
