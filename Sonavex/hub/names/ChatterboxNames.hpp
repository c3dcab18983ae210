/*
 * Each family gets its bundle file constants, a required-bundle set function and auxFiles, the
 * non-bundle files under tables/ and tokenizer/. Chatterbox Nano reuses Chatterbox's vocoder,
 * tables and default voice names, so changing those in Chatterbox changes Nano too.
 */
#pragma once
// Model file names of Chatterbox and Chatterbox Nano. Part of the catalogue (Sonavex/hub/ModelNames.hpp): engines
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
#include "Sonavex/hub/names/ChatterboxNanoOutputCapacity.hpp"

namespace sonavex {

namespace ModelNames {

namespace Chatterbox {
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
const NameSet& requiredModels();
// auxFiles holds the three non-bundle files; requiredModels lists only the four .mlmodelc bundles.
inline constexpr std::array<std::string_view, 3> auxFiles = {tablesFile, defaultVoiceFile, tokenizerFile};
}  // namespace Chatterbox

namespace ChatterboxNano {
inline constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
// Must stay equal to the string ChatterboxNanoOutputCapacity::flowBundle returns for standard,
// which spells it out again.
inline constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
// Nano's standard vocoder is the same HiFT-T1000 bundle as Chatterbox's, and also the string
// vocoderBundle returns for standard.
inline constexpr std::string_view vocoderFile = Chatterbox::vocoderFile;
// These two must stay equal to the strings that flowBundle and vocoderBundle of
// ChatterboxNanoOutputCapacity return for extended.
inline constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = Chatterbox::tablesFile;
inline constexpr std::string_view defaultVoiceFile = Chatterbox::defaultVoiceFile;
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";
// The standard capacity.
const NameSet& requiredModels();
// Extended capacity swaps in the N1000 flow and T2000 vocoder bundles and keeps the same prefill
// and decode bundles.
NameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
// Nano needs five non-bundle files, its tokenizer split into vocabulary, merges and added tokens.
inline constexpr std::array<std::string_view, 5> auxFiles = {tablesFile, defaultVoiceFile, vocabFile, mergesFile,
                                                              addedTokensFile};
}  // namespace ChatterboxNano

}  // namespace ModelNames
}  // namespace sonavex
