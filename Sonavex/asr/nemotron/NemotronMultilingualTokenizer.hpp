#pragma once
// The multilingual vocabulary: ids to text without the language-tag tokens, the language of the first tag, and the
// tag id of a language code. Immutable; one instance may serve several engines and threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "Sonavex/foundation/Tokenizer.hpp"

namespace sonavex {

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;
    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

class NemotronMultilingualTokenizer {
public:
    // The vocabulary reader's errors pass through.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<int64_t> langTagTokenIds);

    NemotronMultilingualDecoded decode(std::span<const int64_t> ids) const;
    std::optional<std::string> rawToken(int64_t id) const { return base_.rawToken(id); }
    // The tag id whose piece is "<" + code + ">" (the code as given).
    std::optional<int64_t> langTagTokenId(const std::string& language) const;
    static std::string stripAngleBrackets(const std::string& text);

    const Tokenizer& base() const { return base_; }
    const std::set<int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<int64_t> langTagTokenIds_;
};

}  // namespace sonavex
