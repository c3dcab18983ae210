#pragma once
// Model file names of Canary 1B v2. Part of the catalogue (Sonavex/hub/ModelNames.hpp): engines include only their own
// family's names, so a change here rebuilds only that family and the catalogue.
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
#include "Sonavex/hub/names/CanaryPrecision.hpp"

namespace sonavex {

namespace ModelNames {

// Canary 1B v2.
namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
NameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

}  // namespace ModelNames
}  // namespace sonavex
