#pragma once
// Text steps shared by the offline recognizers.
#include <string>
#include <string_view>

namespace sonavex::offline {

inline constexpr std::string_view wordBoundary = "\xE2\x96\x81";  // "▁"

// Every "▁" becomes a space; spaces and tabs (not line breaks) are trimmed at both ends.
std::string wordBoundariesToSpaces(std::string_view text);
// Spaces and tabs trimmed at both ends.
std::string trimSpacesAndTabs(std::string_view text);

}  // namespace sonavex::offline
