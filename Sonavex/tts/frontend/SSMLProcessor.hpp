#pragma once
// The SSML subset the synthesis front ends accept: <phoneme> pins a word's pronunciation, <sub> speaks an alias,
// <say-as> reads numbers, dates, times and the like as words. Everything else (a speak element, break and prosody
// elements, comments, entities) stays in the text as written. Pure and thread-safe; never fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonavex {

struct TtsPhoneticOverride {
    int64_t wordIndex = 0;               // words in front of the tag's content in the returned text; 0 for the first
    std::vector<std::string> tokens;     // the ph value, trimmed and split at blanks
    std::vector<std::string> scalarTokens;  // the ph value as written, one text per code point, blanks included
    std::string raw;                     // the ph value exactly as written
    std::string word;                    // the tag's content, trimmed

    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending wordIndex

    bool operator==(const SSMLProcessingResult&) const = default;
};

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet, ph, content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias, content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    size_t begin = 0;  // byte range of the whole tag in the input, from its "<" to the end of its closing tag
    size_t end = 0;

    bool operator==(const SSMLParsedTag&) const = default;
};

namespace SSMLTagParser {
// The recognised tags, latest start first (stable).
std::vector<SSMLParsedTag> parse(std::string_view text);
}  // namespace SSMLTagParser

namespace SSMLProcessor {
SSMLProcessingResult process(std::string_view text);

// Words that have ended before byte position `position` of `text`: letters, numerals, the apostrophe-like marks and
// emoji make up words; any other character ends one.
int64_t countWordsBeforeIndex(std::string_view text, size_t position);
// Trimmed; split at U+0020 when it holds one, else a single element.
std::vector<std::string> tokenizePhonemes(std::string_view ph);
}  // namespace SSMLProcessor

}  // namespace sonavex
