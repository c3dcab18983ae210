#include "Platform/desktop/LanguageRecognizer.hpp"

#include <memory>

#include <cld2/public/compact_lang_det.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Platform/text/Unicode.hpp"

namespace platform::desktop {

namespace {

class Cld2Recognizer final : public LanguageRecognizer {
public:
    std::optional<LanguageHypothesis> dominantLanguage(std::string_view text) const override {
        // CLD2 reads its input as valid UTF-8 without checking; anything else is refused here.
        if (text.empty() || !platform::text::isValidUtf8(text)) return std::nullopt;
        CLD2::Language languages[3];
        int percents[3] = {0, 0, 0};
        int textBytes = 0;
        bool reliable = false;
        const CLD2::Language top = CLD2::ExtDetectLanguageSummary(
            text.data(), static_cast<int>(text.size()), true, languages, percents, &textBytes, &reliable);
        if (top == CLD2::UNKNOWN_LANGUAGE || top == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
        LanguageHypothesis hypothesis;
        hypothesis.code = CLD2::LanguageCode(top);
        hypothesis.probability = reliable ? static_cast<double>(percents[0]) / 100.0 : 0.0;
        return hypothesis;
    }
};

}  // namespace

const LanguageRecognizer& LanguageRecognizer::standard() {
    static const Cld2Recognizer recognizer;
    return recognizer;
}

std::vector<std::string> sentences(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) return {std::string(text)};
    iterator->setText(unicode);
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        std::string sentence;
        unicode.tempSubStringBetween(start, end).toUTF8String(sentence);
        out.push_back(std::move(sentence));
    }
    return out;
}

}  // namespace platform::desktop
