#pragma once
// What every caller of a recognizer sees: the result with its token timings, and word timings built from them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/SystemInfo.hpp"

namespace sonavex {

struct TokenTiming {
    // The vocabulary piece as the recognizer renders it; a piece that begins a word carries a leading blank or
    // the word-boundary mark U+2581.
    std::string token;
    int64_t tokenId = 0;
    double startTime = 0;  // seconds from the start of the transcribed audio
    double endTime = 0;
    float confidence = 0;  // 0...1

    bool operator==(const TokenTiming&) const = default;
};

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;
};

struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio transcribed
    double processingTime = 0;  // seconds of wall-clock time spent
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Audio seconds per processing second, in single precision; a zero processing time gives inf or NaN.
    float rtfx() const;

    // A copy with new text and vocabulary terms; everything else (token timings included, which keep describing
    // the text before rescoring) is unchanged.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

// Groups token timings into words: a token starting with U+2581 or a blank opens a word, others continue it;
// "", "<blank>" and "<pad>" are skipped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

// Keyed JSON forms. Keys equal the field names; absent optionals are omitted. Decoding throws
// platform::json::DecodingError on a missing or mistyped required key; unknown keys are ignored.
void to_json(nlohmann::json& j, const TokenTiming& value);
void from_json(const nlohmann::json& j, TokenTiming& value);
void to_json(nlohmann::json& j, const WordTiming& value);
void from_json(const nlohmann::json& j, WordTiming& value);
void to_json(nlohmann::json& j, const ASRResult& value);
void from_json(const nlohmann::json& j, ASRResult& value);

// The same forms as text (sorted keys), for callers that do not use the JSON library themselves.
std::string encodeJson(const ASRResult& value);
std::string encodeJson(const TokenTiming& value);
std::string encodeJson(const WordTiming& value);
ASRResult decodeASRResult(std::string_view text);
TokenTiming decodeTokenTiming(std::string_view text);
WordTiming decodeWordTiming(std::string_view text);

}  // namespace sonavex
