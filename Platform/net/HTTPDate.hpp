#pragma once
// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"): the form servers send in Retry-After and Last-Modified.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// Seconds since the Unix epoch for "EEE, dd MMM yyyy HH:mm:ss zzz" (English names, any letter case; the zone is
// GMT, UTC, UT, Z, or GMT/UTC followed by an offset such as +01:00, or a bare +hhmm offset). Nothing for any other
// text.
std::optional<double> parseHTTPDate(std::string_view text);

// The IMF-fixdate form of a time, always in GMT.
std::string formatHTTPDate(double epochSeconds);

}  // namespace platform::net
