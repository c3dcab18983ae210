/*
 * Builds each StyleTTS2Error kind with a readable message and keeps its payload in fixed fields.
 * The factories brace-initialise the private constructor, leaving unused text payloads empty and
 * the two counts at 0. The code handed to the Error base is the kind's position in the enum, so
 * reordering Kind changes the codes callers see.
 */
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"

#include <utility>

namespace sonavex {

// The domain string and the code static_cast<long>(kind) identify the error to generic Error
// handlers, while kind_ and the payloads serve typed callers.
StyleTTS2Error::StyleTTS2Error(Kind kind, std::string description, std::string detail, std::string second,
                               std::string third, int64_t tokenCount, int64_t maxLength)
    : Error(std::move(description), "Sonavex.StyleTTS2Error", static_cast<long>(kind)), kind_(kind),
      detail_(std::move(detail)), second_(std::move(second)), third_(std::move(third)), tokenCount_(tokenCount),
      maxLength_(maxLength) {}

StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    // The name is also stored as detail, so detail() returns the bare file name without the
    // message prefix.
    return {Kind::modelFileNotFound, "StyleTTS2 model file not found: " + name, name};
}
StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    // The name goes to detail and the underlying text to the second slot, which underlyingText()
    // reads.
    return {Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")", name,
            underlying};
}
StyleTTS2Error StyleTTS2Error::downloadFailed(std::string detail) {
    return {Kind::downloadFailed, "StyleTTS2 download failed: " + detail, detail};
}
StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string detail) {
    return {Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + detail, detail};
}
StyleTTS2Error StyleTTS2Error::textTooLong(int64_t tokenCount, int64_t maxLength) {
    // Only the numeric fields are filled; textTooLong(300, 256) reads "Text produced 300 tokens;
    // StyleTTS2 max bucket holds 256."
    return {Kind::textTooLong,
            "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                std::to_string(maxLength) + ".",
            {}, {}, {}, tokenCount, maxLength};
}
StyleTTS2Error StyleTTS2Error::noBucketAvailable(int64_t tokenCount) {
    // Relies on bucketTokenSizes being ascending, so back() is the largest bucket (256), which is
    // then reported as maxLength.
    const int64_t largest = StyleTTS2Constants::bucketTokenSizes.back();
    return {Kind::noBucketAvailable,
            "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) + " tokens (max bucket = " +
                std::to_string(largest) + ").",
            {}, {}, {}, tokenCount, largest};
}
StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string detail) {
    return {Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + detail, detail};
}
StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    // The stage is stored as detail and the underlying text in the second slot.
    return {Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying, stage, underlying};
}
StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    // The stage, expected and got values fill detail, second and third in that order, which is
    // what expected() and got() read back.
    return {Kind::invalidTensorShape,
            "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got, stage, expected,
            got};
}
StyleTTS2Error StyleTTS2Error::notInitialized() {
    // Carries no payload: all text fields stay empty and both counts stay 0.
    return {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}
StyleTTS2Error StyleTTS2Error::invalidStyleWeights(std::string detail) {
    return {Kind::invalidStyleWeights, "StyleTTS2 style weights are invalid: " + detail, detail};
}

}  // namespace sonavex
