#pragma once
// Numbers in texts, in the one form every text of the system uses: the shortest digits that read back to the same
// value, "1.0" for whole numbers, exponent form below 1e-4 or above 2^54 (2^25 for single precision) as "1e-05" or
// "1.5e+20", and "nan", "inf", "-inf".
#include <string>

namespace platform::text {

std::string formatDouble(double value);
std::string formatFloat(float value);
// printf-style fixed decimals ("%.3f"), locale-independent.
std::string formatFixed(double value, int decimals);

}  // namespace platform::text
