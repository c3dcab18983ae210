#pragma once
// Dates as text: strict ISO 8601 internet date-times in, and the localized "medium date, short time" form with
// relative day names ("Today", "Yesterday") out. Times are seconds since the Unix epoch.

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

/// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset; with `fractionalSeconds` the seconds must
/// carry a fraction (".5", ".123456"), without it they must not. Anything else, or a field out of range, is none.
std::optional<double> parseInternetDateTime(std::string_view text, bool fractionalSeconds);

/// The date in the default locale and time zone, medium date style with relative day names and short time style
/// (ICU's relative medium date and short time), e.g. "Mar 4, 2026, 9:05 AM" or "Today, 9:05 AM".
std::string formatRelativeMediumDateShortTime(double secondsSinceEpoch);

}  // namespace platform::text
