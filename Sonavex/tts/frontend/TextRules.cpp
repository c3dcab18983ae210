#include "Sonavex/tts/frontend/TextRules.hpp"

#include <limits>

#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"

namespace sonavex::ttstext {

std::optional<int64_t> parseInteger(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate toward the negative side so that INT64_MIN parses.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

bool isNumberCharacter(std::string_view character) {
    if (character.empty()) return false;
    auto cs = platform::text::scalars(character);
    return platform::text::hasNumericType(cs.front());
}

bool containsNumberCharacter(std::string_view text) {
    for (const auto& g : platform::text::graphemes(text)) {
        if (isNumberCharacter(g)) return true;
    }
    return false;
}

std::string trimmed(std::string_view text) { return platform::text::trimmedSpacesAndTabs(text); }


std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) return std::string(text);
    size_t start = 0;
    while (true) {
        size_t hit = text.find(from, start);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(start, hit - start));
        out.append(to);
        start = hit + from.size();
    }
    out.append(text.substr(start));
    return out;
}

}  // namespace sonavex::ttstext
