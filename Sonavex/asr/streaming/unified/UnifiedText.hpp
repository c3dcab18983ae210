#pragma once
// Text helpers shared by the unified recognizers.
#include <string>
#include <vector>

#include "Sonavex/asr/ASRResult.hpp"

namespace sonavex {

// The piece with every word-boundary mark U+2581 replaced by a space.
std::string unifiedPieceText(const std::string& piece);
// Appends a timing, first pulling the previous timing's end back to the new start (never before its own start).
void appendClampedTiming(std::vector<TokenTiming>& timings, TokenTiming timing);

}  // namespace sonavex
