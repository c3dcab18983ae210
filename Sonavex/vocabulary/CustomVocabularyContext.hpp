#pragma once
// A caller's custom vocabulary: terms with optional weights, aliases, token ids and similarity floors, plus the
// vocabulary's thresholds. Read from a JSON document or a plain word list; every term and alias is sanitised on load.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonavex/vocabulary/CtcModels.hpp"

namespace sonavex {

class CustomVocabularyTerm {
public:
    // A present minSimilarity is clamped to [0, 1] (NaN gives 0); textLowercased is the full Unicode lower case.
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int64_t>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int64_t>> ctcTokenIds = std::nullopt,
                                  std::optional<float> minSimilarity = std::nullopt);

    const std::string& text() const { return text_; }
    const std::optional<float>& weight() const { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    const std::optional<std::vector<int64_t>>& tokenIds() const { return tokenIds_; }
    const std::optional<std::vector<int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
    const std::optional<float>& minSimilarity() const { return minSimilarity_; }
    const std::string& textLowercased() const { return textLowercased_; }

    bool operator==(const CustomVocabularyTerm&) const = default;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<int64_t>> tokenIds_;
    std::optional<std::vector<int64_t>> ctcTokenIds_;
    std::optional<float> minSimilarity_;
    std::string textLowercased_;
};

// The JSON document as decoded, before defaults and sanitisation.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int64_t> minTermLength;

    // Throws platform::json::DecodingError (or the parser's error) for a document of the wrong shape.
    static CustomVocabularyConfig decode(std::string_view jsonText);
    // Keys in field order; absent optional fields are left out. Throws std::invalid_argument for a non-finite number.
    std::string encode() const;
};

class CustomVocabularyContext {
public:
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -12.0f;
    float minSimilarity = 0.52f;
    float minCombinedConfidence = 0.54f;
    int64_t minTermLength = 3;

    explicit CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha = 0.5f,
                                     float minCtcScore = -12.0f, float minSimilarity = 0.52f,
                                     float minCombinedConfidence = 0.54f, int64_t minTermLength = 3);

    // A JSON vocabulary. Read and decoding errors are thrown unchanged.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // A word list: one term per line, "term: alias, alias", "#" comments. Not UTF-8: platform::Error.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // JSON when the first byte after blanks, tabs and line breaks is "{", else a word list.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);

    struct WithCtcModels;
    // Downloads and loads the CTC models, loads the file and replaces every term's token ids with the CTC
    // tokenizer's encoding (terms that encode to nothing are dropped).
    static WithCtcModels loadWithCtcTokens(const std::string& path,
                                           CtcModelVariant ctcVariant = CtcModelVariant::ctc110m);

    // The sanitised text and its warnings (control characters, diacritics, numbers, unusual characters).
    static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(std::string_view text);
};

struct CustomVocabularyContext::WithCtcModels {
    CustomVocabularyContext vocab;
    CtcModels models;
};

}  // namespace sonavex
