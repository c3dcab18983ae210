#pragma once
// Text steps the Chatterbox, Nano and NeuTTS tokenizers share: the punctuation normalisers' white-space collapse and first-letter
// capital, plain replacement, and the character-by-character match of added tokens.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavex::TokenizerText {

// Every occurrence, left to right, as plain text.
void replaceAll(std::string& s, std::string_view from, std::string_view to);
// A lower-case first character (grapheme cluster) in its upper-case form, then the pieces between white-space
// characters (line breaks included), empty ones dropped, joined by single spaces.
std::string capitalizeAndCollapse(std::string_view text);
// The last grapheme cluster (empty for an empty text).
std::string lastCharacter(std::string_view text);

// The first of the added tokens (each split into characters once) whose characters start at `at`; characters are
// compared under canonical equivalence.
std::optional<size_t> matchAddedToken(const std::vector<std::vector<std::string>>& tokens,
                                      const std::vector<std::string>& characters, size_t at);

}  // namespace sonavex::TokenizerText
