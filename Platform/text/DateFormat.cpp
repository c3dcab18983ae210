/*
 * Converts between text and seconds since the Unix epoch. parseInternetDateTime checks a
 * fixed-layout date-time field by field with the local helpers. It validates each range and the
 * day against the month's length, then turns the civil date into days with daysFromCivil and adds
 * the time, fraction and offset. formatRelativeMediumDateShortTime hands the seconds to a new ICU
 * formatter and returns its output as UTF-8.
 */
#include "Platform/text/DateFormat.hpp"

#include <cctype>
#include <memory>
#include <mutex>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace platform::text {
namespace {

// Reads exactly `count` decimal digits starting at `at` into `value`; it returns false when the
// span runs past the end or any byte is not a digit, so a caller needs no separate length check
// for that field.
bool digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
    if (at + count > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month `m` must be 1 to 12, because it indexes the table; the parser range-checks the month
    // before calling this.
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last, so January and February are counted in the
    // year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // This is the day of the year counted from March 1. For 1970-01-01 the year becomes 1969, era
    // 4, yoe 369, doy 306 and doe 135080, and 4 × 146097 + 135080 − 719468 gives 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::optional<double> parseInternetDateTime(std::string_view s, bool fractionalSeconds) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    std::size_t at = 19;
    double fraction = 0;
    if (fractionalSeconds) {
        // When fractional seconds are required, a '.' and at least one digit must follow the
        // seconds; each further digit adds a tenth of the one before.
        if (at >= s.size() || s[at] != '.') return std::nullopt;
        ++at;
        double scale = 0.1;
        const std::size_t first = at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
            fraction += scale * (s[at] - '0');
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }
    if (at >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[at] == 'Z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        int oh, om;
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // 1970-01-02T00:00:00+01:00 gives 86400 − 3600 = 82800.
        offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Any text left after the zone makes the whole string invalid.
    if (at != s.size()) return std::nullopt;
    const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
}

std::string formatRelativeMediumDateShortTime(double secondsSinceEpoch) {
    // A formatter made per call follows the default locale and time zone as they are now.
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMediumRelative, icu::DateFormat::kShort));
    if (!format) return {};
    // The text stands alone at the start of a line: "Today", not "today".
    UErrorCode status = U_ZERO_ERROR;
    format->setContext(UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE, status);
    icu::UnicodeString out;
    // ICU dates are milliseconds since the epoch.
    format->format(secondsSinceEpoch * 1000.0, out);
    std::string result;
    out.toUTF8String(result);
    return result;
}

}  // namespace platform::text
