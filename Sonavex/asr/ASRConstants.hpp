#pragma once
// The batch recognizer's constants: audio rate and window, encoder frames, confidence bounds, the word-boundary mark
// and the sentence-final punctuation.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/asr/Language.hpp"
#include "Sonavex/foundation/TextConstants.hpp"

namespace sonavex::ASRConstants {

inline constexpr int64_t sampleRate = 16000;
inline constexpr int64_t maxModelSamples = 240000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int64_t melHopSize = 160;
inline constexpr int64_t encoderSubsampling = 8;
inline constexpr int64_t samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int64_t encoderHiddenSize = 1024;
inline constexpr int64_t decoderHiddenSize = 640;
inline constexpr int64_t standardOverlapFrames = 25;
inline constexpr int64_t duplicateFrameTolerance = 25;
inline constexpr double highWERThreshold = 0.15;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr std::string_view sentencePieceWordBoundary = TextConstants::sentencePieceWordBoundary;
// Default sentence-final punctuation ids (of the v3 vocabulary).
inline const std::set<int64_t>& punctuationTokens() {
    static const std::set<int64_t> ids{7883, 7956, 8020};
    return ids;
}
// ".", "?", "!", "。", "？", "！"
const std::set<std::string>& sentenceFinalPunctuation();

// ceil(samples / 1280).
int64_t calculateEncoderFrames(int64_t samples);
// The integer part of rate × 0.3 (4800 at 16 kHz).
int64_t minimumRequiredSamples(int64_t forSampleRate);
// The ids whose piece, after one leading "▁" (else one leading space) is removed, is sentence-final punctuation.
std::set<int64_t> punctuationTokenIds(const TokenVocabulary& vocabulary);

}  // namespace sonavex::ASRConstants
