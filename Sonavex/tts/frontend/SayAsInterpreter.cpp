/*
 * Reads the content of a say-as tag as spoken English. interpret lower-cases and trims the reading
 * name, trims the content, then hands it to one reader per reading. Readers that can fail return
 * nullopt, and interpret then returns the trimmed content; an unknown reading returns the content
 * untrimmed. Every reader builds on cardinalWords (the platform's spellOut), ordinalWord (a fixed
 * table for 1 to 19, otherwise a rewrite of the cardinal's last word) and yearWords. The tables
 * and regexes are function-local statics, built once on first use and then only read.
 */
#include "Sonavex/tts/frontend/SayAsInterpreter.hpp"

#include <array>
#include <map>
#include <vector>

#include "Platform/text/Regex.hpp"
#include "Platform/text/SpellOut.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"

namespace sonavex::SayAsInterpreter {

namespace {

using namespace ttstext;
namespace ptext = platform::text;

// ordinalWord looks here first, so 1 to 19 never go through addOrdinalSuffix's rewriting.
const std::map<int64_t, std::string>& ordinalWords() {
    static const std::map<int64_t, std::string> table = {
        {1, "first"},       {2, "second"},      {3, "third"},       {4, "fourth"},       {5, "fifth"},
        {6, "sixth"},       {7, "seventh"},     {8, "eighth"},      {9, "ninth"},        {10, "tenth"},
        {11, "eleventh"},   {12, "twelfth"},    {13, "thirteenth"}, {14, "fourteenth"},  {15, "fifteenth"},
        {16, "sixteenth"},  {17, "seventeenth"}, {18, "eighteenth"}, {19, "nineteenth"},
    };
    return table;
}

// Index 0 is a blank so a month number indexes the array directly; formatDate checks isMonth
// before every lookup.
constexpr std::array<std::string_view, 13> monthNames = {
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December",
};

constexpr std::array<std::string_view, 10> digitWords = {"zero", "one", "two",   "three", "four",
                                                         "five", "six", "seven", "eight", "nine"};

const ptext::Regex& digitPattern() {
    static const ptext::Regex r("\\d+");
    return r;
}
const ptext::Regex& minutePattern() {
    static const ptext::Regex r("(\\d+)'");
    return r;
}
const ptext::Regex& secondPattern() {
    static const ptext::Regex r("(\\d+)\"");
    return r;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

// The number characters of a text, in order, plus "-" when `keepMinus`.
std::string numberCharacters(std::string_view text, bool keepMinus) {
    std::string out;
    for (const auto& g : ptext::graphemes(text)) {
        if (isNumberCharacter(g) || (keepMinus && g == "-")) out += g;
    }
    return out;
}

// Rewrites the last word of the cardinal `words` for `n`, keyed on n's last digits: 21 gives
// "twenty-one", last digit 1, so "twenty-first"; 40 gives "forty", so "fortieth". Digits 4, 6 and
// 7 fall through to a plain "th" ("twenty-four" becomes "twenty-fourth").
std::string addOrdinalSuffix(std::string words, int64_t n) {
    struct Ending {
        std::string_view cardinal, ordinal;
    };
    auto replaceEnding = [&](std::string_view from, std::string_view to) -> bool {
        if (!endsWith(words, from)) return false;
        words.replace(words.size() - from.size(), from.size(), to);
        return true;
    };
    // 11 to 13 are handled before the last-digit switch: 112 ends in 2, but "twelve" does not end
    // in "two", so the switch would give "one hundred twelveth". This branch gives "one hundred
    // twelfth".
    const int64_t lastTwo = n % 100;
    if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) {
        static constexpr Ending teens[] = {{"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}};
        for (const auto& e : teens) {
            if (replaceEnding(e.cardinal, e.ordinal)) return words;
        }
        return words + "th";
    }
    switch (n % 10) {
        case 0:
            if (replaceEnding("y", "ieth")) return words;
            break;
        case 1:
            if (replaceEnding("one", "first")) return words;
            break;
        case 2:
            if (replaceEnding("two", "second")) return words;
            break;
        case 3:
            if (replaceEnding("three", "third")) return words;
            break;
        case 5:
            if (replaceEnding("five", "fifth")) return words;
            break;
        case 8:
            if (replaceEnding("eight", "eighth")) return words;
            break;
        case 9:
            if (replaceEnding("nine", "ninth")) return words;
            break;
        default: break;
    }
    return words + "th";
}

// Each grapheme becomes its own word: "AB1" reads as "A B 1".
std::string interpretCharacters(std::string_view content) { return joinWords(ptext::graphemes(content)); }

// A full stop between two number characters is a decimal point: dropping it would read "3.5" as thirty-five, so
// such a text is not a cardinal.
bool hasDecimalPoint(std::string_view content) {
    auto chars = ptext::graphemes(content);
    for (size_t i = 1; i + 1 < chars.size(); ++i) {
        if (chars[i] == "." && isNumberCharacter(chars[i - 1]) && isNumberCharacter(chars[i + 1])) return true;
    }
    return false;
}

// Keeps the characters isNumberCharacter accepts, plus "-", and drops the rest before
// parseInteger. Fails when nothing is kept or the kept text does not parse.
std::optional<std::string> interpretCardinal(std::string_view content) {
    if (hasDecimalPoint(content)) return std::nullopt;
    auto kept = numberCharacters(content, true);
    if (kept.empty()) return std::nullopt;
    auto value = parseInteger(kept);
    if (!value) return std::nullopt;
    return cardinalWords(*value);
}

// Unlike the cardinal reader, this one drops "-", so "-3" reads as "third".
std::optional<std::string> interpretOrdinal(std::string_view content) {
    auto kept = numberCharacters(content, false);
    if (kept.empty()) return std::nullopt;
    auto value = parseInteger(kept);
    if (!value) return std::nullopt;
    return ordinalWord(*value);
}

// Graphemes that parse as a single digit become words and all others are skipped: "4-1" reads as
// "four one". Never fails; text without digits gives an empty string.
std::string interpretDigits(std::string_view content) {
    std::vector<std::string> words;
    for (const auto& g : ptext::graphemes(content)) {
        auto v = parseInteger(g);
        if (v && *v >= 0 && *v <= 9) words.emplace_back(digitWords[static_cast<size_t>(*v)]);
    }
    return joinWords(words);
}

// Keeps only the number characters, so separators such as "(", ")" and "-" are never spoken.
std::string interpretTelephone(std::string_view content) { return interpretDigits(numberCharacters(content, false)); }

std::string monthName(int64_t m) { return std::string(monthNames[static_cast<size_t>(m)]); }
bool isMonth(int64_t m) { return m >= 1 && m <= 12; }

// Orders the numeric components by `key` and returns an empty string when there are too few or the
// month is outside 1 to 12. Surplus components are ignored. Example, mdy with [12, 25, 2024]:
// "December twenty-fifth twenty twenty-four".
std::string formatDate(const std::vector<int64_t>& c, const std::string& key) {
    auto need = [&](size_t n) { return c.size() >= n; };
    std::vector<std::string> parts;
    if (key == "dmy") {
        if (!need(3) || !isMonth(c[1])) return "";
        parts = {ordinalWord(c[0]), monthName(c[1]), yearWords(c[2])};
    } else if (key == "ymd") {
        if (!need(3) || !isMonth(c[1])) return "";
        parts = {yearWords(c[0]), monthName(c[1]), ordinalWord(c[2])};
    } else if (key == "md") {
        if (!need(2) || !isMonth(c[0])) return "";
        parts = {monthName(c[0]), ordinalWord(c[1])};
    } else if (key == "dm") {
        if (!need(2) || !isMonth(c[1])) return "";
        parts = {ordinalWord(c[0]), monthName(c[1])};
    } else if (key == "y") {
        if (!need(1)) return "";
        parts = {yearWords(c[0])};
    } else if (key == "m") {
        if (!need(1) || !isMonth(c[0])) return "";
        parts = {monthName(c[0])};
    } else if (key == "d") {
        if (!need(1)) return "";
        parts = {ordinalWord(c[0])};
    } else {  // "mdy" and every unknown key
        if (!need(3) || !isMonth(c[0])) return "";
        parts = {monthName(c[0]), ordinalWord(c[1]), yearWords(c[2])};
    }
    return joinWords(parts);
}

// Each run of ASCII digits is one component, so "/", "-" and "." all separate components. The
// format is lower-cased, so "DMY" works like "dmy"; without a format the order is mdy.
std::optional<std::string> interpretDate(std::string_view content, const std::optional<std::string>& format) {
    std::vector<int64_t> components;
    for (const auto& m : digitPattern().matches(content)) {
        if (auto v = parseInteger(m.text(content))) components.push_back(*v);
    }
    if (components.empty()) return std::nullopt;
    const std::string key = format ? ptext::lowercased(*format) : std::string("mdy");
    auto result = formatDate(components, key);
    if (result.empty()) return std::nullopt;
    return result;
}

// The first number before an apostrophe gives the minutes and the first number before a double
// quote gives the seconds; a missing or zero part is left out. 3'05" reads as "three minutes five
// seconds", while 0'0" fails.
std::optional<std::string> interpretDuration(std::string_view content) {
    auto firstGroup = [&](const ptext::Regex& pattern) -> int64_t {
        auto m = pattern.firstMatch(content);
        if (!m || !m->participated(1)) return 0;
        return parseInteger(m->text(content, 1)).value_or(0);
    };
    const int64_t minutes = firstGroup(minutePattern());
    const int64_t seconds = firstGroup(secondPattern());
    std::vector<std::string> parts;
    if (minutes >= 1) parts.push_back(cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) parts.push_back(cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds"));
    if (parts.empty()) return std::nullopt;
    return joinWords(parts);
}

// Splits at ':', skips pieces that do not parse, and reads only the first two values. "7:00" gives
// "seven o'clock", "7:05" gives "seven oh five" and "7:45" gives "seven forty-five".
std::optional<std::string> interpretClockTime(std::string_view content) {
    std::vector<int64_t> values;
    for (const auto& piece : splitDroppingEmpty(content, ':')) {
        if (auto v = parseInteger(trimmed(piece))) values.push_back(*v);
    }
    if (values.size() < 2) return std::nullopt;
    const int64_t hour = values[0], minute = values[1];
    if (minute == 0) return cardinalWords(hour) + " o'clock";
    if (minute >= 1 && minute <= 9) return cardinalWords(hour) + " oh " + cardinalWords(minute);
    return cardinalWords(hour) + " " + cardinalWords(minute);
}

// A quote mark makes the text a duration even when it also holds a colon. Text with no quote mark
// and no colon fails.
std::optional<std::string> interpretTime(std::string_view content) {
    if (content.find('\'') != std::string_view::npos || content.find('"') != std::string_view::npos) {
        return interpretDuration(content);
    }
    if (content.find(':') != std::string_view::npos) return interpretClockTime(content);
    return std::nullopt;
}

// Halves and quarters have their own words. Any other denominator uses its ordinal, plural unless
// the numerator is 1: 3/8 gives "three eighths" and 1/3 gives "one third".
std::string spellFraction(int64_t numerator, int64_t denominator) {
    if (denominator == 2) return numerator == 1 ? "one half" : cardinalWords(numerator) + " halves";
    if (denominator == 4) return numerator == 1 ? "one quarter" : cardinalWords(numerator) + " quarters";
    return cardinalWords(numerator) + " " + ordinalWord(denominator) + (numerator == 1 ? "" : "s");
}

std::optional<std::string> parseFractionPart(std::string_view text) {
    auto pieces = splitDroppingEmpty(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    auto numerator = parseInteger(trimmed(pieces[0]));
    auto denominator = parseInteger(trimmed(pieces[1]));
    // A denominator below 1 is refused here, so spellFraction never reads a zero or negative
    // denominator.
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

// A "+" counts as a blank, so "1 1/2" and "1+1/2" both read as "one and one half". Otherwise the
// whole content is tried as a plain fraction.
std::optional<std::string> interpretFraction(std::string_view content) {
    auto pieces = splitDroppingEmpty(replaceAll(content, "+", " "), ' ');
    if (pieces.size() == 2) {
        if (auto whole = parseInteger(pieces[0])) {
            if (auto fraction = parseFractionPart(pieces[1])) return cardinalWords(*whole) + " and " + *fraction;
        }
    }
    return parseFractionPart(content);
}

}  // namespace

std::string cardinalWords(int64_t value) { return ptext::spellOut(value); }

// When spellOut gives no words, the result is the digits followed by "th".
std::string ordinalWord(int64_t value) {
    const auto& table = ordinalWords();
    if (auto it = table.find(value); it != table.end()) return it->second;
    std::string words = cardinalWords(value);
    if (words.empty()) return std::to_string(value) + "th";
    return addOrdinalSuffix(std::move(words), value);
}

// Four-digit years are read as two pairs: 1905 gives "nineteen oh five", 1900 "nineteen hundred"
// and 2010 "twenty ten". 2000 and 2001 to 2009 read as "two thousand" and "two thousand five".
// Years outside 1000 to 9999 read as plain cardinals.
std::string yearWords(int64_t y) {
    if (y < 1000 || y > 9999) return cardinalWords(y);
    const int64_t hi = y / 100, lo = y % 100;
    if (lo == 0) return y == 2000 ? "two thousand" : cardinalWords(hi) + " hundred";
    if (y >= 2001 && y <= 2009) return "two thousand " + cardinalWords(lo);
    if (lo >= 10) return cardinalWords(hi) + " " + cardinalWords(lo);
    return cardinalWords(hi) + " oh " + cardinalWords(lo);
}

std::string interpret(std::string_view content, std::string_view interpretAs, const std::optional<std::string>& format) {
    const std::string reading = trimmed(ptext::lowercased(interpretAs));
    const std::string text = trimmed(content);
    auto orTrimmed = [&](std::optional<std::string> r) { return r ? std::move(*r) : text; };

    if (reading == "characters" || reading == "spell-out") return interpretCharacters(text);
    if (reading == "cardinal" || reading == "number") return orTrimmed(interpretCardinal(text));
    if (reading == "ordinal") return orTrimmed(interpretOrdinal(text));
    // Drops "-" like the ordinal reader. When there is nothing to parse, it returns the untrimmed
    // content rather than the trimmed text.
    if (reading == "year") {
        auto kept = numberCharacters(text, false);
        auto value = kept.empty() ? std::nullopt : parseInteger(kept);
        return value ? yearWords(*value) : std::string(content);
    }
    if (reading == "digits") return interpretDigits(text);
    if (reading == "date") return orTrimmed(interpretDate(text, format));
    if (reading == "time") return orTrimmed(interpretTime(text));
    if (reading == "telephone") return interpretTelephone(text);
    if (reading == "fraction") return orTrimmed(interpretFraction(text));
    return std::string(content);
}

}  // namespace sonavex::SayAsInterpreter
