#pragma once
// Fixed sizes, rates and defaults of the LuxTTS engine, and its one thrown error type.
#include <array>
#include <cstdint>
#include <string>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

struct LuxTtsConstants {
    static constexpr int melSampleRate = 24000;
    static constexpr int outputSampleRate = 48000;
    static constexpr int nFFT = 1024;
    static constexpr int hopLength = 256;
    static constexpr int nMels = 100;
    static constexpr float logMelFloor = 1e-7f;
    static constexpr float featScale = 0.1f;
    static constexpr int maxTokens = 256;
    static constexpr int maxFrames = 1024;
    static constexpr int featDim = 100;
    static constexpr int numSteps = 4;
    static constexpr double tShift = 0.5;
    static constexpr float guidanceScale = 3.0f;
    static constexpr float defaultSpeed = 1.0f;
    static constexpr float targetRms = 0.1f;
    static constexpr double maxPromptSeconds = 5.0;
    // Ascending: the synthesis chain takes the first bucket that is large enough.
    static constexpr std::array<int, 2> vocoderBuckets{282, 555};
    static constexpr int hop48k = 512;
    static constexpr uint64_t defaultSeed = 42;
};

class LuxTtsError : public Error {
public:
    // The error's code is the kind's position.
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    static LuxTtsError downloadFailed(std::string text);
    static LuxTtsError modelFileNotFound(std::string fileName);
    static LuxTtsError corruptedModel(std::string name, std::string underlying);
    static LuxTtsError tokenizerFailed(std::string text);
    static LuxTtsError invalidPromptAudio(std::string text);
    static LuxTtsError inputTooLong(std::string text);
    static LuxTtsError degenerateDuration(int64_t featuresLength, int64_t tokensCount);
    static LuxTtsError inferenceFailed(std::string stage, std::string underlying);
    static LuxTtsError notInitialized();

    Kind kind() const { return kind_; }
    // The first text payload (message, file name, model name or stage); empty for the others.
    const std::string& detail() const { return detail_; }
    // The second text payload of corruptedModel and inferenceFailed.
    const std::string& underlyingText() const { return underlyingText_; }
    int64_t featuresLength() const { return featuresLength_; }
    int64_t tokensCount() const { return tokensCount_; }

private:
    LuxTtsError(Kind kind, std::string description, std::string detail, std::string underlying = {},
                int64_t featuresLength = 0, int64_t tokensCount = 0);
    Kind kind_;
    std::string detail_;
    std::string underlyingText_;
    int64_t featuresLength_;
    int64_t tokensCount_;
};

}  // namespace sonavex
