/*
 * Formats floating-point values by taking the shortest round-trip scientific text from
 * std::to_chars and reducing it to bare digits and a decimal exponent. It then lays those out in
 * plain decimal or exponent form. formatFixed is a thin snprintf wrapper.
 */
#include "Platform/text/NumberFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace platform::text {

namespace {
// Splits the shortest round-trip scientific form "d.ddde±XX" into digits and decimal exponent (value = 0.DIGITS × 10^exp).
template <class T>
std::string format(T value, double exponentialAbove) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exp10 = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // For 1234.5 the text is "1.2345e+03": digits 12345, exp10 3, decimalExponent 4, giving
    // "1234.5". For 100 the digits are "1" and decimalExponent is 3, giving "100.0".
    int decimalExponent = exp10 + 1;  // value = 0.digits × 10^decimalExponent
    std::string out = negative ? "-" : "";
    double magnitude = std::fabs(static_cast<double>(value));
    // A decimalExponent below −3 means a value under 1e-4: 0.001 (exponent −2) prints "0.001",
    // while 0.00001 (exponent −4) prints "1e-05".
    if (decimalExponent < -3 || magnitude > exponentialAbove) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char eb[16];
        // The exponent is written with a sign and at least two digits.
        std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        return out + eb;
    }
    if (decimalExponent <= 0) {
        return out + "0." + std::string(static_cast<size_t>(-decimalExponent), '0') + digits;
    }
    size_t intLen = static_cast<size_t>(decimalExponent);
    if (digits.size() <= intLen) {
        return out + digits + std::string(intLen - digits.size(), '0') + ".0";
    }
    return out + digits.substr(0, intLen) + "." + digits.substr(intLen);
}
}  // namespace

std::string formatDouble(double value) { return format(value, 0x1.0p54); }
std::string formatFloat(float value) { return format(value, 0x1.0p25); }

std::string formatFixed(double value, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace platform::text
