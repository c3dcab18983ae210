#pragma once
// The Supertonic-3 text front end: each text is normalised (NFKD, symbols removed or replaced, spacing, a final
// period), wrapped in its language tag, and every Unicode scalar is mapped to a model id through the character table
// ("unicode_indexer.json": entry v is the id of scalar v). Ids and mask rows are 128 long.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavex {

struct Supertonic3UnicodeProcessor {
    std::vector<int64_t> indexer;

    struct Encoded {
        std::vector<std::vector<int64_t>> ids;                 // one row of 128 per text
        std::vector<std::vector<std::vector<float>>> mask;     // one [1 × 128] per text
    };

    // Throws Supertonic3Error::unsupportedLanguage for a code outside the 32 (exact, case-sensitive), and
    // invalidTensorShape (stage "tensor") when the two lists differ in length.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    static std::string preprocess(std::string_view text, std::string_view lang);
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<int64_t>& lengths, int64_t maxLen);
};

}  // namespace sonavex
