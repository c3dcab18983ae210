/*
 * Implements the language lookups and the factories of Supertonic3Error. Each factory fixes the
 * description text and fills the payload fields that detail(), underlyingText(), expected(),
 * got(), the shape accessors and the textTooLong numbers return. The code passed to Error is the
 * Kind's position, under the domain "Sonavex.Supertonic3Error".
 */
#include "Sonavex/tts/other/supertonic3/Supertonic3Constants.hpp"

#include <algorithm>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex {

// Linear, exact and case-sensitive search: "en" is available, "EN" and "en-US" are not.
bool Supertonic3Constants::isAvailable(std::string_view language) {
    return std::find(availableLanguages.begin(), availableLanguages.end(), language) != availableLanguages.end();
}

// Only ko and ja count as CJK; an unknown code is simply non-CJK, because availability is not
// checked here.
bool Supertonic3Constants::isCJK(std::string_view language) {
    return std::find(cjkLanguages.begin(), cjkLanguages.end(), language) != cjkLanguages.end();
}

// Payloads a factory does not pass stay empty, and charCount and maxLength stay zero.
Supertonic3Error::Supertonic3Error(Kind kind, std::string description, std::string detail, std::string underlying)
    : Error(std::move(description), "Sonavex.Supertonic3Error", static_cast<long>(kind)), kind_(kind),
      detail_(std::move(detail)), underlying_(std::move(underlying)) {}

Supertonic3Error Supertonic3Error::modelFileNotFound(std::string fileName) {
    return {Kind::modelFileNotFound, "Supertonic3 model file not found: " + fileName, fileName};
}
Supertonic3Error Supertonic3Error::corruptedModel(std::string name, std::string underlying) {
    return {Kind::corruptedModel, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")", name,
            underlying};
}
Supertonic3Error Supertonic3Error::downloadFailed(std::string text) {
    return {Kind::downloadFailed, "Supertonic3 download failed: " + text, text};
}
// The list follows the array order joined by ", ", so "xx" reads "Supertonic3 unsupported language
// 'xx'. Available: en, ko, ja, …, na".
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
    std::string list;
    for (const auto language : Supertonic3Constants::availableLanguages) {
        if (!list.empty()) list += ", ";
        list += language;
    }
    return {Kind::unsupportedLanguage, "Supertonic3 unsupported language '" + code + "'. Available: " + list, code};
}
Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    return {Kind::voiceStyleLoadFailed, "Supertonic3 voice style load failed at " + path + ": " + underlying, path,
            underlying};
}
// The expected shape is kept twice, as text in underlying_ and as dimensions; the received shape
// appears as text only in the description.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, std::vector<int64_t> expected,
                                                           std::vector<int64_t> got) {
    const std::string expectedText = platform::formatShape(expected);
    Supertonic3Error error{Kind::voiceStyleShapeMismatch,
                           "Supertonic3 voice style " + component + " shape mismatch: expected " + expectedText +
                               ", got " + platform::formatShape(got),
                           component, expectedText};
    error.expectedShape_ = std::move(expected);
    error.gotShape_ = std::move(got);
    return error;
}
Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string text) {
    return {Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + text, text};
}
Supertonic3Error Supertonic3Error::configLoadFailed(std::string text) {
    return {Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + text, text};
}
// Only the two numbers are payloads; detail and underlyingText stay empty.
Supertonic3Error Supertonic3Error::textTooLong(int64_t charCount, int64_t maxLength) {
    Supertonic3Error error{Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                                  " chars; max chunk length is " + std::to_string(maxLength) + "."};
    error.charCount_ = charCount;
    error.maxLength_ = maxLength;
    return error;
}
Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    return {Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying, stage, underlying};
}
// expected lands in underlying_, so expected() and underlyingText() return the same text; got is
// kept apart.
Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    Supertonic3Error error{Kind::invalidTensorShape,
                           "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got,
                           stage, expected};
    error.got_ = std::move(got);
    return error;
}
Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}
Supertonic3Error Supertonic3Error::emptyText() {
    return {Kind::emptyText, "Supertonic3 received empty text after normalization."};
}

}  // namespace sonavex
