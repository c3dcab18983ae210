#pragma once
// Text constants shared by the tokenizers and the recognizers' word handling.
#include <string_view>

namespace sonavex::TextConstants {

// The word-start mark of sub-word vocabularies: U+2581 LOWER ONE EIGHTH BLOCK stands for a blank inside pieces.
inline constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";
inline constexpr char32_t sentencePieceWordBoundaryScalar = U'\u2581';

}  // namespace sonavex::TextConstants
