/*
 * Gives the size-tiered rescorer settings and the strict parsers behind the environment-tunable
 * defaults. Each default getter reads its variable through the platform environment at call time
 * and parses it with the matching strict reader. It falls back to a fixed value when the variable
 * is absent or rejected, so nothing is cached between calls.
 */
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "Platform/system/Env.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex {

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int64_t vocabSize) {
    // Comparisons are strictly greater: a vocabulary of exactly 100 gets 0.55 and one of exactly
    // 10 gets 0.50. Only the similarity changes between tiers; the boost weight stays 4.5.
    if (vocabSize > extraLargeVocabThreshold) return {0.60f, 4.5f};
    if (vocabSize > largeVocabThreshold) return {0.55f, 4.5f};
    return {0.50f, 4.5f};
}

std::optional<int64_t> ContextBiasingConstants::parseInt(const std::string& value) {
    if (value.empty()) return std::nullopt;
    // Checks the text by hand before from_chars: one optional sign, then at least one ASCII digit,
    // so "+", "-", " 5" and "5x" are all rejected.
    const size_t digits = (value[0] == '+' || value[0] == '-') ? 1 : 0;
    if (digits == value.size()) return std::nullopt;
    for (size_t i = digits; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
    }
    // from_chars accepts a leading '-' but not '+', so a plus sign is stepped over here. A value
    // past 64 bits, such as a 20-digit number, gives result_out_of_range and is rejected.
    const char* first = value.data() + (value[0] == '+' ? 1 : 0);
    int64_t result = 0;
    auto [end, ec] = std::from_chars(first, value.data() + value.size(), result);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return result;
}

std::optional<float> ContextBiasingConstants::parseFloat(const std::string& value) {
    if (value.empty()) return std::nullopt;
    switch (value[0]) {
        // strtof would skip leading whitespace on its own; rejecting it here keeps " 1.5" invalid.
        case '\0': case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
        default: break;
    }
    // strtof in the C locale: the exponent, hexadecimal and infinity/NaN spellings all read as the platform does.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) return std::nullopt;
    const char* begin = value.c_str();
    char* end = nullptr;
    const float result = strtof_l(begin, &end, cLocale);
    if (end != begin + value.size()) return std::nullopt;  // trailing text (or an embedded NUL)
    return result;
}

std::optional<bool> ContextBiasingConstants::parseBool(const std::string& value) {
    const std::string lower = platform::text::lowercased(value);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

std::optional<int64_t> ContextBiasingConstants::envInt(const std::string& name) {
    auto value = platform::env::get(name);
    return value ? parseInt(*value) : std::nullopt;
}

std::optional<float> ContextBiasingConstants::envFloat(const std::string& name) {
    auto value = platform::env::get(name);
    return value ? parseFloat(*value) : std::nullopt;
}

std::optional<bool> ContextBiasingConstants::envBool(const std::string& name) {
    auto value = platform::env::get(name);
    return value ? parseBool(*value) : std::nullopt;
}

int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    return envInt("SONAVEX_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("SONAVEX_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("SONAVEX_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("SONAVEX_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return envBool("SONAVEX_SPOTTER_RESCUE").value_or(true);
}

}  // namespace sonavex
