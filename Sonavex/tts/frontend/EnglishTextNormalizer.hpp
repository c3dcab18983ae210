#pragma once
// Rewrites runs of ASCII digits in English text as spoken words before phonemizing: clock times with a.m./p.m.,
// decades, decimals, ordinals, numbers with leading zeros, years and plain cardinals, by seven fixed rules applied in
// that order. Whatever a rule cannot speak stays as written. Pure and thread-safe.
#include <set>
#include <string>
#include <string_view>

namespace sonavex {

namespace EnglishTextNormalizer {
std::string normalize(std::string_view text);
}  // namespace EnglishTextNormalizer

namespace EnglishInitialisms {
// Words the English front ends always spell as letter names; compared exactly (case-sensitive, whole word).
const std::set<std::string, std::less<>>& letterNameOverrides();
}  // namespace EnglishInitialisms

}  // namespace sonavex
