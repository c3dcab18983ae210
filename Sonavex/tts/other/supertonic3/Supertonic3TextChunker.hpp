#pragma once
// Splits text for the Supertonic-3 engine into chunks of at most maxLen user-perceived characters: paragraphs, then
// sentences (not ending at a known abbreviation), then comma parts, then words. A single word longer than maxLen is
// a chunk of its own, uncut. Never fails.
#include <string>
#include <string_view>
#include <vector>

namespace sonavex::Supertonic3TextChunker {

std::vector<std::string> chunk(std::string_view text, size_t maxLen);

}  // namespace sonavex::Supertonic3TextChunker
