#pragma once
// Fixed sizes, rates, defaults and languages of the Supertonic-3 engine, and its one thrown error type.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

struct Supertonic3Constants {
    static constexpr int sampleRate = 44100;
    static constexpr int baseChunkSize = 512;
    static constexpr int chunkCompressFactor = 6;
    static constexpr int latentDim = 24;
    static constexpr int ttlStyleTokens = 50;
    static constexpr int ttlStyleDim = 256;
    static constexpr int dpStyleTokens = 8;
    static constexpr int dpStyleDim = 16;
    static constexpr int textEmbDim = 256;
    static constexpr int textTFixed = 128;
    static constexpr int defaultTotalSteps = 8;
    static constexpr float defaultSpeed = 1.05f;
    static constexpr float defaultSilenceDuration = 0.05f;
    static constexpr int maxChunkLengthLatin = 70;
    static constexpr int maxChunkLengthCJK = 57;
    // Exact, case-sensitive codes, in this order (error texts list them so).
    static constexpr std::array<std::string_view, 32> availableLanguages{
        "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
        "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
    static constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};

    static bool isAvailable(std::string_view language);
    static bool isCJK(std::string_view language);
    // A produced latent longer than this many seconds of audio is refused before it is allocated: far beyond any
    // chunk of 70 characters, and small enough that a runaway duration cannot exhaust memory.
    static constexpr double maxLatentSeconds = 600.0;
    // The highest `ae.sample_rate` a tts.json may give: every length derived from the rate (latent, trim, the
    // silence between chunks) then stays within what can be allocated.
    static constexpr int64_t maxConfigSampleRate = 384000;
    // The longest silence between two chunks, in samples, whatever the rate.
    static constexpr int64_t maxSilenceSamples = static_cast<int64_t>(maxLatentSeconds) * sampleRate;
};

class Supertonic3Error : public Error {
public:
    // The error's code is the kind's position.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(std::string fileName);
    static Supertonic3Error corruptedModel(std::string name, std::string underlying);
    static Supertonic3Error downloadFailed(std::string text);
    static Supertonic3Error unsupportedLanguage(std::string code);
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<int64_t> expected,
                                                    std::vector<int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(std::string text);
    static Supertonic3Error configLoadFailed(std::string text);
    static Supertonic3Error textTooLong(int64_t charCount, int64_t maxLength);
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    Kind kind() const { return kind_; }
    // The first text payload (file name, name, code, path, component, stage); empty for the others.
    const std::string& detail() const { return detail_; }
    // The second text payload (underlying text, or the expected shape of invalidTensorShape and
    // voiceStyleShapeMismatch as text).
    const std::string& underlyingText() const { return underlying_; }
    // invalidTensorShape: the expected and the received shape texts.
    const std::string& expected() const { return underlying_; }
    const std::string& got() const { return got_; }
    // voiceStyleShapeMismatch: the expected and the received dimensions.
    const std::vector<int64_t>& expectedShape() const { return expectedShape_; }
    const std::vector<int64_t>& gotShape() const { return gotShape_; }
    // textTooLong: the chunk's character count and the longest chunk allowed.
    int64_t charCount() const { return charCount_; }
    int64_t maxLength() const { return maxLength_; }

private:
    Supertonic3Error(Kind kind, std::string description, std::string detail = {}, std::string underlying = {});
    Kind kind_;
    std::string detail_;
    std::string underlying_;
    std::string got_;
    std::vector<int64_t> expectedShape_;
    std::vector<int64_t> gotShape_;
    int64_t charCount_ = 0;
    int64_t maxLength_ = 0;
};

}  // namespace sonavex
