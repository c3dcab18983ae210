#include "Sonavex/tts/other/luxtts/LuxTtsEnglishNormalizer.hpp"

#include <array>
#include <optional>
#include <utility>

namespace sonavex::luxtts::LuxTtsEnglishNormalizer {

using platform::text::Regex;

namespace {

constexpr std::array<const char*, 20> kOnes{"zero",    "one",     "two",       "three",    "four",
                                            "five",    "six",     "seven",     "eight",    "nine",
                                            "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                            "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<const char*, 10> kTens{"", "", "twenty", "thirty", "forty",
                                            "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<std::pair<int64_t, const char*>, 4> kScales{{{1000000000000LL, "trillion"},
                                                                  {1000000000LL, "billion"},
                                                                  {1000000LL, "million"},
                                                                  {1000LL, "thousand"}}};

// ASCII digits only, optionally signed; nothing else; must fit in 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Built in one pass: replacing in place moves the rest of the text at every occurrence.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    size_t pos = text.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (; pos != std::string::npos; pos = text.find(from, last)) {
        out.append(text, last, pos - last);
        out.append(to);
        last = pos + from.size();
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
}

std::string removeAll(std::string_view s, char c) {
    std::string out;
    for (char ch : s)
        if (ch != c) out += ch;
    return out;
}

// The number rules. Where a rule's match can only start at the first digit of a run (or of a run of digits,
// points and commas), a look-behind says so: the rule then matches exactly what it would without it, but no longer
// retries from every digit of a long run, which took time quadratic (cubic for the percent rule) in the run.
// The percent rule's "[0-9]+%" is written "[0-9]%": the same texts, without the nested retry.
const Regex& re(int which) {
    static const std::array<Regex, 8> patterns{
        Regex("([0-9][0-9\\,]+[0-9])"),
        Regex("£([0-9\\,]*[0-9]+)"),
        Regex("\\$([0-9\\.\\,]*[0-9]+)"),
        Regex("(?<![0-9])([0-9]+)/([0-9]+)"),
        Regex("(?<![0-9])([0-9]+\\.[0-9]+)"),
        Regex("(?<![0-9\\.\\,])([0-9\\.\\,]*[0-9]%)"),
        Regex("(?<![0-9])[0-9]+(st|nd|rd|th)"),
        Regex("[0-9]+")};
    return patterns[static_cast<size_t>(which)];
}

// The digits of a whole number without its leading zeros: empty for zero and for anything but ASCII digits.
std::string wholeNumberDigits(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
    const size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string() : std::string(s.substr(first));
}

// A digit run too long for a 64-bit integer, read one digit at a time (" one two three ").
std::string digitByDigit(std::string_view digits) {
    std::string out = " ";
    for (char c : digits) {
        if (c < '0' || c > '9') continue;
        out += kOnes[static_cast<size_t>(c - '0')];
        out += ' ';
    }
    return out;
}

}  // namespace

std::string mapPunctuations(std::string_view text) {
    static const std::array<std::pair<const char*, const char*>, 15> kMap{{
        {"\uFF0C", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"}, {"\uFF1B", ";"},
        {"\uFF1A", ":"}, {"\u3001", ","}, {"\u2018", "'"}, {"\u201C", "\""}, {"\u201D", "\""},
        {"\u2019", "'"}, {"\u22EF", "\u2026"}, {"\u00B7\u00B7\u00B7", "\u2026"},
        {"\u30FB\u30FB\u30FB", "\u2026"}, {"...", "\u2026"},
    }};
    std::string out(text);
    for (const auto& [from, to] : kMap) replaceAll(out, from, to);
    return out;
}

std::string expandAbbreviations(std::string_view text) {
    static constexpr std::array<std::pair<const char*, const char*>, 20> kAbbreviations{{
        {"mrs", "misess"}, {"mr", "mister"},     {"dr", "doctor"},      {"st", "saint"},     {"co", "company"},
        {"jr", "junior"},  {"maj", "major"},     {"gen", "general"},    {"drs", "doctors"},  {"rev", "reverend"},
        {"lt", "lieutenant"}, {"hon", "honorable"}, {"sgt", "sergeant"}, {"capt", "captain"}, {"esq", "esquire"},
        {"ltd", "limited"}, {"col", "colonel"}, {"ft", "fort"},         {"etc", "et cetera"}, {"btw", "by the way"},
    }};
    // One pattern for all of them, one search over the text: a search per abbreviation cost twenty passes over a
    // long text. No expansion holds an abbreviation as a word, so one pass gives what twenty in turn gave.
    static const Regex all = [] {
        std::string pattern = "\\b(?:";
        for (size_t i = 0; i < kAbbreviations.size(); ++i) pattern += std::string(i ? "|(" : "(") + kAbbreviations[i].first + ")";
        return Regex(pattern + ")\\b", true);
    }();
    return replace(all, text, [](const std::vector<std::string>& groups) {
        for (size_t i = 1; i < groups.size(); ++i)
            if (!groups[i].empty()) return std::string(kAbbreviations[i - 1].second);
        return groups[0];
    });
}

std::string normalize(std::string_view text) {
    return normalizeNumbers(expandAbbreviations(mapPunctuations(text)));
}

std::string replace(const Regex& pattern, std::string_view text,
                    const std::function<std::string(const std::vector<std::string>&)>& transform) {
    // Matches never overlap and come in text order, so the result is built in one pass (replacing in place from
    // the end moved the rest of the text at every match: quadratic on long texts).
    const auto found = pattern.matches(text);
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (const auto& match : found) {
        std::vector<std::string> groups;
        groups.reserve(match.groups.size());
        for (size_t g = 0; g < match.groups.size(); ++g) groups.emplace_back(match.text(text, g));
        const auto& whole = *match.groups[0];
        out.append(text.substr(last, whole.byteBegin - last));
        out += transform(groups);
        last = whole.byteEnd;
    }
    out.append(text.substr(last));
    return out;
}

std::string normalizeNumbers(std::string_view text) {
    // Every rule needs an ASCII digit; a text without one is returned without eight passes over it.
    if (text.find_first_of("0123456789") == std::string_view::npos) return std::string(text);
    std::string s = replace(re(0), text, [](const auto& g) { return removeAll(g[1], ','); });
    s = replace(re(1), s, [](const auto& g) { return g[1] + " pounds"; });
    s = replace(re(2), s, [](const auto& g) { return expandDollars(g[1]); });
    s = replace(re(3), s, [](const auto& g) {
        const auto numerator = parseInt(g[1]);
        const auto denominator = parseInt(g[2]);
        if (!denominator) return g[0];  // the number rule reads both runs
        if (!numerator) {
            // Too long for 64 bits: read digit by digit, as the number rule reads such a run.
            const std::string count = *denominator == 2 ? "halves" : *denominator == 4 ? "quarters"
                                                                  : ordinalize(cardinalWords(*denominator));
            return digitByDigit(g[1]) + count + " ";
        }
        return expandFraction(*numerator, *denominator);
    });
    s = replace(re(4), s, [](const auto& g) {
        std::string r = g[1];
        replaceAll(r, ".", " point ");
        return r;
    });
    s = replace(re(5), s, [](const auto& g) {
        std::string r = g[1];
        replaceAll(r, "%", " percent");
        return r;
    });
    s = replace(re(6), s, [](const auto& g) { return " " + ordinalWords(g[0]) + " "; });
    s = replace(re(7), s, [](const auto& g) {
        const auto value = parseInt(g[0]);
        return value ? expandNumber(*value) : digitByDigit(g[0]);
    });
    return s;
}

std::string cardinalWords(int64_t n) {
    if (n < 0) {
        // The most negative value has no positive counterpart; read it as its neighbour rather than overflow.
        if (n == INT64_MIN) n += 1;
        return "minus " + cardinalWords(-n);
    }
    if (n <= 19) return kOnes[static_cast<size_t>(n)];
    if (n <= 99) {
        std::string w = kTens[static_cast<size_t>(n / 10)];
        if (n % 10 != 0) w += std::string("-") + kOnes[static_cast<size_t>(n % 10)];
        return w;
    }
    if (n <= 999) {
        std::string w = std::string(kOnes[static_cast<size_t>(n / 100)]) + " hundred";
        if (n % 100 != 0) w += " " + cardinalWords(n % 100);
        return w;
    }
    std::vector<std::string> groups;
    for (const auto& [scale, name] : kScales) {
        if (n >= scale) {
            groups.push_back(cardinalWords(n / scale) + " " + name);
            n %= scale;
        }
    }
    if (n > 0) groups.push_back(cardinalWords(n));
    std::string out;
    for (size_t i = 0; i < groups.size(); ++i) out += (i ? ", " : "") + groups[i];
    return out;
}

std::string ordinalize(std::string_view words) {
    const size_t cut = words.find_last_of(" -");
    const std::string_view prefix = cut == std::string_view::npos ? std::string_view{} : words.substr(0, cut);
    const std::string last(cut == std::string_view::npos ? words : words.substr(cut + 1));
    static const std::array<std::pair<const char*, const char*>, 7> kIrregular{{{"one", "first"},
                                                                               {"two", "second"},
                                                                               {"three", "third"},
                                                                               {"five", "fifth"},
                                                                               {"eight", "eighth"},
                                                                               {"nine", "ninth"},
                                                                               {"twelve", "twelfth"}}};
    std::string ord;
    for (const auto& [c, o] : kIrregular)
        if (last == c) ord = o;
    if (ord.empty()) {
        if (!last.empty() && last.back() == 'y') ord = last.substr(0, last.size() - 1) + "ieth";
        else ord = last + "th";
    }
    if (!prefix.empty()) return std::string(prefix) + words[cut] + ord;
    return ord;
}

std::string ordinalWords(std::string_view token) {
    size_t n = 0;
    while (n < token.size() && token[n] >= '0' && token[n] <= '9') ++n;
    if (const auto value = parseInt(token.substr(0, n))) return ordinalize(cardinalWords(*value));
    return std::string(token);
}

std::string expandNumber(int64_t n) {
    if (n > 1000 && n < 3000) {
        if (n == 2000) return " two thousand ";
        if (n > 2000 && n < 2010) return " two thousand " + cardinalWords(n % 100) + " ";
        const int64_t h = n / 100, r = n % 100;
        if (r == 0) return " " + cardinalWords(h) + " hundred ";
        if (r < 10) return " " + cardinalWords(h) + " oh " + cardinalWords(r) + " ";
        return " " + cardinalWords(h) + " " + cardinalWords(r) + " ";
    }
    return " " + cardinalWords(n) + " ";
}

std::string expandDollars(std::string_view amount) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t dot = amount.find('.', start);
        pieces.push_back(amount.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() >= 3) return " " + std::string(amount) + " dollars ";
    // Amounts stay digit strings, read later by the number rule, so a run too long for 64 bits is read digit by
    // digit there rather than dropped.
    const std::string dollars = wholeNumberDigits(pieces[0]);
    const std::string cents = pieces.size() == 2 ? wholeNumberDigits(pieces[1]) : std::string();
    const std::string dollarUnit = dollars == "1" ? "dollar" : "dollars";
    const std::string centUnit = cents == "1" ? "cent" : "cents";
    if (!dollars.empty() && !cents.empty())
        return " " + dollars + " " + dollarUnit + ", " + cents + " " + centUnit + " ";
    if (!dollars.empty()) return " " + dollars + " " + dollarUnit + " ";
    if (!cents.empty()) return " " + cents + " " + centUnit + " ";
    return " zero dollars ";
}

std::string expandFraction(int64_t numerator, int64_t denominator) {
    if (numerator == 1 && denominator == 2) return " one half ";
    if (numerator == 1 && denominator == 4) return " one quarter ";
    if (denominator == 2) return " " + cardinalWords(numerator) + " halves ";
    if (denominator == 4) return " " + cardinalWords(numerator) + " quarters ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

}  // namespace sonavex::luxtts::LuxTtsEnglishNormalizer
