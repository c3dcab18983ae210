#pragma once
// Unicode text helpers over ICU. Text is UTF-8 std::string; a "scalar" is a code point; a "character" is an
// extended grapheme cluster. Invalid UTF-8 decodes to U+FFFD per maximal subpart, as the platform's strings do.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

bool isValidUtf8(std::string_view s);
// Every byte below 0x80.
bool isAscii(std::string_view s);
std::vector<char32_t> scalars(std::string_view s);
// Calls `visit` with each scalar in order, as scalars() gives them, without building a vector; stops early when
// `visit` returns false.
void forEachScalar(std::string_view s, const std::function<bool(char32_t)>& visit);
std::string fromScalars(const std::vector<char32_t>& scalars);
std::string fromScalar(char32_t c);
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);
size_t utf16Length(std::string_view s);

// Extended grapheme clusters, in order.
std::vector<std::string> graphemes(std::string_view s);
size_t characterCount(std::string_view s);

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);
// Canonical equivalence: equal after NFD (the platform's string ==).
bool canonicallyEquivalent(std::string_view a, std::string_view b);
// Diacritic-insensitive folding: NFD, non-spacing marks (Mn) removed, NFC ("Café" gives "Cafe").
std::string foldingDiacritics(std::string_view s);

// ICU general category values (UCharCategory), and the tests the toolkit's text rules use.
int generalCategory(char32_t c);
bool isPunctuation(char32_t c);        // general category P*
bool isSymbol(char32_t c);             // general category S*
bool isLetter(char32_t c);             // L*
bool isNumber(char32_t c);             // N*
bool isMark(char32_t c);               // M*
bool isMathSymbol(char32_t c);         // Sm
bool isCurrencySymbol(char32_t c);     // Sc
bool isSpaceSeparator(char32_t c);     // Zs
bool isSpaceOrTab(char32_t c);         // Zs or U+0009: the toolkit's "whitespace" unless a rule says otherwise
bool isWhitespace(char32_t c);         // Unicode White_Space property (includes line breaks)
bool isNewline(char32_t c);            // U+000A..U+000D, U+0085, U+2028, U+2029

// Full, locale-independent (root) case mapping.
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);

// Trims the Unicode White_Space property (including line breaks) from both ends.
std::string trimmedWhitespace(std::string_view s);
// Trims spaces (Zs) and tabs from both ends; line breaks stay.
std::string trimmedSpacesAndTabs(std::string_view s);
// The pieces between separators, empty pieces dropped ("a  b" split at ' ' is ["a", "b"]).
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator);
// A text for an error message: at most `maxBytes` bytes of it, cut at a code point boundary and followed by "\u2026"
// when cut, so that a long input never becomes a message of the same size.
std::string excerpt(std::string_view text, size_t maxBytes = 80);

}  // namespace platform::text
