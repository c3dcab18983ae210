#pragma once
// Fixed sizes, token ids and sampling values of the Chatterbox Nano engine. The output capacity
// (Sonavex/hub/names/ChatterboxNanoOutputCapacity.hpp) holds the per-capacity buckets.
#include <cstdint>
#include <string_view>

#include "Sonavex/hub/names/ChatterboxNanoOutputCapacity.hpp"

namespace sonavex::ChatterboxNanoConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerMelFrame = 480;
inline constexpr int prefillLength = 512;
inline constexpr int maxContext = 1536;
inline constexpr int hiddenSize = 768;
inline constexpr int layerCount = 12;
inline constexpr int kvHeads = 12;
inline constexpr int headDim = 64;
inline constexpr int textVocabSize = 50276;
inline constexpr int startSpeechToken = 6561;
inline constexpr int stopSpeechToken = 6562;
inline constexpr int speechVocabSize = 6561;
inline constexpr int outputVocabSize = 6563;
inline constexpr int silenceToken = 4299;
inline constexpr int silenceTokenCount = 3;
inline constexpr int flowTokenBucket = 500;
inline constexpr int melFrameBucket = 1000;
inline constexpr int hiftHarmonics = 9;
inline constexpr float temperature = 0.8f;
inline constexpr std::int64_t topK = 1000;
inline constexpr float topP = 0.95f;
inline constexpr float repetitionPenalty = 1.2f;
inline constexpr int maxNewTokens = 1000;
inline constexpr std::string_view defaultVoice = "default";

// Values of one layer's key (or value) cache: heads x positions x head width.
inline constexpr std::int64_t layerElements = std::int64_t{kvHeads} * maxContext * headDim;

}  // namespace sonavex::ChatterboxNanoConstants
