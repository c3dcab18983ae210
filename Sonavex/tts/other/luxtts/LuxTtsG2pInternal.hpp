#pragma once
// Small text helpers shared by the G2P passes (scalar-level, UTF-8 in and out).
#include <string>
#include <string_view>

namespace sonavex::luxtts::detail {

// Lower-cased, with ’ read as '.
std::string lowerApostrophe(std::string_view w);
bool endsWith(std::string_view s, std::string_view suffix);
// Byte offset where the last scalar of s starts (0 for empty s).
size_t lastScalarOffset(std::string_view s);
bool containsPrimaryStress(std::string_view s);
// True for more than one character, all letters, equal to its own upper-case form.
bool isAcronym(std::string_view w);

}  // namespace sonavex::luxtts::detail
