/*
 * Rewrites digit runs in English text as words by running seven regex rules in a fixed order, each
 * pass working on the previous pass's output. Each rule's transform takes the match's capture
 * groups and asks SayAsInterpreter for a reading. It returns nothing when the number does not fit
 * the rule or the reading still holds a number character, and that match then stays for later
 * rules or as written. Narrower rules run first, so "1990s" becomes a decade before the year or
 * cardinal rules see it. The file also holds the fixed letter-name override set.
 */
#include "Sonavex/tts/frontend/EnglishTextNormalizer.hpp"

#include <functional>
#include <optional>
#include <vector>

#include "Platform/text/Regex.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/SayAsInterpreter.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"

namespace sonavex {

namespace {

using namespace ttstext;
using Groups = std::vector<std::string>;
using Transform = std::optional<std::string> (*)(const Groups&);

// Turns hyphens into spaces, so a hyphenated reading becomes separate words.
std::string dehyphenate(std::string_view s) { return replaceAll(s, "-", " "); }

std::optional<std::string> spokenWithoutDigits(std::string spoken) {
    if (containsNumberCharacter(spoken)) return std::nullopt;
    return spoken;
}

std::string say(std::string_view content, std::string_view reading) {
    return SayAsInterpreter::interpret(content, reading, std::nullopt);
}

// A trailing 'y' becomes "ies" and anything else gains "s", so "twenty" gives "twenties". Empty
// pieces are dropped when splitting, so runs of spaces collapse to one.
std::string pluraliseLastWord(const std::string& text) {
    auto pieces = splitDroppingEmpty(text, ' ');
    if (pieces.empty()) return text;
    std::string& last = pieces.back();
    if (!last.empty() && last.back() == 'y') {
        last.pop_back();
        last += "ies";
    } else {
        last += "s";
    }
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += ' ';
        out += pieces[i];
    }
    return out;
}

// Group 1 is the hour, group 2 the minutes and group 3 the a/p letter. "3:05 pm" takes the time
// reading of "3:05" plus " p m", and any letter other than p or P gives " a m".
std::optional<std::string> clockTime(const Groups& g) {
    auto spoken = spokenWithoutDigits(dehyphenate(say(g[1] + ":" + g[2], "time")));
    if (!spoken) return std::nullopt;
    return *spoken + (platform::text::lowercased(g[3]) == "p" ? " p m" : " a m");
}

// Only digit strings that end in 0 and are non-zero qualify, so "00s" is rejected. Four digits are
// read as a year and two as a cardinal, and the apostrophe sits outside group 1, so "'90s" and
// "90s" read alike.
std::optional<std::string> decade(const Groups& g) {
    const std::string& digits = g[1];
    if (digits.empty() || digits.back() != '0') return std::nullopt;
    auto value = parseInteger(digits);
    if (!value || *value == 0) return std::nullopt;
    std::string spoken = dehyphenate(say(digits, digits.size() == 4 ? "year" : "cardinal"));
    if (spoken.empty() || containsNumberCharacter(spoken)) return std::nullopt;
    return pluraliseLastWord(spoken);
}

// The whole part is read as a cardinal and the fraction digit by digit; only the whole part is
// dehyphenated.
std::optional<std::string> decimal(const Groups& g) {
    auto whole = spokenWithoutDigits(dehyphenate(say(g[1], "cardinal")));
    if (!whole) return std::nullopt;
    auto fraction = spokenWithoutDigits(say(g[2], "digits"));
    if (!fraction) return std::nullopt;
    return *whole + " point " + *fraction;
}

// The suffix must agree with the number, ignoring case. Values whose last two digits are 11 to 13
// take "th", and otherwise a last digit of 1, 2 or 3 takes "st", "nd" or "rd". "21st" passes and
// "11st" fails, while 112 % 100 = 12 makes "112th" pass.
std::optional<std::string> ordinal(const Groups& g) {
    auto value = parseInteger(g[1]);
    if (!value) return std::nullopt;
    std::string expected = "th";
    const int64_t lastTwo = *value % 100;
    if (lastTwo < 11 || lastTwo > 13) {
        switch (*value % 10) {
            case 1: expected = "st"; break;
            case 2: expected = "nd"; break;
            case 3: expected = "rd"; break;
            default: break;
        }
    }
    if (platform::text::lowercased(g[2]) != expected) return std::nullopt;
    return spokenWithoutDigits(dehyphenate(say(g[1], "ordinal")));
}

std::optional<std::string> leadingZero(const Groups& g) { return spokenWithoutDigits(say(g[1], "digits")); }

// Only 1000 to 2099 read as years; other four-digit numbers fall through to the cardinal rule.
std::optional<std::string> year(const Groups& g) {
    auto value = parseInteger(g[1]);
    if (!value || *value < 1000 || *value > 2099) return std::nullopt;
    return spokenWithoutDigits(dehyphenate(say(g[1], "year")));
}

std::optional<std::string> cardinal(const Groups& g) {
    return spokenWithoutDigits(dehyphenate(say(g[1], "cardinal")));
}

struct Rule {
    platform::text::Regex pattern;
    Transform transform;
};

// The lookbehind rejects a match that directly follows a letter, digit, period, comma or colon,
// and the lookaheads reject one followed by a separator and a digit. In "1,000" neither "1" nor
// "000" can match, so it stays as written.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> all = {
        {platform::text::Regex(
             R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))"),
         clockTime},
        {platform::text::Regex(R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))"), decade},
        {platform::text::Regex(R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"), decimal},
        {platform::text::Regex(R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))"), ordinal},
        {platform::text::Regex(R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"), leadingZero},
        {platform::text::Regex(R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))"), year},
        {platform::text::Regex(R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"), cardinal},
    };
    return all;
}

// The matches and their group texts come from the unchanged text, and replacements go into a copy.
// A transform that returns nothing leaves that match as it was.
std::string applyRule(const Rule& rule, const std::string& text) {
    auto matches = rule.pattern.matches(text);
    if (matches.empty()) return text;
    std::string buffer = text;
    // Last to first, so the byte ranges of earlier matches stay valid in the buffer.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        Groups groups;
        groups.reserve(it->groups.size());
        for (size_t i = 0; i < it->groups.size(); ++i) groups.emplace_back(it->text(text, i));
        if (auto spoken = rule.transform(groups)) {
            const auto& whole = *it->groups[0];
            buffer.replace(whole.byteBegin, whole.byteEnd - whole.byteBegin, *spoken);
        }
    }
    return buffer;
}

}  // namespace

std::string EnglishTextNormalizer::normalize(std::string_view text) {
    std::string current(text);
    for (const auto& rule : rules()) current = applyRule(rule, current);
    return current;
}

// Exactly "AI" and "US"; std::less<> lets callers look up a string_view without building a string.
const std::set<std::string, std::less<>>& EnglishInitialisms::letterNameOverrides() {
    static const std::set<std::string, std::less<>> words = {"AI", "US"};
    return words;
}

}  // namespace sonavex
