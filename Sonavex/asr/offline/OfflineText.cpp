/*
 * Converts decoded piece text to plain text by turning each word-boundary mark into a space and
 * trimming spaces and tabs at both ends.
 */
#include "Sonavex/asr/offline/OfflineText.hpp"

namespace sonavex::offline {

std::string trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text made only of spaces and tabs, or empty text, gives an empty string.
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::string wordBoundariesToSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // Compares bytes at each position against the three-byte marker: "▁hello▁world" becomes "
        // hello world", then "hello world" after trimming.
        if (text.substr(i, wordBoundary.size()) == wordBoundary) {
            out += ' ';
            i += wordBoundary.size();
        } else {
            out += text[i++];
        }
    }
    return trimSpacesAndTabs(out);
}

}  // namespace sonavex::offline
