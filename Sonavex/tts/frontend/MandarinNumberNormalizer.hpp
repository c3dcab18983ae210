#pragma once
// Rewrites digit runs in Mandarin text as Chinese numerals: dates, clock times, currency amounts, percentages,
// fractions, decimals and plain integers, by fourteen fixed regular-expression rules applied one after another.
// A pure function: no state, never fails.
#include <cstdint>
#include <string>
#include <string_view>

namespace sonavex::MandarinNumberNormalizer {

std::string normalize(std::string_view text);

// The number words of a signed 64-bit integer (digit by digit from 10^12 on).
std::string cardinal(int64_t n);
// The words of a decimal numeral given as text ("3.50" gives 三点五).
std::string decimal(std::string_view text);
// Digit-by-digit reading: decimal digits and other single-digit numerals become 零…九, "-" 负, "." 点; the rest is
// dropped.
std::string digitString(std::string_view text);

}  // namespace sonavex::MandarinNumberNormalizer
