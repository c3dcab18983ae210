#pragma once
// English text preparation for the LuxTTS phonemizer: plain punctuation, expanded abbreviations, and money,
// fractions, decimals, percentages, ordinals and digit runs written as words. Pure functions; nothing fails.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/text/Regex.hpp"

namespace sonavex::luxtts {

namespace LuxTtsEnglishNormalizer {

std::string normalize(std::string_view text);
std::string mapPunctuations(std::string_view text);
std::string expandAbbreviations(std::string_view text);
std::string normalizeNumbers(std::string_view text);

// Every match of `re` (found first, over the whole text) replaced by `transform` of its groups, last match first.
// Group 0 is the whole match; a group that took no part is the empty string.
std::string replace(const platform::text::Regex& re, std::string_view text,
                    const std::function<std::string(const std::vector<std::string>&)>& transform);

std::string cardinalWords(int64_t n);
std::string ordinalWords(std::string_view token);
std::string ordinalize(std::string_view words);
std::string expandNumber(int64_t n);
std::string expandDollars(std::string_view amount);
std::string expandFraction(int64_t numerator, int64_t denominator);

}  // namespace LuxTtsEnglishNormalizer

}  // namespace sonavex::luxtts
