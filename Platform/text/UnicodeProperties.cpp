#include "Platform/text/UnicodeProperties.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>

#include "Platform/system/Error.hpp"

namespace platform::text {

namespace {
UChar32 icu32(char32_t c) { return static_cast<UChar32>(c); }
}  // namespace

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(icu32(c), UCHAR_ALPHABETIC); }

NumericType numericType(char32_t c) {
    switch (u_getIntPropertyValue(icu32(c), UCHAR_NUMERIC_TYPE)) {
        case U_NT_DECIMAL: return NumericType::decimal;
        case U_NT_DIGIT: return NumericType::digit;
        case U_NT_NUMERIC: return NumericType::numeric;
        default: return NumericType::none;
    }
}

bool hasNumericType(char32_t c) { return numericType(c) != NumericType::none; }
bool isDecimalDigit(char32_t c) { return numericType(c) == NumericType::decimal; }

std::optional<double> numericValue(char32_t c) {
    double v = u_getNumericValue(icu32(c));
    if (v == U_NO_NUMERIC_VALUE) return std::nullopt;
    return v;
}

bool isEmoji(char32_t c) { return u_hasBinaryProperty(icu32(c), UCHAR_EMOJI); }
bool isEmojiPresentation(char32_t c) { return u_hasBinaryProperty(icu32(c), UCHAR_EMOJI_PRESENTATION); }

namespace {
// A grapheme break iterator over the UTF-8 bytes themselves (no copy of the text): its positions are byte offsets.
struct Utf8GraphemeIterator {
    explicit Utf8GraphemeIterator(std::string_view s) {
        UErrorCode status = U_ZERO_ERROR;
        text.reset(utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status));
        it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw Error("Grapheme iterator unavailable", "ICU", status);
        it->setText(text.get(), status);
        if (U_FAILURE(status)) throw Error("Grapheme iterator unavailable", "ICU", status);
    }
    std::unique_ptr<UText, decltype(&utext_close)> text{nullptr, &utext_close};
    std::unique_ptr<icu::BreakIterator> it;  // reads `text`: declared after it, so it goes first
};
}  // namespace

std::vector<size_t> graphemeBoundaries(std::string_view text) {
    std::vector<size_t> out{0};
    if (text.empty()) return out;
    Utf8GraphemeIterator graphemes(text);
    auto& it = *graphemes.it;
    it.first();
    for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next()) out.push_back(static_cast<size_t>(b));
    if (out.back() != text.size()) out.push_back(text.size());
    return out;
}

std::string_view lastGrapheme(std::string_view text) {
    if (text.empty()) return {};
    // From the end: the iterator steps back to a safe point and segments forward from there, so it agrees with a
    // whole-text split.
    Utf8GraphemeIterator graphemes(text);
    graphemes.it->last();
    const int32_t start = graphemes.it->previous();
    return text.substr(start == icu::BreakIterator::DONE ? 0 : static_cast<size_t>(start));
}

}  // namespace platform::text
