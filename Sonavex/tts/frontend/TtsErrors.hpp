#pragma once
// The two error families of the synthesis front ends: `TTSError` for the English lexicon's assets and
// `VudiriDarError` for the Kokoro engine and the Japanese and Mandarin front ends.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/tts/kokoro/core/VudiriDarVariant.hpp"

namespace sonavex {

class TTSError : public Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string message);     // "Download failed: " + message
    static TTSError corruptedModel(std::string modelName);   // "Model " + name + " is corrupted"
    static TTSError modelNotFound(std::string modelName);    // "Model " + name + " not found"
    static TTSError processingFailed(std::string message);   // "Processing failed: " + message

    Kind kind() const { return kind_; }
    // The one payload text (message or model name).
    const std::string& payload() const { return payload_; }
    const std::string& errorDescription() const { return description(); }

private:
    TTSError(Kind kind, std::string payload, std::exception_ptr underlying = nullptr);
    Kind kind_;
    std::string payload_;
};

class VudiriDarError : public Error {
public:
    // Tags in declaration order; the error's code is the tag.
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        voiceNotFound,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    static VudiriDarError modelNotLoaded(std::string modelName);
    static VudiriDarError downloadFailed(std::string message);
    static VudiriDarError vocabMissing(std::filesystem::path location);
    static VudiriDarError vocabParseFailed(std::filesystem::path location, std::string reason);
    static VudiriDarError voicePackMissing(std::filesystem::path location);
    static VudiriDarError voiceNotFound(std::string voice, VudiriDarVariant variant, std::vector<std::string> available);
    static VudiriDarError invalidVoicePack(std::string message);
    static VudiriDarError phonemeSequenceTooLong(int64_t length);
    static VudiriDarError inputProcessingFailed(std::string message);
    static VudiriDarError acousticFramesExceedCap(int64_t have, int64_t cap);
    // Keeps the stage's error as the underlying error and prints its description.
    static VudiriDarError predictionFailed(std::string stage, std::exception_ptr underlying);
    static VudiriDarError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static VudiriDarError nonFiniteModelOutput(std::string stage, std::string output);
    static VudiriDarError audioConversionFailed(std::string message);

    Kind kind() const { return kind_; }
    // The first text payload of the case (model name, message, voice, stage), empty for the integer cases.
    const std::string& text() const { return text_; }
    // The second text payload: reason, expected shape or output name.
    const std::string& detail() const { return detail_; }
    // The third text payload: the shape received (unexpectedOutputShape).
    const std::string& got() const { return got_; }
    const std::filesystem::path& location() const { return location_; }
    const std::vector<std::string>& available() const { return available_; }
    std::optional<VudiriDarVariant> variant() const { return variant_; }
    int64_t length() const { return first_; }  // phonemeSequenceTooLong
    int64_t have() const { return first_; }    // acousticFramesExceedCap
    int64_t cap() const { return second_; }
    const std::string& errorDescription() const { return description(); }

private:
    VudiriDarError(Kind kind, std::string description, std::exception_ptr underlying = nullptr);
    Kind kind_;
    std::string text_, detail_, got_;
    std::filesystem::path location_;
    std::vector<std::string> available_;
    std::optional<VudiriDarVariant> variant_;
    int64_t first_ = 0, second_ = 0;
};

}  // namespace sonavex
