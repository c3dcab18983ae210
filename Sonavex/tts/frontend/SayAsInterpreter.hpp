#pragma once
// Reads short written texts (numbers, dates, clock times, durations, fractions, telephone numbers, words to spell)
// as the English words a speaker would say, by the reading an SSML say-as tag names. Pure and thread-safe; never
// fails: what a reading cannot read comes back unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonavex::SayAsInterpreter {

// `interpretAs` is matched after lower-casing and trimming: "characters"/"spell-out", "cardinal"/"number",
// "ordinal", "year", "digits", "date" (uses `format`: mdy, dmy, ymd, md, dm, y, m, d; default mdy), "time",
// "telephone", "fraction". Any other reading returns `content` as passed in.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format = std::nullopt);

// The building blocks the other front ends reuse.
std::string cardinalWords(int64_t value);   // "twenty-one", "minus five"
std::string ordinalWord(int64_t value);     // "twenty-second", "one hundred twelfth"
std::string yearWords(int64_t value);       // "nineteen oh five", "two thousand"

}  // namespace sonavex::SayAsInterpreter
