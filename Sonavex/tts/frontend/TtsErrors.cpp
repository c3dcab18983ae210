/*
 * Builds the two error families. Each named constructor composes the readable description and
 * hands it to the Error base, together with a domain name and the kind's integer value as the
 * code; it then stores the case's structured payload in the fields the accessors return. TTSError
 * keeps one payload text and derives its description from the kind. VudiriDarError takes a
 * finished description and fills only the fields its case uses, leaving the rest empty or zero.
 */
#include "Sonavex/tts/frontend/TtsErrors.hpp"

#include <utility>

namespace sonavex {

namespace {
// Chooses the message wording from the kind, with the payload placed inside it.
std::string ttsDescription(TTSError::Kind kind, const std::string& payload) {
    switch (kind) {
        case TTSError::Kind::downloadFailed: return "Download failed: " + payload;
        case TTSError::Kind::corruptedModel: return "Model " + payload + " is corrupted";
        case TTSError::Kind::modelNotFound: return "Model " + payload + " not found";
        case TTSError::Kind::processingFailed: return "Processing failed: " + payload;
    }
    // Reached only for a kind value outside the enumerators, such as a cast integer; it uses the
    // processingFailed wording.
    return "Processing failed: " + payload;
}
}  // namespace

// The base is initialised before the members, so payload is read for the description before it is
// moved into payload_. The code is the enumerator's index, for example 2 for modelNotFound.
TTSError::TTSError(Kind kind, std::string payload, std::exception_ptr underlying)
    : Error(ttsDescription(kind, payload), "Sonavex.TTSError", static_cast<long>(kind), std::move(underlying)),
      kind_(kind), payload_(std::move(payload)) {}

// The braced return calls the private constructor, which is reachable from inside the class. The
// underlying error defaults to null.
TTSError TTSError::downloadFailed(std::string message) { return {Kind::downloadFailed, std::move(message)}; }
TTSError TTSError::corruptedModel(std::string modelName) { return {Kind::corruptedModel, std::move(modelName)}; }
TTSError TTSError::modelNotFound(std::string modelName) { return {Kind::modelNotFound, std::move(modelName)}; }
TTSError TTSError::processingFailed(std::string message) { return {Kind::processingFailed, std::move(message)}; }

// Takes the description as given; the named constructors build it and then fill the payload fields
// themselves.
VudiriDarError::VudiriDarError(Kind kind, std::string description, std::exception_ptr underlying)
    : Error(std::move(description), "Sonavex.VudiriDarError", static_cast<long>(kind), std::move(underlying)),
      kind_(kind) {}

VudiriDarError VudiriDarError::modelNotLoaded(std::string modelName) {
    // The message is composed from modelName before modelName is moved into text_.
    VudiriDarError e(Kind::modelNotLoaded, "VudiriDar model '" + modelName + "' not loaded. Call initialize() first.");
    e.text_ = std::move(modelName);
    return e;
}

VudiriDarError VudiriDarError::downloadFailed(std::string message) {
    VudiriDarError e(Kind::downloadFailed, "VudiriDar download failed: " + message);
    e.text_ = std::move(message);
    return e;
}

VudiriDarError VudiriDarError::vocabMissing(std::filesystem::path location) {
    VudiriDarError e(Kind::vocabMissing, "VudiriDar vocab.json not found at " + location.string() + ".");
    // location_ is the only payload field of this case; text_ stays empty.
    e.location_ = std::move(location);
    return e;
}

VudiriDarError VudiriDarError::vocabParseFailed(std::filesystem::path location, std::string reason) {
    VudiriDarError e(Kind::vocabParseFailed,
                     "VudiriDar vocab.json at " + location.string() + " is malformed: " + reason);
    e.location_ = std::move(location);
    // detail_ holds the parse reason, alongside the path in location_.
    e.detail_ = std::move(reason);
    return e;
}

VudiriDarError VudiriDarError::voicePackMissing(std::filesystem::path location) {
    VudiriDarError e(Kind::voicePackMissing, "VudiriDar voice pack not found at " + location.string() + ".");
    e.location_ = std::move(location);
    return e;
}

VudiriDarError VudiriDarError::voiceNotFound(std::string voice, VudiriDarVariant variant,
                                             std::vector<std::string> available) {
    std::string joined;
    // Joins the names with ", " for the message only. An empty list leaves "Available: " followed
    // by nothing, while the vector itself is kept in available_.
    for (size_t i = 0; i < available.size(); ++i) {
        if (i) joined += ", ";
        joined += available[i];
    }
    VudiriDarError e(Kind::voiceNotFound, "VudiriDar voice '" + voice + "' is not available for the " +
                                              std::string(variant.rawValue()) + " variant. Available: " + joined);
    e.text_ = std::move(voice);
    // variant_ is set only in this case; every other case leaves it absent.
    e.variant_ = variant;
    e.available_ = std::move(available);
    return e;
}

VudiriDarError VudiriDarError::invalidVoicePack(std::string message) {
    VudiriDarError e(Kind::invalidVoicePack, "VudiriDar voice pack is invalid: " + message);
    e.text_ = std::move(message);
    return e;
}

VudiriDarError VudiriDarError::phonemeSequenceTooLong(int64_t length) {
    // 510 is the engine's fixed limit, written as a number in the text, not the payload.
    VudiriDarError e(Kind::phonemeSequenceTooLong,
                     "VudiriDar phoneme sequence has " + std::to_string(length) + " characters (max 510).");
    // first_ backs both length() and have(), so which one has meaning depends on kind().
    e.first_ = length;
    return e;
}

VudiriDarError VudiriDarError::inputProcessingFailed(std::string message) {
    VudiriDarError e(Kind::inputProcessingFailed, "VudiriDar input processing failed: " + message);
    e.text_ = std::move(message);
    return e;
}

VudiriDarError VudiriDarError::acousticFramesExceedCap(int64_t have, int64_t cap) {
    VudiriDarError e(Kind::acousticFramesExceedCap, "VudiriDar PostAlbert produced T_a=" + std::to_string(have) +
                                                        " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                        ". Chunk the input.");
    e.first_ = have;
    // first_ and second_ hold have and cap; both also appear in the message.
    e.second_ = cap;
    return e;
}

VudiriDarError VudiriDarError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    VudiriDarError e(Kind::predictionFailed,
                     "VudiriDar stage '" + stage + "' failed: " + describe(underlying), underlying);
    // text_ is the stage name. The underlying error goes to the base and is also described in the
    // message.
    e.text_ = std::move(stage);
    return e;
}

VudiriDarError VudiriDarError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    VudiriDarError e(Kind::unexpectedOutputShape, "VudiriDar stage '" + stage + "' returned unexpected shape (expected " +
                                                      expected + ", got " + got + ").");
    e.text_ = std::move(stage);
    e.detail_ = std::move(expected);
    // The three text fields map in order: stage to text_, expected shape to detail_, received
    // shape to got_.
    e.got_ = std::move(got);
    return e;
}

VudiriDarError VudiriDarError::nonFiniteModelOutput(std::string stage, std::string output) {
    VudiriDarError e(Kind::nonFiniteModelOutput,
                     "VudiriDar stage '" + stage + "' returned non-finite values in '" + output +
                         "'. The model runtime mis-executed the model.");
    e.text_ = std::move(stage);
    // detail_ holds the output name here, not a reason or shape.
    e.detail_ = std::move(output);
    return e;
}

VudiriDarError VudiriDarError::audioConversionFailed(std::string message) {
    VudiriDarError e(Kind::audioConversionFailed, "VudiriDar audio conversion failed: " + message);
    e.text_ = std::move(message);
    return e;
}

}  // namespace sonavex
