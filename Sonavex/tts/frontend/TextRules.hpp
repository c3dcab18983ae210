#pragma once
// Text checks shared by the synthesis front ends (English, Mandarin, Japanese). A "character" is an extended
// grapheme cluster.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/text/Unicode.hpp"

namespace sonavex::ttstext {

// Decimal parse of a whole text: an optional "+" or "-", then one or more ASCII digits and nothing else, into a
// 64-bit signed integer; overflow fails.
std::optional<int64_t> parseInteger(std::string_view text);

// A character whose first code point has a Unicode numeric type (ASCII and other decimal digits, numerals such as
// Roman or circled numbers, vulgar fractions).
bool isNumberCharacter(std::string_view character);
bool containsNumberCharacter(std::string_view text);

// Removes general-category Zs characters and U+0009 from both ends (line breaks stay).
std::string trimmed(std::string_view text);

using platform::text::splitDroppingEmpty;

// Replaces every occurrence of `from` with `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// The pieces of a long text, each at most `maxBytes` long, for front ends that work on a bounded piece at a time:
// cut after the last sentence end in reach, else after the last clause mark, else after the last blank, else at the
// last character boundary. A text within the limit is one piece.
std::vector<std::string_view> splitLongText(std::string_view text, size_t maxBytes);

}  // namespace sonavex::ttstext
