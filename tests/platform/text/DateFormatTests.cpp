// Strict internet date-time parsing, with and without fractional seconds, and the relative date text.
#include <gtest/gtest.h>

#include <ctime>

#include "Platform/text/DateFormat.hpp"

using platform::text::formatRelativeMediumDateShortTime;
using platform::text::parseInternetDateTime;

// Each case pairs the input text and the fractional flag with the expected parsed value, or
// nullopt when the text must be rejected. The three offset cases show the conversion to one
// instant: 10:05+01:00 and 04:35-04:30 both equal 09:05Z, so all three expect the same value. The
// flag selects one form only, so a fraction without the flag and the flag without a fraction both
// fail.
TEST(InternetDateTime, ParsesStrictlyWithAndWithoutFraction) {
    struct Case {
        const char* text;
        bool fractional;
        std::optional<double> seconds;
    };
    const std::vector<Case> cases{
        {"2026-03-04T09:05:00Z", false, 1772615100.0},
        {"2026-03-04T10:05:00+01:00", false, 1772615100.0},
        {"2026-03-04T04:35:00-04:30", false, 1772615100.0},
        {"2026-03-04T09:05:00.250Z", true, 1772615100.25},
        {"2026-03-04T09:05:00.250Z", false, std::nullopt},  // a fraction needs the second form
        {"2026-03-04T09:05:00Z", true, std::nullopt},       // and the second form needs a fraction
        {"2024-02-29T00:00:00Z", false, 1709164800.0},
        {"2026-02-29T00:00:00Z", false, std::nullopt},
        {"2026-13-01T00:00:00Z", false, std::nullopt},
        {"2026-03-04 09:05:00Z", false, std::nullopt},
        {"2026-03-04T09:05:00", false, std::nullopt},
        {"2026-03-04T09:05:00Zjunk", false, std::nullopt},
        {"2026-03-04T24:00:00Z", false, std::nullopt},
        {"", false, std::nullopt},
        {"2026-03-04T09:05:00.Z", true, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parseInternetDateTime(c.text, c.fractional);
        // ASSERT ends the test at the first mismatch in presence, so the dereference of c.seconds
        // below never touches an empty optional.
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
        if (parsed) {
            // EXPECT_DOUBLE_EQ allows a few ULPs of difference, so the .250 fraction need not
            // match bit for bit.
            EXPECT_DOUBLE_EQ(*parsed, *c.seconds) << c.text;
        }
    }
}

TEST(InternetDateTime, FormatsMediumDateShortTimeWithRelativeDays) {
    // Under TZ=UTC and en_US.
    const std::string past = formatRelativeMediumDateShortTime(1772615100.0);
    // Matched as substrings, not as the whole text, so the separators and any AM/PM marker around
    // the date and time may vary.
    EXPECT_NE(past.find("Mar 4, 2026"), std::string::npos) << past;
    EXPECT_NE(past.find("9:05"), std::string::npos) << past;
    // The current time falls on the current day, so the relative form must begin with "Today";
    // rfind from position 0 tests for a prefix.
    const std::string today = formatRelativeMediumDateShortTime(static_cast<double>(std::time(nullptr)));
    EXPECT_EQ(today.rfind("Today", 0), 0U) << today;
}
