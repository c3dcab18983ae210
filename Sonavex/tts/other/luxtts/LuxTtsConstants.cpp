/*
 * Builds every LuxTtsError from factory functions, each forming a readable description from its
 * arguments and usually keeping the raw argument as detail. The constructor passes the description
 * to the Error base with the domain "Sonavex.LuxTtsError" and the kind as a numeric code. It also
 * stores the kind, the detail, the underlying text and two counts that only degenerateDuration
 * fills in.
 */
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"

#include <utility>

namespace sonavex {

// The kind cast to long becomes the base's numeric code, so reordering Kind changes the codes
// callers see.
LuxTtsError::LuxTtsError(Kind kind, std::string description, std::string detail, std::string underlying,
                         int64_t featuresLength, int64_t tokensCount)
    : Error(std::move(description), "Sonavex.LuxTtsError", static_cast<long>(kind)), kind_(kind),
      detail_(std::move(detail)), underlyingText_(std::move(underlying)), featuresLength_(featuresLength),
      tokensCount_(tokensCount) {}

LuxTtsError LuxTtsError::downloadFailed(std::string text) {
    return {Kind::downloadFailed, "LuxTTS model download failed: " + text, text};
}
LuxTtsError LuxTtsError::modelFileNotFound(std::string fileName) {
    return {Kind::modelFileNotFound, "LuxTTS model file not found: " + fileName, fileName};
}
LuxTtsError LuxTtsError::corruptedModel(std::string name, std::string underlying) {
    // The model name is the detail, and the load failure text is kept separately as the underlying
    // text.
    return {Kind::corruptedModel, "LuxTTS model " + name + " failed to load: " + underlying, name, underlying};
}
LuxTtsError LuxTtsError::tokenizerFailed(std::string text) {
    return {Kind::tokenizerFailed, "LuxTTS tokenizer failure: " + text, text};
}
LuxTtsError LuxTtsError::invalidPromptAudio(std::string text) {
    return {Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: " + text, text};
}
LuxTtsError LuxTtsError::inputTooLong(std::string text) {
    return {Kind::inputTooLong, "LuxTTS input exceeds the model's fixed shape bucket: " + text, text};
}
// With featuresLength 40 and 50 tokens, the message reads "features length 40 < token count 50".
// Detail and underlying text stay empty, and both numbers are kept in fields.
LuxTtsError LuxTtsError::degenerateDuration(int64_t featuresLength, int64_t tokensCount) {
    return {Kind::degenerateDuration,
            "LuxTTS duration estimate is degenerate: features length " + std::to_string(featuresLength) +
                " < token count " + std::to_string(tokensCount) +
                " yields < 1 frame per token, which would collapse every frame onto the pad slot (prompt too "
                "short or too many tokens)",
            {}, {}, featuresLength, tokensCount};
}
LuxTtsError LuxTtsError::inferenceFailed(std::string stage, std::string underlying) {
    // The stage name is the detail and the failure text is the underlying text, so callers can
    // read either one without parsing the message.
    return {Kind::inferenceFailed, "LuxTTS inference failed at " + stage + ": " + underlying, stage, underlying};
}
LuxTtsError LuxTtsError::notInitialized() {
    // The detail is empty; the description alone tells the caller to call initialize().
    return {Kind::notInitialized, "LuxTTS is not initialized. Call initialize() first.", {}};
}

}  // namespace sonavex
