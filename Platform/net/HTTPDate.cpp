/*
 * Parses and formats HTTP dates. parseHTTPDate walks the text once with Reader, taking day name,
 * day, month, year, time and zone in fixed order and checking ranges. It then turns the civil date
 * into days since the epoch and subtracts the zone offset. formatHTTPDate goes the other way
 * through gmtime_r, always with English names and GMT.
 */
#include "Platform/net/HTTPDate.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace platform::net {

namespace {
constexpr std::array<const char*, 7> kDays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<const char*, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                              "jul", "aug", "sep", "oct", "nov", "dec"};

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the text. Each call consumes from i_. The parser gives up at the first failed
// step, so no step needs to rewind.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    bool literal(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool spaces() {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] == ' ') ++i_;
        return i_ > start;
    }
    // minDigits..maxDigits decimal digits.
    std::optional<int> number(size_t minDigits, size_t maxDigits) {
        // Stops after maxDigits: "123" with a maximum of 2 yields 12 and leaves "3", which then
        // fails the next step's check.
        size_t start = i_;
        int v = 0;
        while (i_ < s_.size() && i_ - start < maxDigits && s_[i_] >= '0' && s_[i_] <= '9')
            v = v * 10 + (s_[i_++] - '0');
        if (i_ - start < minDigits) return std::nullopt;
        return v;
    }
    // Lower-cases ASCII letters and stops at the first non-letter; the word may be empty.
    std::string word() {
        std::string w;
        while (i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z')))
            w += asciiLower(s_[i_++]);
        return w;
    }
    std::string_view rest() const { return s_.substr(i_); }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that February, with its leap day, ends the year.
    y -= m <= 2;
    // Floor division, so negative years fall into the earlier 400-year era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1st: January gives (153*10+2)/5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For the epoch day, y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080
    // = 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysInMonth(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : d[m - 1];
}

// "+01:00", "+0100", "-05" ...; returns the offset in seconds east of GMT.
std::optional<int> parseOffset(std::string_view s) {
    // Nothing after the zone word means an offset of zero.
    if (s.empty()) return 0;
    if (s[0] != '+' && s[0] != '-') return std::nullopt;
    int sign = s[0] == '-' ? -1 : 1;
    std::string digits;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == ':') continue;
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        digits += s[i];
    }
    int h = 0, m = 0;
    // "05" gives 5 hours. "0100" and "01:00" give 1 hour and 0 minutes. Five or more digits are
    // rejected.
    if (digits.size() == 1 || digits.size() == 2) {
        h = std::stoi(digits);
    } else if (digits.size() == 3 || digits.size() == 4) {
        h = std::stoi(digits.substr(0, digits.size() - 2));
        m = std::stoi(digits.substr(digits.size() - 2));
    } else {
        return std::nullopt;
    }
    if (h > 23 || m > 59) return std::nullopt;
    return sign * (h * 3600 + m * 60);
}
}  // namespace

std::optional<double> parseHTTPDate(std::string_view text) {
    Reader r(text);
    std::string day = r.word();
    bool dayOk = false;
    // The day name is only matched against the list, not against the date.
    for (auto* d : kDays) dayOk |= day == d;
    if (!dayOk || !r.literal(',')) return std::nullopt;
    // Spaces after the comma are optional. Those after the day, month, year and time are required.
    r.spaces();
    auto dd = r.number(1, 2);
    if (!dd || !r.spaces()) return std::nullopt;
    std::string mon = r.word();
    int month = 0;
    for (size_t i = 0; i < kMonths.size(); ++i)
        if (mon == kMonths[i]) month = static_cast<int>(i) + 1;
    if (month == 0 || !r.spaces()) return std::nullopt;
    auto yyyy = r.number(4, 4);
    if (!yyyy || !r.spaces()) return std::nullopt;
    auto hh = r.number(2, 2);
    if (!hh || !r.literal(':')) return std::nullopt;
    auto mm = r.number(2, 2);
    if (!mm || !r.literal(':')) return std::nullopt;
    auto ss = r.number(2, 2);
    if (!ss || !r.spaces()) return std::nullopt;
    // The day is checked against the month's length, so day 29 of February passes only in a leap
    // year. A second of 60 passes and adds up to the next minute's first second.
    if (*dd < 1 || *dd > daysInMonth(*yyyy, month) || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;

    // "GMT+01:00" splits into the zone "gmt" and the rest "+01:00".
    std::string zone = r.word();
    std::string_view rest = r.rest();
    std::optional<int> offset;
    if (zone == "gmt" || zone == "utc" || zone == "ut") {
        offset = parseOffset(rest);
    } else if (zone == "z" && rest.empty()) {
        offset = 0;
    } else if (zone.empty()) {
        // Without a zone word, a bare offset is required. Any other zone word leaves offset empty
        // and fails.
        offset = rest.empty() ? std::nullopt : parseOffset(rest);
    }
    if (!offset) return std::nullopt;

    int64_t days = daysFromCivil(*yyyy, static_cast<unsigned>(month), static_cast<unsigned>(*dd));
    // The offset is east of GMT, so 12:00:00 at +01:00 gives 11:00:00 GMT.
    int64_t secs = days * 86400 + *hh * 3600 + *mm * 60 + *ss - *offset;
    return static_cast<double>(secs);
}

std::string formatHTTPDate(double epochSeconds) {
    // Floor rounds negative fractions to the earlier second: -0.5 gives -1, the last second before
    // the epoch.
    std::time_t t = static_cast<std::time_t>(std::floor(epochSeconds));
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace platform::net
