#pragma once
// Fixed numbers of the multilingual Chatterbox engine: model shapes, special token ids, the flow and vocoder buckets,
// the default sampling settings and the languages the engine accepts. The model bundles are built for exactly these
// sizes.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace sonavex::ChatterboxConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerMelFrame = 480;
inline constexpr int prefillLength = 256;
inline constexpr int maxContext = 1024;
inline constexpr int hiddenSize = 1024;
inline constexpr int layerCount = 30;
inline constexpr int kvHeads = 16;
inline constexpr int headDim = 64;
// Conditioning rows of the shipped voice; the pipeline uses the voice table's own row count.
inline constexpr int condLength = 34;
inline constexpr int textVocabSize = 2454;
inline constexpr int startTextToken = 255;
inline constexpr int stopTextToken = 0;
inline constexpr int startSpeechToken = 6561;
inline constexpr int stopSpeechToken = 6562;
// Speech tokens proper are 0 ..< speechVocabSize.
inline constexpr int speechVocabSize = 6561;
inline constexpr int outputVocabSize = 8194;
inline constexpr int flowTokenBucket = 500;
inline constexpr int melFrameBucket = 1000;
inline constexpr int hiftHarmonics = 9;
inline constexpr float cfgWeight = 0.5f;
inline constexpr float temperature = 0.8f;
inline constexpr float repetitionPenalty = 2.0f;
inline constexpr float minP = 0.05f;
inline constexpr float topP = 1.0f;
inline constexpr int maxNewTokens = 1000;
inline constexpr std::string_view defaultLanguage = "en";
inline constexpr std::string_view defaultVoice = "default";

// Elements of one layer's key (or value) cache: both sequences, all heads, every position.
inline constexpr std::int64_t layerElements = std::int64_t{2} * kvHeads * maxContext * headDim;

// Exact, case-sensitive membership; callers lower-case first.
const std::set<std::string, std::less<>>& supportedLanguages();
// Known to the model but not prepared by the text front end; rejected like any code outside supportedLanguages().
const std::set<std::string, std::less<>>& unsupportedLanguages();

}  // namespace sonavex::ChatterboxConstants
