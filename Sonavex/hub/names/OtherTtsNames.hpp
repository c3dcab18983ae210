#pragma once
// Model file names of Supertonic 3, LuxTTS and NeuTTS. Part of the catalogue (Sonavex/hub/ModelNames.hpp): engines
// include only their own family's names, so a change here rebuilds only that family and the catalogue.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/hub/ModelNames.hpp"

namespace sonavex {

namespace ModelNames {

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};
const NameSet& requiredModels();
const NameSet& requiredFiles();
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
// "VectorEstimator", then "_L" + bucket when given, then "_" + suffix when given.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
// The name + ".mlmodelc" under "VectorEstimatorVariants/", or the root bundle "VectorEstimator.mlmodelc" (the file
// of `vectorEstimator`) when both are absent. Throws `ModelNameError` when the suffix is not one plain file-name
// component.
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// The shared bundles and companion files, plus the vector estimator(s) of a "dyn-" or "ane-" variant, else the
// root vector estimator.
NameSet requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

namespace LuxTts {
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
// SONAVEX_LUXTTS_VARIANT (trimmed, lower-cased) when it is "gpu" or "ane", else "gpu"; read on every call.
std::string defaultVariant();
// variant + "/TextEncoder.mlmodelc"; the variant names a sub-folder of the repository. Throws `ModelNameError` when
// the variant is not one plain folder name.
std::string textEncoderFile(std::string_view variant);
std::string fmDecoderFile(std::string_view variant);
// The given variant (any plain folder name), or `defaultVariant()` when none is given.
NameSet requiredFiles(std::optional<std::string_view> variant);
}  // namespace LuxTts

namespace NeuTts {
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";
// The three bundles; the tokenizer is not in the set.
const NameSet& requiredModels();
}  // namespace NeuTts

}  // namespace ModelNames
}  // namespace sonavex
