/*
 * Gathers the recognizer's fixed model dimensions, audio limits, mel front-end settings and
 * special token ids as compile-time constants, alongside a Language value type and the
 * recognizer's error type. Language wraps one of fourteen cases and converts to and from Case
 * implicitly; its name, token id and prompt come from a table in the matching source file that
 * shares the enum's order. CohereAsrError can only be made through its named factories, which fix
 * the kind and keep the detail text apart from the prefixed message.
 */
#pragma once
// Fixed numbers, front-end settings, prompt tokens and languages of the Cohere recognizer, and its error.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"

namespace sonavex {

namespace CohereAsrConfig {
inline constexpr int64_t sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
// Equals sampleRate × maxAudioSeconds, 16000 × 35.
inline constexpr int64_t maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5.0f;
// Overlap plus hop is 5 + 30 = 35 seconds, the same as maxAudioSeconds.
inline constexpr float chunkHopSeconds = 30.0f;
inline constexpr int64_t vocabSize = 16384;
inline constexpr int64_t encoderHiddenSize = 1280;
inline constexpr int64_t decoderHiddenSize = 1024;
inline constexpr int64_t numEncoderLayers = 48;
inline constexpr int64_t numDecoderLayers = 8;
inline constexpr int64_t numDecoderHeads = 8;
inline constexpr int64_t headDim = 128;
// Bounds the decoder's cache length and static self-attention mask, and so the total of prompt and
// generated tokens in one decode.
inline constexpr int64_t maxSeqLen = 108;
inline constexpr int64_t numMelBins = 128;

namespace MelSpec {
inline constexpr int64_t nFFT = 512;
inline constexpr int64_t hopLength = 160;
inline constexpr int64_t nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int64_t unkToken = 0;
inline constexpr int64_t noSpeechToken = 1;
inline constexpr int64_t padToken = 2;
inline constexpr int64_t eosToken = 3;
inline constexpr int64_t startToken = 4;
inline constexpr int64_t pnc = 5;
inline constexpr int64_t startOfContext = 7;
inline constexpr int64_t noitn = 9;
inline constexpr int64_t notimestamp = 11;
inline constexpr int64_t nodiarize = 13;
inline constexpr int64_t emoUndefined = 16;
inline constexpr int64_t wordBoundary = 13764;
}  // namespace SpecialTokens

class Language : public RawValueCases<Language> {
public:
    enum Case : std::uint8_t {
        english, french, german, spanish, italian, portuguese, dutch, polish, greek, arabic, japanese, chinese,
        vietnamese, korean,
    };
    // Pairs every case with a two-letter code, listed in enumerator order.
    static constexpr std::array<std::pair<Case, std::string_view>, 14> rawValues{{
        {english, "en"}, {french, "fr"}, {german, "de"}, {spanish, "es"}, {italian, "it"}, {portuguese, "pt"},
        {dutch, "nl"}, {polish, "pl"}, {greek, "el"}, {arabic, "ar"}, {japanese, "ja"}, {chinese, "zh"},
        {vietnamese, "vi"}, {korean, "ko"},
    }};
    // Non-explicit, so a Case can be passed wherever a Language is expected.
    constexpr Language(Case value) noexcept : value_(value) {}  // NOLINT: a case is a language
    constexpr operator Case() const noexcept { return value_; }

    std::string_view englishName() const;
    int64_t tokenId() const;
    // The decoder prompt: boundary, start of context, start, undefined emotion, the language twice, punctuation,
    // no normalisation, no timestamps, no diarization.
    std::array<int64_t, 10> promptSequence() const;

private:
    Case value_;
};
}  // namespace CohereAsrConfig

class CohereAsrError : public Error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };
    static CohereAsrError modelNotFound(std::string detail);
    static CohereAsrError encodingFailed(std::string detail);
    static CohereAsrError decodingFailed(std::string detail);
    static CohereAsrError invalidInput(std::string detail);
    static CohereAsrError generationFailed(std::string detail);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    // Private, so instances come only from the five factories above.
    CohereAsrError(Kind kind, std::string detail);
    Kind kind_;
    // Holds the caller's text without the kind prefix that the base message carries.
    std::string detail_;
};

}  // namespace sonavex
