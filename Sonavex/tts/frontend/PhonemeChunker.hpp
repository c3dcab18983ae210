#pragma once
// Cuts a long phoneme string into chunks short enough for an acoustic model, preferring to cut after a blank or a
// boundary punctuation mark. Lengths count characters (extended grapheme clusters).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavex::PhonemeChunker {

// , . ; : ! ? … —
const std::set<std::string, std::less<>>& defaultBoundaryPunctuation();

// Every chunk has at most `maxLength` characters, is trimmed of white space and line breaks, and is never empty.
// Throws std::invalid_argument when `maxLength` is below 1.
std::vector<std::string> chunk(std::string_view text, int64_t maxLength,
                               const std::set<std::string, std::less<>>& boundaryPunctuation);

}  // namespace sonavex::PhonemeChunker
