#pragma once
// English cardinal words of an integer, from the en_US_POSIX spell-out rules: "twenty-one", "one hundred five",
// "minus five", scale words up to quadrillion. From 10^18 in magnitude the rules give grouped digits instead.
// Safe to call from any number of threads at once (each thread formats with its own copy of the rules).
#include <cstdint>
#include <string>

namespace platform::text {

std::string spellOut(int64_t value);

}  // namespace platform::text
