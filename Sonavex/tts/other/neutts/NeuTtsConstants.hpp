#pragma once
// Fixed sizes, rates, presets and sampling values of the NeuTTS engine.
#include <array>
#include <cstdint>
#include <string_view>

namespace sonavex::NeuTtsConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 480;
inline constexpr std::int64_t codebookSize = 65536;
inline constexpr int prefillLength = 768;
inline constexpr int maxContext = 2048;
inline constexpr int maxCodecCodes = 2000;
inline constexpr float temperature = 1.0f;
inline constexpr std::int64_t topK = 50;
inline constexpr int minNewTokens = 50;
// The speaker presets, in order; each names its reference file "samples/<preset>.json".
inline constexpr std::array<std::string_view, 4> speakers = {"alba", "bram", "cora", "dale"};
inline constexpr std::array<std::string_view, 7> emotions = {"angry", "disgusted", "fearful", "happy",
                                                             "neutral", "sad",       "surprised"};
inline constexpr std::string_view defaultSpeaker = speakers[0];
inline constexpr std::string_view defaultEmotion = "neutral";
inline constexpr int layerCount = 28;
inline constexpr int kvHeads = 4;
inline constexpr int headDim = 128;
inline constexpr std::int64_t layerElements = std::int64_t{kvHeads} * maxContext * headDim;

}  // namespace sonavex::NeuTtsConstants
