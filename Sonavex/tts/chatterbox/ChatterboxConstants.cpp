/*
 * Holds the two language-code sets as function-local statics built on first use and returned by
 * reference; std::less<> lets callers look codes up by string_view without building a string.
 */
#include "Sonavex/tts/chatterbox/ChatterboxConstants.hpp"

namespace sonavex::ChatterboxConstants {

const std::set<std::string, std::less<>>& supportedLanguages() {
    static const std::set<std::string, std::less<>> codes = {"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                                             "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    return codes;
}

const std::set<std::string, std::less<>>& unsupportedLanguages() {
    static const std::set<std::string, std::less<>> codes = {"zh", "ja", "he", "ko", "ru"};
    return codes;
}

}  // namespace sonavex::ChatterboxConstants
