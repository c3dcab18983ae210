#pragma once
// Unicode character properties and grapheme boundaries the text front ends need, over ICU (kept out of this header).
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::text {

// The Numeric_Type property.
enum class NumericType { none, decimal, digit, numeric };

bool isAlphabetic(char32_t c);  // Alphabetic
NumericType numericType(char32_t c);
// True for any numeric type other than none (ASCII and other decimal digits, numerals, vulgar fractions...).
bool hasNumericType(char32_t c);
bool isDecimalDigit(char32_t c);  // Numeric_Type=Decimal
// The Numeric_Value property, when the character has one (3 for "3", 0.5 for "½", 12 for "Ⅻ").
std::optional<double> numericValue(char32_t c);
bool isEmoji(char32_t c);              // Emoji (includes ASCII digits, '#', '*', '©')
bool isEmojiPresentation(char32_t c);  // Emoji_Presentation

// Byte offsets of the extended grapheme cluster boundaries of a UTF-8 text, from 0 to its size inclusive
// ({0} for an empty text).
std::vector<size_t> graphemeBoundaries(std::string_view text);
// The last extended grapheme cluster, as a view of `text` (empty for an empty text): the cluster graphemes(text) ends
// with, found from the end, so its cost does not grow with the text before it.
std::string_view lastGrapheme(std::string_view text);

}  // namespace platform::text
