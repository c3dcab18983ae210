/*
 * Rewrites numbers in Mandarin text. pipeline builds an ordered list of regex rules, and normalize
 * passes the text through each rule in turn. A later rule therefore only sees digits that earlier
 * rules left behind, which is why dates and times come first and bare digit runs come last. Each
 * transform reads numbers through cardinal, decimal or digitString. cardinal splits a magnitude
 * into four-digit groups, reads each with fourDigitChunk, and joins them with 万/亿 and 零.
 */
#include "Sonavex/tts/frontend/MandarinNumberNormalizer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/text/Regex.hpp"
#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"

namespace sonavex::MandarinNumberNormalizer {

namespace {

// Digit words indexed by digit value.
constexpr std::array<std::string_view, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Suffix of each four-digit group, from the lowest: none, then 万 (10^4), then 亿 (10^8).
constexpr std::array<std::string_view, 3> groupUnits = {"", "万", "亿"};

using Groups = std::vector<std::string>;
using MandarinTransform = std::function<std::string(const Groups&)>;

struct MandarinRule {
    platform::text::Regex pattern;
    MandarinTransform transform;
};

// Optional sign and ASCII digits only (leading zeros allowed), within the signed 64-bit range.
std::optional<int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    size_t start = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        start = 1;
    }
    if (start == s.size()) return std::nullopt;
    for (size_t i = start; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    }
    // Parse the magnitude as unsigned so that the most negative value is accepted.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), magnitude);
    // from_chars reports an error when the digits exceed uint64_t, so such runs give absent.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        // "-9223372036854775808" has magnitude INT64_MAX + 1, which only INT64_MIN can represent,
        // so it is returned directly instead of negated.
        return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

std::string intToHanzi(std::string_view text) {
    // Digit runs outside the signed 64-bit range are left as the original digits.
    if (auto v = parseInt64(text)) return cardinal(*v);
    return std::string(text);
}

// Reads 0..9999. isHighest drops the leading 一 of a teen in the highest group only: 15 gives 十五
// when highest and 一十五 otherwise.
std::string fourDigitChunk(int64_t c, bool isHighest) {
    // A zero group reads as nothing; cardinal handles zero itself.
    if (c <= 0) return {};
    const int t = int(c / 1000), h = int(c / 100 % 10), e = int(c / 10 % 10), u = int(c % 10);
    std::string out;
    auto tensAndUnits = [&](bool highest) {
        if (!(highest && e == 1)) out += digits[e];
        out += "十";
        if (u > 0) out += digits[u];
    };
    // Below a hundreds place: the tens in full, or a lone unit after 零.
    auto belowHundreds = [&] {
        if (e > 0) {
            tensAndUnits(false);
        } else if (u > 0) {
            out += "零";
            out += digits[u];
        }
    };
    auto hundredsDown = [&] {
        out += digits[h];
        out += "百";
        belowHundreds();
    };
    if (c < 10) {
        out += digits[u];
    } else if (c < 100) {
        tensAndUnits(isHighest);
    } else if (c < 1000) {
        hundredsDown();
    } else {
        out += digits[t];
        out += "千";
        if (h > 0) {
            hundredsDown();
        } else {
            // With 1020, t = 1, h = 0 and e = 2, giving 一千零二十. With 1005, e = 0, so the 零 comes
            // from belowHundreds instead, giving 一千零五.
            if (e > 0) out += "零";  // 一千零二十: the empty hundreds place is read
            belowHundreds();
        }
    }
    return out;
}

std::string applyRule(const MandarinRule& rule, const std::string& text) {
    const auto matches = rule.pattern.matches(text);
    if (matches.empty()) return text;
    std::string out;
    size_t last = 0;
    for (const auto& m : matches) {
        const auto& whole = *m.groups[0];
        // Copies the unmatched text between the previous match and this one.
        out.append(text, last, whole.byteBegin - last);
        Groups groups;
        groups.reserve(m.groups.size());
        // Group 0 is the whole match, and groups 1 onwards are the captures, as the transforms
        // index them.
        for (size_t g = 0; g < m.groups.size(); ++g) groups.emplace_back(m.text(text, g));
        out += rule.transform(groups);
        last = whole.byteEnd;
    }
    out.append(text, last, std::string::npos);
    return out;
}

const std::vector<MandarinRule>& pipeline() {
    // Built once, on first use; the compiled rules are then shared by every call.
    static const std::vector<MandarinRule> rules = [] {
        auto date = [](const Groups& g) {
            return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
        };
        auto currency = [](std::string unit) {
            return [unit](const Groups& g) { return decimal(g[1]) + unit; };
        };
        // A match of the percent, fraction and decimal rules can only start at the first digit of a run; the
        // look-behind says so, so that a long digit run is not retried from each of its digits (quadratic).
        // Digits are written \p{Nd}, the same class as \d: ICU repeats a class in one tight loop but \d through its
        // general loop, which keeps a backtracking frame per digit and ran out of stack on a long digit run.
        std::vector<MandarinRule> r;
        auto add = [&r](std::string_view pattern, MandarinTransform t) {
            r.push_back(MandarinRule{platform::text::Regex(pattern), std::move(t)});
        };
        add(R"((\p{Nd}{4})年(\p{Nd}{1,2})月(\p{Nd}{1,2})[日号])", date);
        add(R"((\p{Nd}{4})年(\p{Nd}{1,2})月)",
            [](const Groups& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; });
        // The \b keeps a longer digit run from being read as a dash-separated date.
        add(R"((\p{Nd}{4})[-/](\p{Nd}{1,2})[-/](\p{Nd}{1,2})\b)", date);
        // A lone four-digit year is read digit by digit: 2024年 becomes 二零二四年.
        add(R"((\p{Nd}{4})年)", [](const Groups& g) { return digitString(g[1]) + "年"; });
        add(R"((\p{Nd}{1,2}):(\p{Nd}{2}):(\p{Nd}{2}))", [](const Groups& g) {
            return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒";
        });
        add(R"((\p{Nd}{1,2}):(\p{Nd}{2}))",
            [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; });
        add(R"([¥￥](\p{Nd}+(?:\.\p{Nd}+)?))", currency("元"));
        add(R"(\$(\p{Nd}+(?:\.\p{Nd}+)?))", currency("美元"));
        add(R"(€(\p{Nd}+(?:\.\p{Nd}+)?))", currency("欧元"));
        add(R"(£(\p{Nd}+(?:\.\p{Nd}+)?))", currency("英镑"));
        add(R"((?<!\p{Nd})(\p{Nd}+(?:\.\p{Nd}+)?)%)", [](const Groups& g) { return "百分之" + decimal(g[1]); });
        // The denominator is read first: 3/4 becomes 四分之三.
        add(R"((?<!\p{Nd})(\p{Nd}+)/(\p{Nd}+))", [](const Groups& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); });
        add(R"((?<!\p{Nd})\p{Nd}+\.\p{Nd}+)", [](const Groups& g) { return decimal(g[0]); });
        // Last rule: any digit run still left becomes a cardinal.
        add(R"(\p{Nd}+)", [](const Groups& g) { return intToHanzi(g[0]); });
        return r;
    }();
    return rules;
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string out(text);
    for (const auto& rule : pipeline()) out = applyRule(rule, out);
    return out;
}

std::string cardinal(int64_t n) {
    if (n == 0) return std::string(digits[0]);
    // Work on the magnitude as unsigned: the most negative value has no positive counterpart in int64_t.
    uint64_t magnitude = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    std::string out = n < 0 ? "负" : "";
    if (magnitude >= 1000000000000ULL) {
        // Magnitudes from 10^12 on are read digit by digit: 10^12 becomes 一 followed by twelve 零.
        for (char c : std::to_string(magnitude)) out += digits[size_t(c - '0')];
        return out;
    }
    const int64_t groups[3] = {int64_t(magnitude % 10000), int64_t(magnitude / 10000 % 10000),
                               int64_t(magnitude / 100000000 % 10000)};
    bool written = false;
    for (int g = 2; g >= 0; --g) {
        const int64_t c = groups[g];
        if (c == 0) continue;
        // A lower group under 1000 after a written group needs 零. 10005 gives groups [5, 1, 0],
        // read as 一万零五; 100000005 skips its zero middle group and reads 一亿零五.
        if (written && c < 1000) out += "零";
        out += fourDigitChunk(c, !written);
        out += groupUnits[size_t(g)];
        written = true;
    }
    return out;
}

std::string decimal(std::string_view text) {
    const size_t dot = text.find('.');
    const std::string_view integer = text.substr(0, dot);
    const auto value = parseInt64(integer);
    // An integer part that does not parse, such as the empty one in ".5", is read digit by digit,
    // so ".5" gives 点五.
    const std::string integerWords = value ? cardinal(*value) : digitString(integer);
    if (dot == std::string_view::npos) return integerWords;
    std::string_view fraction = text.substr(dot + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    if (!fraction.empty() && fraction != "0") return integerWords + "点" + digitString(fraction);
    return integerWords;
}

std::string digitString(std::string_view text) {
    std::string out;
    for (const auto& character : platform::text::graphemes(text)) {
        const auto scalars = platform::text::scalars(character);
        // Graphemes of several scalars are dropped, as are characters with no single-digit value.
        if (scalars.size() != 1) continue;
        const char32_t c = scalars[0];
        if (c == U'-') {
            out += "负";
        } else if (c == U'.') {
            out += "点";
        } else if (auto v = platform::text::numericValue(c); v && *v >= 0 && *v <= 9 && std::floor(*v) == *v) {
            out += digits[size_t(*v)];
        }
    }
    return out;
}

}  // namespace sonavex::MandarinNumberNormalizer
