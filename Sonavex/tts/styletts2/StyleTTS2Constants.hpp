#pragma once
// Fixed sizes, rates and defaults of the StyleTTS2 engine, and its one thrown error type.
#include <array>
#include <cstdint>
#include <string>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

struct StyleTTS2Constants {
    static constexpr int64_t sampleRate = 24000;
    static constexpr int64_t hopSamples = 300;
    static constexpr int64_t tailTrimSamples = 50;
    static constexpr int64_t defaultBertTokens = 57;
    // Ascending: a chunk takes the first bucket that holds its tokens.
    static constexpr std::array<int64_t, 3> bucketTokenSizes{64, 128, 256};
    // Derived from the largest bucket: a chunk of this many characters plus its leading pad fills it.
    static constexpr int64_t maxPhonemeChunkChars = bucketTokenSizes.back() - 1;
    // The filter bank is laid out for 16 kHz although the audio runs at 24 kHz.
    static constexpr int64_t melFilterSampleRate = 16000;
    static constexpr int64_t melNFFT = 2048;
    static constexpr int64_t melWinLength = 1200;
    static constexpr int64_t melHopLength = 300;
    static constexpr int64_t melNMels = 80;
    static constexpr float melLogEpsilon = 0.00001f;
    static constexpr float melLogMean = -4.0f;
    static constexpr float melLogStd = 4.0f;
    static constexpr int64_t diffusionSteps = 5;
    static constexpr double sigmaMin = 0.0001;
    static constexpr double sigmaMax = 3.0;
    static constexpr double rhoSchedule = 9.0;
    static constexpr float defaultAlpha = 0.3f;
    static constexpr float defaultBeta = 0.7f;
    static constexpr int64_t styleDim = 256;
    static constexpr int64_t refSplit = 128;
    static constexpr bool applyHifiganAsrShift = true;
};

class StyleTTS2Error : public Error {
public:
    // Declaration order; the error's code is the kind's position.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        invalidStyleWeights,
    };

    static StyleTTS2Error modelFileNotFound(std::string name);
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    static StyleTTS2Error downloadFailed(std::string detail);
    static StyleTTS2Error unsupportedReferenceAudio(std::string detail);
    static StyleTTS2Error textTooLong(int64_t tokenCount, int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string detail);
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized();
    // The style blend weights alpha and beta a caller gave, when one is not a finite number.
    static StyleTTS2Error invalidStyleWeights(std::string detail);

    Kind kind() const { return kind_; }
    // The first text payload: file name, detail or stage; empty for the others.
    const std::string& detail() const { return detail_; }
    // corruptedModel and inferenceFailed: the underlying text; invalidTensorShape: the expected shape.
    const std::string& underlyingText() const { return second_; }
    const std::string& expected() const { return second_; }
    // invalidTensorShape: the shape that came.
    const std::string& got() const { return third_; }
    int64_t tokenCount() const { return tokenCount_; }
    int64_t maxLength() const { return maxLength_; }

private:
    StyleTTS2Error(Kind kind, std::string description, std::string detail = {}, std::string second = {},
                   std::string third = {}, int64_t tokenCount = 0, int64_t maxLength = 0);
    Kind kind_;
    std::string detail_;
    std::string second_;
    std::string third_;
    int64_t tokenCount_;
    int64_t maxLength_;
};

}  // namespace sonavex
