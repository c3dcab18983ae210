/*
 * UTF-8 text helpers built on ICU. ICU-based conversions, normalization, case mapping and grapheme
 * splitting go through a UTF-16 ICU copy made by toIcu and come back through fromIcu, while
 * validation, decoding and trimming read the UTF-8 bytes directly with U8_NEXT and U8_PREV.
 * Decoders report ill-formed sequences as negative values; isValidUtf8 turns them into false, and
 * scalars and forEachScalar turn them into U+FFFD. foldingDiacritics chains nfd, scalars, a
 * category filter, fromScalars and nfc. ICU failures surface as thrown Error values.
 */
#include "Platform/text/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

#include "Platform/system/Error.hpp"

namespace platform::text {

namespace {
icu::UnicodeString toIcu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string fromIcu(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}
// Selects a shared ICU normalizer by index: 0 is NFC, 1 NFD, 2 NFKC, and any other value falls to
// NFKD. ICU owns the instance, so the reference is never freed here.
const icu::Normalizer2& normalizer(int which) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (which) {
        case 0: n = icu::Normalizer2::getNFCInstance(status); break;
        case 1: n = icu::Normalizer2::getNFDInstance(status); break;
        case 2: n = icu::Normalizer2::getNFKCInstance(status); break;
        default: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status) || !n) throw Error("Unicode normalizer unavailable", "ICU", status);
    return *n;
}
std::string normalize(std::string_view s, int which) {
    UErrorCode status = U_ZERO_ERROR;
    // Normalizes the UTF-16 copy, in which ill-formed UTF-8 has already been replaced during
    // conversion.
    auto r = normalizer(which).normalize(toIcu(s), status);
    if (U_FAILURE(status)) throw Error("Unicode normalization failed", "ICU", status);
    return fromIcu(r);
}
}  // namespace

// An empty string is valid. U8_NEXT advances i past each sequence and sets c negative on the first
// ill-formed one, which ends the scan with false.
bool isValidUtf8(std::string_view s) {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void forEachScalar(std::string_view s, const std::function<bool(char32_t)>& visit) {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
        // The scan stops at the first false from visit, so later bytes are never decoded.
        if (!visit(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c))) return;
    }
}

std::vector<char32_t> scalars(std::string_view s) {
    std::vector<char32_t> out;
    // Each U8_NEXT consumes at least one byte, so the byte count is an upper bound on the scalar
    // count.
    out.reserve(s.size());
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string fromScalar(char32_t c) {
    char buf[4];
    int32_t i = 0;
    [[maybe_unused]] UBool err = false;
    // Values beyond U+10FFFF and surrogates have no UTF-8 form, so they become U+FFFD (three
    // bytes). This keeps U8_APPEND within 1 to 4 bytes of buf.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, static_cast<UChar32>(c), err);
    return std::string(buf, static_cast<size_t>(i));
}

std::string fromScalars(const std::vector<char32_t>& cs) {
    std::string out;
    // Each scalar encodes to at least one byte, so this reserve is a lower bound.
    out.reserve(cs.size());
    for (char32_t c : cs) out += fromScalar(c);
    return out;
}

std::u16string toUtf16(std::string_view s) {
    auto u = toIcu(s);
    // The code units are copied out of u's buffer before u is destroyed at return.
    return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<size_t>(u.length()));
}

std::string fromUtf16(std::u16string_view s) {
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
    return fromIcu(u);
}

// Counts UTF-16 code units: "é" gives 1, and a scalar above U+FFFF gives 2.
size_t utf16Length(std::string_view s) { return static_cast<size_t>(toIcu(s).length()); }

std::vector<std::string> graphemes(std::string_view s) {
    std::vector<std::string> out;
    // An empty text returns before an iterator is created.
    if (s.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw Error("Grapheme iterator unavailable", "ICU", status);
    auto u = toIcu(s);
    it->setText(u);
    int32_t start = it->first();
    // Boundaries are walked in pairs; start begins at first() and each next() closes one cluster
    // until DONE.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.push_back(fromIcu(u.tempSubStringBetween(start, end)));
    }
    return out;
}

// Builds every cluster only to count them.
size_t characterCount(std::string_view s) { return graphemes(s).size(); }

std::string nfc(std::string_view s) { return normalize(s, 0); }
std::string nfd(std::string_view s) { return normalize(s, 1); }
std::string nfkc(std::string_view s) { return normalize(s, 2); }
std::string nfkd(std::string_view s) { return normalize(s, 3); }

// Byte equality skips both normalizations.
bool canonicallyEquivalent(std::string_view a, std::string_view b) { return a == b || nfd(a) == nfd(b); }

std::string foldingDiacritics(std::string_view s) {
    if (isAscii(s)) return std::string(s);  // nothing decomposes, nothing to drop
    std::vector<char32_t> kept;
    // Only Mn marks are dropped, so spacing (Mc) and enclosing (Me) marks stay. For U+00E9, NFD
    // gives "e" plus U+0301, the mark is dropped, and "e" remains. The final NFC recomposes any
    // remaining decomposed pairs.
    for (char32_t c : scalars(nfd(s))) {
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) kept.push_back(c);
    }
    return nfc(fromScalars(kept));
}

int generalCategory(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

// The mask covers every subcategory of the major class, for example Pd, Ps and Po for punctuation.
bool isPunctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }
bool isSymbol(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0; }
bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool isNumber(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool isMathSymbol(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_MATH_SYMBOL; }
bool isCurrencySymbol(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL; }
bool isSpaceSeparator(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }
// Tab is a control character (Cc), not Zs, so it is tested separately.
bool isSpaceOrTab(char32_t c) { return c == U'\t' || isSpaceSeparator(c); }
bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool isNewline(char32_t c) {
    // The range 0x0A..0x0D also takes in vertical tab and form feed.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string lowercased(std::string_view s) {
    if (isAscii(s)) {
        // The root case mapping of ASCII is ASCII's own; no conversion to UTF-16 and back.
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Full mapping may change the length, so the result can differ in size from the input.
    return fromIcu(toIcu(s).toLower(icu::Locale::getRoot()));
}
// Has no ASCII shortcut: full uppercase mapping can lengthen text, as in "ß" becoming "SS".
std::string uppercased(std::string_view s) { return fromIcu(toIcu(s).toUpper(icu::Locale::getRoot())); }

namespace {
// The bytes between the first and the last scalar that `drop` keeps, scanning from each end only.
std::string trimmedBytes(std::string_view s, bool (*drop)(char32_t)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, n, c);
        // An ill-formed sequence (c < 0) stops the scan like a kept scalar does, so invalid bytes
        // at an edge are never trimmed.
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        begin = next;
    }
    int32_t end = n;
    // The backward scan never passes begin, so an all-dropped text yields an empty string and the
    // two scans cannot overlap.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // Moves previous back to the start of the scalar that ends at end.
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}
}  // namespace

std::string trimmedWhitespace(std::string_view s) {
    // Valid text is trimmed at its ends only; invalid text goes through scalars, so its invalid sequences come out as
    // U+FFFD as they always did.
    if (isValidUtf8(s)) return trimmedBytes(s, isWhitespace);
    // The whole text is decoded, trimmed as scalars and re-encoded, so inner whitespace stays but
    // every ill-formed sequence becomes U+FFFD.
    auto cs = scalars(s);
    size_t b = 0, e = cs.size();
    while (b < e && isWhitespace(cs[b])) ++b;
    while (e > b && isWhitespace(cs[e - 1])) --e;
    return fromScalars(std::vector<char32_t>(cs.begin() + static_cast<long>(b), cs.begin() + static_cast<long>(e)));
}

std::string trimmedSpacesAndTabs(std::string_view s) {
    // Works on byte offsets so that whatever lies between the trimmed ends is kept byte for byte.
    return trimmedBytes(s, isSpaceOrTab);
}

std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    // Using <= lets the piece after the last separator be taken. With text "a,,b" and ',', the
    // pieces are "a", then "" (dropped), then "b", after which start passes the size and the loop
    // ends.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string excerpt(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // The ellipsis adds three bytes beyond the cut. With maxBytes 0, the result is the ellipsis
    // alone.
    return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace platform::text
