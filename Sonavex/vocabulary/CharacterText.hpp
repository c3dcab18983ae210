#pragma once
// Character-level helpers of the rescorer and the BK-tree: characters are extended grapheme clusters compared by
// canonical equivalence, as the foundation's edit distance compares them, with a fast path for plain ASCII text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavex::charactertext {

// Each character in its canonical (NFD) form, so equal entries mean canonically equivalent characters.
std::vector<std::string> comparableCharacters(std::string_view s);
int64_t characterCount(std::string_view s);
// Levenshtein distance over characters with unit costs.
int64_t editDistance(std::string_view a, std::string_view b);

}  // namespace sonavex::charactertext
