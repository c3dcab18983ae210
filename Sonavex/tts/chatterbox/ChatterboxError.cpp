/*
 * Builds every ChatterboxError through one private constructor. It stores the kind, the text
 * payload and two counts, and passes Error the description, the domain "ChatterboxError" and the
 * kind's position as the code. The text cases put their detail after a fixed prefix, while
 * textTooLong and generationTooLong leave the detail empty and carry the counts instead.
 */
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"

#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxConstants.hpp"

namespace sonavex {

ChatterboxError::ChatterboxError(Kind kind, std::string description, std::string detail, std::int64_t tokens,
                                 std::int64_t max)
    : Error(std::move(description), "ChatterboxError", static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)),
      tokens_(tokens),
      max_(max) {}

ChatterboxError ChatterboxError::downloadFailed(std::string detail) {
    return {Kind::downloadFailed, "Chatterbox download failed: " + detail, detail};
}

ChatterboxError ChatterboxError::modelNotFound(std::string detail) {
    return {Kind::modelNotFound, "Chatterbox model not found: " + detail, detail};
}

ChatterboxError ChatterboxError::malformedAsset(std::string detail) {
    return {Kind::malformedAsset, "Chatterbox asset is malformed: " + detail, detail};
}

ChatterboxError ChatterboxError::unsupportedLanguage(std::string code) {
    // The list is built from the supported set, so a code added there shows up in the message. The
    // set's ascending order makes it start "ar, da, de".
    std::string supported;
    for (const auto& c : ChatterboxConstants::supportedLanguages()) {  // a std::set: ascending order
        if (!supported.empty()) supported += ", ";
        supported += c;
    }
    // The payload is the rejected code itself, not the full message.
    return {Kind::unsupportedLanguage,
            "Chatterbox language '" + code + "' is not supported by this engine's text front end yet " +
                "(needs language-specific text preprocessing). Supported: " + supported,
            code};
}

ChatterboxError ChatterboxError::textTooLong(std::int64_t tokens, std::int64_t max) {
    return {Kind::textTooLong,
            "Text tokenizes to " + std::to_string(tokens) + " BPE tokens but the usable budget is " +
                std::to_string(max) + " (the prefill window minus the voice's conditioning); split the text",
            {}, tokens, max};
}

// The seconds figure is the budget divided by 25, shown with one decimal, so a budget of 480 reads
// as 19.2 s.
ChatterboxError ChatterboxError::generationTooLong(std::int64_t tokens, std::int64_t max) {
    // 25 speech tokens make one second of audio.
    return {Kind::generationTooLong,
            "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " + std::to_string(max) +
                " \u2248 " + platform::text::formatFixed(static_cast<double>(max) / 25.0, 1) + " s of audio " +
                "(the flow bucket minus the voice's prompt tokens); split the text " +
                "or load ChatterboxNanoOutputCapacity.extended (Nano only)",
            {}, tokens, max};
}

ChatterboxError ChatterboxError::processingFailed(std::string detail) {
    return {Kind::processingFailed, "Chatterbox synthesis failed: " + detail, detail};
}

}  // namespace sonavex
